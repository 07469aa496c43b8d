# What both ARM toolchain files share: Debian's cross compiler for
# OSTREL_TARGET_TRIPLET, the multiarch target libraries, and qemu-user to run
# target programs. The including file sets CMAKE_SYSTEM_PROCESSOR and
# OSTREL_TARGET_TRIPLET first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${OSTREL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${OSTREL_TARGET_TRIPLET})

# Libraries, headers and CMake packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${OSTREL_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Target programs run with the machine's multiarch target libraries (libc6,
# libstdc++6 and libasound2 of the target architecture, pulled in by the -dev
# packages). "-L /" keeps qemu on those paths even where an /etc/qemu-binfmt
# prefix exists: the cross toolchain's own copy of libc under
# /usr/${OSTREL_TARGET_TRIPLET} is for linking only, since its dynamic linker
# would be paired with the multiarch libc at run time and crash in
# pthread_create.
#
# Every program run under qemu sees these variables:
#   OSTREL_SLOW_TARGET=1    code runs several times slower than natively, with
#                           more jitter: tests with tight real-time limits may
#                           relax them;
#   OSTREL_EMULATED=<qemu>  the emulator's path. Without binfmt_misc a target
#                           program cannot execve() a target program directly:
#                           put this path in front of its argv (gtest's
#                           "threadsafe" death tests re-execute the test binary
#                           and cannot: use the "fast" style here). Host tools
#                           such as aplay cannot load the target build of the
#                           simulated card.
#   QEMU_LD_PREFIX=/        the same library paths for a qemu started that way.
# A build without tests (the Debian packages) runs no target program and does
# without qemu.
find_program(OSTREL_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(OSTREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_QEMU} -L /
      -E OSTREL_SLOW_TARGET=1 -E OSTREL_EMULATED=${OSTREL_QEMU} -E QEMU_LD_PREFIX=/)
elseif(NOT DEFINED OSTREL_BUILD_TESTS OR OSTREL_BUILD_TESTS)
  message(FATAL_ERROR "qemu-${CMAKE_SYSTEM_PROCESSOR} runs the cross-built tests: install qemu-user "
                      "(tools/install-deps.sh --cross) or configure with -DOSTREL_BUILD_TESTS=OFF")
endif()
