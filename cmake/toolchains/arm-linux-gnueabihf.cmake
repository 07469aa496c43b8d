# Cross build for 32-bit ARM Linux with hard float (armhf) with Debian's cross
# compiler and the multiarch target libraries (libasound2-dev:armhf and so on,
# installed by tools/install-deps.sh --cross). Target programs run under
# qemu-user, so CTest and gtest_discover_tests work as on the build machine.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(OSTREL_TARGET_TRIPLET arm-linux-gnueabihf)

# 64-bit file offsets and inode numbers: readdir() of a 32-bit program fails
# with EOVERFLOW on file systems that hand out 64-bit directory cookies (ext4
# under qemu-user, NFS, XFS). No exported declaration uses off_t or ino_t.
# -Wno-psabi: GCC notes that passing some structures changed in GCC 7.1;
# everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

include(${CMAKE_CURRENT_LIST_DIR}/arm-cross-common.cmake)
