# The armhf build for ARMv7-A boards with NEON (Cortex-A7, A8, A9 with NEON,
# A15, and A53 or A72 running 32-bit Linux); it does not run on boards
# without NEON, which need toolchain-armhf.cmake.
#
#   cmake -S . -B build-armhf-neon -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf-neon.cmake
#
# NEON lets the compiler work on the eight channels of halvo~ four at a time:
# about a quarter fewer instructions per sample there; the other engines'
# sample loops are recursive and gain nothing. Plain NEON rather than
# neon-vfpv4: fused multiply-adds gain nothing measurable and move the
# results further from the x86-64 build's.
set(ORVEX_ARM_FPU neon)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-armhf.cmake)
