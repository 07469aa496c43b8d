# Cross build for 64-bit ARM Linux (aarch64) with Debian's cross compiler and
# the multiarch target libraries (libasound2-dev:arm64 and so on, installed by
# tools/install-deps.sh --cross). Target programs run under qemu-user, so CTest
# and gtest_discover_tests work as on the build machine.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSTREL_TARGET_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross-common.cmake)
