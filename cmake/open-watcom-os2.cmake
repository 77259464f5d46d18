# Cross-builds for 32-bit OS/2 with Open Watcom v2, giving LX executables:
#   WATCOM=/path/to/watcom cmake -S . -B build-os2 -DCMAKE_TOOLCHAIN_FILE=cmake/open-watcom-os2.cmake
# WATCOM names the installation (binl64/ with wcc386, wpp386, wlink, wlib;
# h/, h/os2/, lib386/, lib386/os2/).  Nothing else need be on PATH: the
# rules in open-watcom-os2-rules.cmake call each tool by its full name.
if(NOT DEFINED DEFERRED_WATCOM)
  set(DEFERRED_WATCOM "$ENV{WATCOM}")
endif()
if(NOT DEFERRED_WATCOM OR NOT EXISTS "${DEFERRED_WATCOM}/binl64/wpp386")
  message(FATAL_ERROR "Set WATCOM to an Open Watcom installation with binl64/wpp386 (found '${DEFERRED_WATCOM}')")
endif()
set(DEFERRED_WATCOM "${DEFERRED_WATCOM}" CACHE PATH "The Open Watcom installation" FORCE)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEFERRED_WATCOM)
set(ENV{WATCOM} "${DEFERRED_WATCOM}")
# For the compiler identification, where wcl386 calls wpp386 by name.
set(ENV{PATH} "${DEFERRED_WATCOM}/binl64:$ENV{PATH}")
set(CMAKE_SYSTEM_NAME OS2)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER "${DEFERRED_WATCOM}/binl64/wcl386")
set(CMAKE_CXX_COMPILER "${DEFERRED_WATCOM}/binl64/wcl386")
set(CMAKE_LINKER "${DEFERRED_WATCOM}/binl64/wlink")
set(CMAKE_AR "${DEFERRED_WATCOM}/binl64/wlib")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/open-watcom-os2-rules.cmake")
