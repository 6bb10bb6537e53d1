# SPDX-License-Identifier: ISC
# 32-bit ARM, hard-float, glibc (Debian armhf). Linked for 4 KiB pages, as aarch64: binutils 2.44
# (Debian 13) links armhf for 64 KiB pages by default, nearly four times the size.
set(ORVO_GNU_TRIPLE arm-linux-gnueabihf)
set(ORVO_PROCESSOR arm)
set(ORVO_QEMU qemu-arm)
set(ORVO_PAGE_SIZE 4096)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
