# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux with Debian's crossbuild-essential-arm64.
# Programs built here run on this machine through qemu-user, as the build's
# test discovery and CTest need.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The test programs are told that they run emulated, for the few things that
# qemu-user refuses them.
find_program(QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env TOLVEND_TEST_EMULATOR=qemu-user ${QEMU_AARCH64})
endif()
