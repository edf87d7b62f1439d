# Cross-compiling the Windows programs with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix).
set(mingw_processor x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# /usr/bin/wine prints a hint about wine32 on standard error; wine64 does not.
# The runner starts a program again where wine failed its start.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine64-test-runner.sh)
