# The OS/2 build (cross-compiled with cmake/open-watcom-os2.cmake): the
# static library, the driver, df_pending and the OS/2 test harness as LX
# executables.
# Included by the top-level CMakeLists.txt in place of the rest of it,
# which needs C++17 and GoogleTest.  See docs/os2.md.
#
# The compiler's C++11 level (-za0x), its highest warning level, and a
# warning fails the build (-we).  The single-threaded runtime: the loader
# cannot start programs built for the multi-threaded one (-bm), which a
# program with threads adds to CMAKE_CXX_FLAGS, the library with it.
set(df_os2_flags -za0x -w4 -we)

add_library(deferred STATIC
  deferred/table.cpp
  deferred/paths.cpp
  deferred/wrappers.cpp
  deferred/view.cpp
  deferred/agent.cpp
  deferred/os2/primitives.cpp
  deferred/os2/objects.cpp
  deferred/dos/syntax.cpp
  deferred/os2/paths.cpp
  deferred/os2/files.cpp
  deferred/os2/syscalls.cpp
  deferred/os2/agent.cpp)
target_include_directories(deferred PUBLIC ${PROJECT_SOURCE_DIR}/include PRIVATE ${PROJECT_SOURCE_DIR}/deferred)
target_compile_options(deferred PRIVATE ${df_os2_flags})

add_executable(df_driver driver/main.cpp)
target_compile_options(df_driver PRIVATE ${df_os2_flags})
target_link_libraries(df_driver PRIVATE deferred)

# df_pending from the same sources as on the other platforms: its report is
# written in the language this compiler takes (tools/report.h).
add_executable(df_pending tools/df_pending.cpp tools/report.cpp tools/escape.cpp)
target_compile_options(df_pending PRIVATE ${df_os2_flags})
target_include_directories(df_pending PRIVATE ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/deferred)
target_link_libraries(df_pending PRIVATE deferred)

if(DEFERRED_BUILD_TESTS)
  add_executable(df_os2_test tests/os2/os2_test.cpp)
  target_compile_options(df_os2_test PRIVATE ${df_os2_flags})
  # The harness reaches the seam (deferred/platform.h) for the system-call
  # table, as the platform tests do on the other platforms.
  target_include_directories(df_os2_test PRIVATE ${PROJECT_SOURCE_DIR}/deferred)
  target_link_libraries(df_os2_test PRIVATE deferred)
endif()
