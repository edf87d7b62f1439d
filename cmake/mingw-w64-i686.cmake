# Cross-compiling the 32-bit Windows programs with mingw-w64 (Debian's
# g++-mingw-w64-i686-posix), for the old machines the reader still runs on.
set(mingw_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# A 32-bit program sees 2 GiB of address space unless it says it can use
# the upper half: the folder's mapping and buffers want all of it.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine32-test-runner.sh)
