# Build rules for the Open Watcom toolchain (open-watcom-os2.cmake): the
# compilers and the linker are called directly, with WATCOM set for the
# linker's own configuration (wlink.lnk, through WLINK_LNK) and libraries, so that a build
# needs no PATH or WATCOM of the shell that runs it.
set(df_wenv "${CMAKE_COMMAND} -E env WATCOM=${DEFERRED_WATCOM} WLINK_LNK=${DEFERRED_WATCOM}/binl64/wlink.lnk")
set(CMAKE_C_COMPILE_OBJECT
    "${DEFERRED_WATCOM}/binl64/wcc386 -zq -d+ <DEFINES> <INCLUDES> <FLAGS> -fo=<OBJECT> <SOURCE>")
set(CMAKE_CXX_COMPILE_OBJECT
    "${DEFERRED_WATCOM}/binl64/wpp386 -zq -d+ <DEFINES> <INCLUDES> <FLAGS> -fo=<OBJECT> <SOURCE>")
set(CMAKE_C_LINK_EXECUTABLE
    "${df_wenv} <CMAKE_LINKER> option quiet name <TARGET> <LINK_FLAGS> file {<OBJECTS>} <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "${CMAKE_C_LINK_EXECUTABLE}")
