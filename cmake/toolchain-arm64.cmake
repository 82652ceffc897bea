# Cross build for 64-bit ARM Linux (Debian arm64, 64-bit Raspberry Pi OS),
# with Debian's aarch64-linux-gnu cross compiler; the unit tests run through
# qemu-aarch64-static.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# ARMv8-A, where NEON (Advanced SIMD) is always there: every 64-bit ARM board.
# GCC fuses a*b+c into one multiply-add by default here (not on x86-64, not
# on the armhf baseline): fused, aulette~ ends 8.3e-4 of its peak and piano~
# 6.4e-5 away from the x86-64 build within 0.3 s, unfused 2.8e-5 and 0.
set(CMAKE_C_FLAGS_INIT "-march=armv8-a -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

set(ORVEX_ARM_TRIPLET aarch64-linux-gnu)
set(ORVEX_ARM_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/ArmCrossTarget.cmake)
