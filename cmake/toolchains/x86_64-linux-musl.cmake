# SPDX-License-Identifier: ISC
# x86-64 with musl (Debian's musl-tools); its programs run natively.
set(ORVO_GNU_TRIPLE x86_64-linux-gnu)
set(ORVO_MUSL_TRIPLE x86_64-linux-musl)
set(ORVO_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
