# Cross-builds for arm64 (aarch64) Linux on another machine: Debian's
# g++-aarch64-linux-gnu with its own C library, and OpenSSL, zlib, Boost and
# GoogleTest from Debian 12's arm64 packages, which
# scripts/fetch-arm64-sysroot.sh unpacks into TARNWICK_ARM64_SYSROOT. Programs
# of the build that run during the build (the Unicode table generator) and
# CTest's runs go through qemu-user (qemu-aarch64-static, package
# qemu-user-static), called by name: binfmt registration is not needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

include(${CMAKE_CURRENT_LIST_DIR}/fetch.cmake)
tarnwick_toolchain_fetch(TARNWICK_ARM64_SYSROOT debian12-arm64 fetch-arm64-sysroot.sh
  "Where scripts/fetch-arm64-sysroot.sh unpacks Debian 12's arm64 libraries")

# Libraries, headers and CMake packages from the arm64 folder and the cross
# toolchain's own, never the build machine's; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH ${TARNWICK_ARM64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL's configuration headers sit in the multiarch folder, which the cross
# compiler does not search by itself. The headers' own file names (in Boost's
# source locations) read /usr/include/... as in a native build, wherever the
# folder is.
set(_tarnwick_flags "-isystem ${TARNWICK_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")
string(APPEND _tarnwick_flags " -ffile-prefix-map=${TARNWICK_ARM64_SYSROOT}/usr/=/usr/")
set(CMAKE_C_FLAGS_INIT "${_tarnwick_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_tarnwick_flags}")

find_program(TARNWICK_QEMU_AARCH64 qemu-aarch64-static)
if(TARNWICK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_QEMU_AARCH64})
endif()
