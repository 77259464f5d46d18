# The shared library beside the static one, the link-time drop-in target,
# and the install rules: headers, both libraries, tools, manual pages, the
# CMake package deferred::deferred and the pkg-config file deferred.pc.
# Included by the top-level CMakeLists.txt once the target `deferred` is
# complete, so that the shared library is built from the same sources.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# In-tree users may spell the targets as an installed tree's users do.
add_library(deferred::deferred ALIAS deferred)

# libdeferred.so.<major> with the project's version; built from the static
# library's sources so that platform files added there are in both.
get_target_property(df_sources deferred SOURCES)
add_library(deferred_shared SHARED ${df_sources})
set_target_properties(deferred_shared PROPERTIES
  OUTPUT_NAME deferred
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  WINDOWS_EXPORT_ALL_SYMBOLS ON)
target_include_directories(deferred_shared
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  PRIVATE ${PROJECT_SOURCE_DIR}/deferred)
target_link_libraries(deferred_shared PUBLIC Threads::Threads PRIVATE ${CMAKE_DL_LIBS})
add_library(deferred::deferred_shared ALIAS deferred_shared)
if(MSVC)
  # There the import library would take the static library's name deferred.lib.
  set_target_properties(deferred_shared PROPERTIES ARCHIVE_OUTPUT_NAME deferred_import)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Only the public functions leave the shared library.
  target_link_options(deferred_shared PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/deferred.map")
  set_property(TARGET deferred_shared APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/deferred.map")
endif()

foreach(target deferred deferred_shared)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# The module is C++: a program linked by the C linker (a C-only project
# using the installed static library) also needs the C++ runtime, the part
# of it that the C linker does not bring.
set(df_cxx_runtime "")
foreach(lib ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT lib IN_LIST df_cxx_runtime)
    list(APPEND df_cxx_runtime ${lib})
    target_link_libraries(deferred INTERFACE "$<$<NOT:$<LINK_LANGUAGE:CXX>>:${lib}>")
  endif()
endforeach()

# The link-time drop-in: a program's calls to the four C library functions
# go to the module through the GNU linker's --wrap.
set(DF_WRAP_FLAGS "LINKER:--wrap=unlink,--wrap=rename,--wrap=close,--wrap=fclose")
add_library(deferred_wrap INTERFACE)
set_target_properties(deferred_wrap PROPERTIES EXPORT_NAME wrap)
target_link_libraries(deferred_wrap INTERFACE deferred)
target_link_options(deferred_wrap INTERFACE ${DF_WRAP_FLAGS})
add_library(deferred::wrap ALIAS deferred_wrap)

install(FILES include/deferred/deferred.h include/deferred/deferred_replace.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deferred)
install(TARGETS deferred deferred_shared deferred_wrap EXPORT deferred-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS df_pending RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/deferred.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES man/df_pending.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(df_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/deferred)
install(EXPORT deferred-targets NAMESPACE deferred:: DESTINATION ${df_cmake_dir})
configure_package_config_file(cmake/deferred-config.cmake.in
  ${PROJECT_BINARY_DIR}/deferred-config.cmake INSTALL_DESTINATION ${df_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/deferred-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/deferred-config.cmake ${PROJECT_BINARY_DIR}/deferred-config-version.cmake
  DESTINATION ${df_cmake_dir})

# pkg-config: paths relative to the file itself, so that the installed tree
# may be moved.  A static link also needs the C++ runtime (see above).
file(RELATIVE_PATH df_pc_prefix "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
set(df_pc_private "")
foreach(lib ${df_cxx_runtime})
  string(APPEND df_pc_private " -l${lib}")
endforeach()
foreach(lib Threads::Threads ${CMAKE_DL_LIBS})
  if(lib STREQUAL "Threads::Threads")
    if(CMAKE_THREAD_LIBS_INIT)
      string(APPEND df_pc_private " ${CMAKE_THREAD_LIBS_INIT}")
    endif()
  else()
    string(APPEND df_pc_private " -l${lib}")
  endif()
endforeach()
configure_file(cmake/deferred.pc.in ${PROJECT_BINARY_DIR}/deferred.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/deferred.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
