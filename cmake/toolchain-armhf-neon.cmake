# An armhf build that needs NEON throughout: for comparisons and for boards
# known to have NEON. The armhf build of toolchain-armhf.cmake carries its
# audio code for NEON too and takes it by itself where the board has it; this
# one does not run on boards without NEON.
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
