# Cross build for 32-bit ARM Linux, hard-float (Debian armhf), with Debian's
# arm-linux-gnueabihf cross compiler; the unit tests run through
# qemu-arm-static.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

# The Debian armhf baseline, which runs on every ARMv7-A board with an FPU:
# ARMv7-A, VFPv3-D16, hard-float ABI, Thumb-2 (the cross compiler's defaults,
# spelled out). The engines and perform routines are built a second time for
# NEON, which the plug-ins take when the board has it (core/code_flavour.hpp).
# toolchain-armhf-neon.cmake sets ORVEX_ARM_FPU for a build that needs NEON
# throughout.
if(NOT DEFINED ORVEX_ARM_FPU)
  set(ORVEX_ARM_FPU vfpv3-d16)
  set(ORVEX_EXTRA_FLAVOURS neon)
  set(ORVEX_FLAVOUR_OPTIONS_neon -mfpu=neon)
endif()
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=${ORVEX_ARM_FPU} -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

set(ORVEX_ARM_TRIPLET arm-linux-gnueabihf)
set(ORVEX_ARM_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/ArmCrossTarget.cmake)
