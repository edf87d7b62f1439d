# What both Windows toolchains share: the mingw-w64 tools of the processor
# `mingw_processor` (Debian's g++-mingw-w64-<processor>-posix), the target's
# own libraries and headers, and static programs: a dynamically linked exe
# fails without a word under wine when its DLLs are not found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${mingw_processor})
set(mingw ${mingw_processor}-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)
set(CMAKE_STRIP /usr/bin/${mingw}-strip)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Windows Vista and later: the programs call GetTickCount64,
# GetFinalPathNameByHandleW and SetFileInformationByHandle, which earlier
# systems lack. The header says so, and an earlier system refuses the program
# with its own message instead of a missing entry point.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0")
