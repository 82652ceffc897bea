# The part every ARM toolchain file shares, once ORVEX_ARM_TRIPLET and
# ORVEX_ARM_EMULATOR (the qemu-user-static program for the target) are set.

set(CMAKE_C_COMPILER ${ORVEX_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEX_ARM_TRIPLET}-g++)

# Libraries and packages come from the cross environment only; programs
# (ninja, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVEX_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Pd's header is architecture-independent (Debian's puredata-dev is "all").
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
  set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder holding m_pd.h")
endif()

# Target programs (the unit tests) run through the emulator, so ctest works
# as on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEX_ARM_EMULATOR} -L /usr/${ORVEX_ARM_TRIPLET})
