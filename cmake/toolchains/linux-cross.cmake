# SPDX-License-Identifier: ISC
# Shared part of the cross toolchain files beside it; each target file sets
#   ORVO_GNU_TRIPLE    prefix of Debian's cross compiler (arm-linux-gnueabihf, ...)
#   ORVO_PROCESSOR     CMAKE_SYSTEM_PROCESSOR
#   ORVO_QEMU          qemu-user binary that runs the target's programs here (empty: they run natively)
#   ORVO_MUSL_TRIPLE   musl's triple when the target uses musl instead of glibc (else unset)
#   ORVO_PAGE_SIZE     maximum page size to link with (unset: the linker's default)
# and then includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVO_PROCESSOR})
set(CMAKE_C_COMPILER ${ORVO_GNU_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVO_GNU_TRIPLE}-g++)

if(DEFINED ORVO_MUSL_TRIPLE)
  # Debian's musl-dev brings the C library and a specs file for gcc; g++ with the same specs builds
  # the library, which includes only C headers and needs no C++ runtime. Debian has no C++ standard
  # library for musl, so nothing can link a C++ program: try-compiles stop at a static library,
  # and the C++ example and the tests written in C++ are left out (those in C, the ABI and install
  # checks, the demo and the soak run instead).
  set(orvo_specs /usr/lib/${ORVO_MUSL_TRIPLE}/musl-gcc.specs)
  set(CMAKE_C_FLAGS_INIT "-specs ${orvo_specs}")
  set(CMAKE_CXX_FLAGS_INIT "-specs ${orvo_specs}")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(ORVO_CXX_STDLIB OFF CACHE BOOL "The target has a C++ standard library")
  set(ORVO_C_LIBRARY /usr/lib/${ORVO_MUSL_TRIPLE}/libc.so CACHE FILEPATH
      "The C library the shared object is checked against")
  set(orvo_root /usr/lib/${ORVO_MUSL_TRIPLE} /usr/include/${ORVO_MUSL_TRIPLE})
else()
  set(orvo_root /usr/${ORVO_GNU_TRIPLE})
endif()

# Libraries and headers come from the target's tree, programs from this machine.
list(APPEND CMAKE_FIND_ROOT_PATH ${orvo_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the target's programs through qemu-user, with the target's C library as its root.
if(ORVO_QEMU)
  if(DEFINED ORVO_MUSL_TRIPLE)
    # musl's loader and library are installed on this machine's own root (multiarch).
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVO_QEMU})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVO_QEMU} -L /usr/${ORVO_GNU_TRIPLE})
  endif()
endif()

if(DEFINED ORVO_PAGE_SIZE)
  set(ORVO_MAX_PAGE_SIZE ${ORVO_PAGE_SIZE} CACHE STRING "Maximum page size to link with")
endif()
