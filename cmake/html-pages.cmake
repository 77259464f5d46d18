# The manual pages as HTML for the Windows tree.  groff is optional and is
# often there only in part (Debian's groff-base has no html device), so what
# is used of it is tried on a small page first.  DEFERRED_HTML_PAGES: AUTO
# makes the pages where that works and goes on without them where it does
# not, ON requires them, OFF never makes them.  DEFERRED_HTML_PAGES_BUILT
# tells the outcome to the checks.
set(DEFERRED_HTML_PAGES AUTO CACHE STRING "Make the manual pages as HTML: AUTO, ON or OFF")
set_property(CACHE DEFERRED_HTML_PAGES PROPERTY STRINGS AUTO ON OFF)

set(df_html_reason "")
if(DEFERRED_HTML_PAGES STREQUAL "OFF")
  set(df_html_reason "DEFERRED_HTML_PAGES is OFF")
else()
  find_program(DEFERRED_GROFF groff)
  if(NOT DEFERRED_GROFF)
    set(df_html_reason "groff not found")
  else()
    set(df_probe ${PROJECT_BINARY_DIR}/CMakeFiles/groff-html-probe.man)
    file(WRITE ${df_probe} ".TH PROBE 1\n.SH NAME\nprobe \\- a page\n")
    execute_process(COMMAND ${DEFERRED_GROFF} -man -Thtml ${df_probe}
      RESULT_VARIABLE df_probe_result OUTPUT_VARIABLE df_probe_output ERROR_VARIABLE df_probe_error)
    if(NOT df_probe_result EQUAL 0 OR NOT df_probe_output MATCHES "<html")
      string(STRIP "${df_probe_error}" df_probe_error)
      string(REPLACE "\n" " " df_probe_error "${df_probe_error}")
      if(df_probe_error STREQUAL "")
        set(df_probe_error "exit status ${df_probe_result}, no HTML")
      endif()
      set(df_html_reason "${DEFERRED_GROFF} -Thtml does not work (${df_probe_error}); the groff package has it")
    endif()
  endif()
endif()

if(df_html_reason STREQUAL "")
  foreach(page deferred.3 df_pending.1)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.html
      COMMAND ${DEFERRED_GROFF} -man -Thtml ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/${page}.html
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND df_html_pages ${PROJECT_BINARY_DIR}/${page}.html)
  endforeach()
  add_custom_target(deferred_html_pages ALL DEPENDS ${df_html_pages})
  install(FILES ${df_html_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(DEFERRED_HTML_PAGES_BUILT ON CACHE INTERNAL "The manual pages are made as HTML")
elseif(DEFERRED_HTML_PAGES STREQUAL "ON")
  message(FATAL_ERROR "DEFERRED_HTML_PAGES is ON, but ${df_html_reason}")
else()
  message(STATUS "Manual pages as HTML: not made, ${df_html_reason}")
  set(DEFERRED_HTML_PAGES_BUILT OFF CACHE INTERNAL "The manual pages are made as HTML")
endif()
