# SPDX-License-Identifier: ISC
# 32-bit MIPS, little-endian, glibc (Debian mipsel). Linked for 4 KiB pages, as aarch64.
set(ORVO_GNU_TRIPLE mipsel-linux-gnu)
set(ORVO_PROCESSOR mipsel)
set(ORVO_QEMU qemu-mipsel)
set(ORVO_PAGE_SIZE 4096)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
