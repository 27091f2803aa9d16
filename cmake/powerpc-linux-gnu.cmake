# Cross build for the controllers: 32-bit big-endian PowerPC with Debian's
# powerpc-linux-gnu toolchain. Programs run under qemu-ppc (binfmt_misc, with
# QEMU_LD_PREFIX=/usr/powerpc-linux-gnu). RUVED_CROSS_PREFIX names where the
# cross-built zlib was installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu $ENV{RUVED_CROSS_PREFIX} ${RUVED_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static -L /usr/powerpc-linux-gnu)
# 64-bit file offsets and inode numbers: under emulation on a 64-bit host,
# stat and readdir of the host's files otherwise fail with EOVERFLOW.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
