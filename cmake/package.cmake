# The shared library beside the static one, the link-time drop-in target,
# and the install rules: headers, both libraries, tools, manual pages, the
# CMake package deferred::deferred and the pkg-config file deferred.pc.
# Included by the top-level CMakeLists.txt once the target `deferred` is
# complete, so that the shared library is made from the same objects.
# The agent installs itself (agent/CMakeLists.txt) into DEFERRED_AGENT_DIR:
# <libdir>/deferred in the .deb, bin/deferred beside the DLL in the ZIP.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# In-tree users may spell the targets as an installed tree's users do.
add_library(deferred::deferred ALIAS deferred)

# libdeferred.so.<major> (libdeferred.dll on Windows) with the project's
# version, made from the same objects as the static library.
add_library(deferred_shared SHARED $<TARGET_OBJECTS:deferred_objects>)
set_target_properties(deferred_shared PROPERTIES
  OUTPUT_NAME deferred
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(deferred_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(deferred_shared PUBLIC Threads::Threads PRIVATE ${df_platform_libs})
add_library(deferred::deferred_shared ALIAS deferred_shared)
if(MSVC)
  # There the import library would take the static library's name deferred.lib.
  set_target_properties(deferred_shared PROPERTIES ARCHIVE_OUTPUT_NAME deferred_import)
endif()
# Only the names of cmake/exports.txt leave the shared library or the DLL:
# a version script and a .def file are made from that one list.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/exports.txt df_exports REGEX "^[A-Za-z_]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.txt)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(JOIN df_exports ";\n    " df_export_lines)
  file(WRITE ${PROJECT_BINARY_DIR}/deferred.map
    "/* Made from cmake/exports.txt. */\n{\n  global:\n    ${df_export_lines};\n  local:\n    *;\n};\n")
  target_link_options(deferred_shared PRIVATE "LINKER:--version-script=${PROJECT_BINARY_DIR}/deferred.map")
  set_property(TARGET deferred_shared APPEND PROPERTY LINK_DEPENDS "${PROJECT_BINARY_DIR}/deferred.map")
elseif(WIN32)
  # The same exports as on Linux, and a DLL that needs nothing beside it:
  # the C++ runtime, libgcc and winpthreads are linked in.
  list(JOIN df_exports "\n    " df_export_lines)
  file(WRITE ${PROJECT_BINARY_DIR}/deferred.def "; Made from cmake/exports.txt.\nEXPORTS\n    ${df_export_lines}\n")
  target_sources(deferred_shared PRIVATE ${PROJECT_BINARY_DIR}/deferred.def)
  if(MINGW)
    target_link_options(deferred_shared PRIVATE -static)
  endif()
endif()

foreach(target deferred deferred_shared)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# The module is C++: a program linked by the C linker (a C-only project
# using the installed static library) also needs the C++ runtime, the part
# of it that the C linker does not bring.  With mingw-w64 that part (and
# winpthreads, which the C++ runtime's threads use) is linked statically,
# so that such a program needs no runtime DLL beside it.
set(df_cxx_runtime "")
foreach(lib ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT lib IN_LIST df_cxx_runtime)
    list(APPEND df_cxx_runtime ${lib})
  endif()
endforeach()
if(MINGW)
  # -l:<archive> names the archive itself, leaving -static and -Bdynamic
  # as the program set them.
  string(REPLACE ";" ".a,-l:lib" df_static_runtime "-Wl,-l:lib${df_cxx_runtime};gcc_eh;winpthread.a")
  target_link_libraries(deferred INTERFACE "$<$<NOT:$<LINK_LANGUAGE:CXX>>:${df_static_runtime}>")
else()
  foreach(lib ${df_cxx_runtime})
    target_link_libraries(deferred INTERFACE "$<$<NOT:$<LINK_LANGUAGE:CXX>>:${lib}>")
  endforeach()
endif()

# The link-time drop-in: a program's calls to the C library functions the
# module replaces go to it through the GNU linker's --wrap, open and fopen
# under each of the C library's spellings.
set(DF_WRAP_FLAGS "LINKER:--wrap=unlink,--wrap=rename,--wrap=close,--wrap=fclose,--wrap=open,--wrap=open64,--wrap=__open_2,--wrap=__open64_2,--wrap=fopen,--wrap=fopen64,--wrap=freopen")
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
# The README and docs/ side by side, so that the README's links hold.
if(WIN32)
  # The Windows tree is unpacked and used as a prefix: the test driver, the
  # README, docs/ and the licence at its top, and the manual pages also as
  # HTML where groff can make them.
  install(TARGETS df_driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE DESTINATION .)
  install(DIRECTORY docs DESTINATION .)
  include(cmake/html-pages.cmake)
else()
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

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
foreach(lib Threads::Threads ${df_platform_libs})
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

# Packages made by cpack from the build: on Windows a ZIP that is unpacked
# and used as a prefix, on Linux a Debian package (configure with
# -DCMAKE_INSTALL_PREFIX=/usr for it).
set(DEFERRED_PACKAGE_MAINTAINER "The deferred developers <deferred@localhost>"
  CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME deferred)
set(CPACK_PACKAGE_VENDOR "The deferred developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "removal and renaming of open files, deferred until they are closed")
# Lines of at most 80 characters, as Debian's control files want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Programs written for POSIX remove and rename files that are still open;\n"
  "some platforms refuse that.  The library gives them df_unlink, df_rename,\n"
  "df_close and df_fclose: a refused removal or rename is recorded in a table\n"
  "shared by every process of the user and carried out by the next close that\n"
  "makes it possible.  The package holds the static and the shared library,\n"
  "the header, a CMake package, deferred.pc, df_pending and the manual pages.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CONTACT "${DEFERRED_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DEFERRED_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The ldconfig trigger instead of CPack's postinst calling ldconfig: the
  # package then also installs into a root without a shell (dpkg --root).
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
