# SPDX-License-Identifier: ISC
# 32-bit ARM, hard-float, glibc (Debian armhf).
set(ORVO_GNU_TRIPLE arm-linux-gnueabihf)
set(ORVO_PROCESSOR arm)
set(ORVO_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
