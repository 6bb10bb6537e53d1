# SPDX-License-Identifier: ISC
# 32-bit MIPS, big-endian, glibc (Debian mips). Linked for 4 KiB pages, as aarch64.
set(ORVO_GNU_TRIPLE mips-linux-gnu)
set(ORVO_PROCESSOR mips)
set(ORVO_QEMU qemu-mips)
set(ORVO_PAGE_SIZE 4096)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
