# SPDX-License-Identifier: ISC
# 64-bit ARM, glibc (Debian arm64). Linked for 4 KiB pages: the default 64 KiB alignment is mostly
# padding on a device whose kernel uses 4 KiB pages (the usual case).
set(ORVO_GNU_TRIPLE aarch64-linux-gnu)
set(ORVO_PROCESSOR aarch64)
set(ORVO_QEMU qemu-aarch64)
set(ORVO_PAGE_SIZE 4096)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
