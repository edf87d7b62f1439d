# The Linux programs built for 32-bit x86 (Debian's g++-multilib): the same
# code with its sizes narrowed to 32 bits, so that a folder past 4 GiB, or
# larger than the address space, is tried on the Linux side as well as
# under 32-bit wine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
# The host's 64-bit libraries (libfuse3) cannot be linked.
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig ON)
