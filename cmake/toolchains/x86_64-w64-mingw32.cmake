# Cross-builds for Windows on x86-64 (Windows 10 and later) on a Debian
# machine: Debian's MinGW-w64 g++ of the posix thread model
# (g++-mingw-w64-x86-64-posix; std::thread needs it), with OpenSSL and zlib
# built from Debian 12's source packages by scripts/fetch-windows-deps.sh into
# TARNWICK_WINDOWS_DEPS, and Boost's headers. The program that the build runs
# (the Unicode table generator) is built for the build machine by its own
# g++; CTest runs the Windows programs under wine (scripts/wine-run.sh, with a
# wine prefix inside the build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_tarnwick_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tarnwick_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tarnwick_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_tarnwick_host}-windres)
set(CMAKE_AR ${_tarnwick_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_tarnwick_host}-ranlib CACHE FILEPATH "")
# Link-time optimisation's archives need the plugin-aware tools of the same
# thread model as the compiler.
foreach(_tarnwick_lang C CXX)
  set(CMAKE_${_tarnwick_lang}_COMPILER_AR ${_tarnwick_host}-gcc-ar-posix CACHE FILEPATH "")
  set(CMAKE_${_tarnwick_lang}_COMPILER_RANLIB ${_tarnwick_host}-gcc-ranlib-posix CACHE FILEPATH "")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/fetch.cmake)
tarnwick_toolchain_fetch(TARNWICK_WINDOWS_DEPS windows-amd64 fetch-windows-deps.sh
  "Where scripts/fetch-windows-deps.sh builds OpenSSL and zlib for Windows")

# Libraries, headers and CMake packages from that folder and the toolchain's
# own, never the build machine's; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH ${TARNWICK_WINDOWS_DEPS} /usr/${_tarnwick_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${TARNWICK_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Boost's headers are reached through a link in that folder; their own file
# names (in Boost's source locations) read /usr/include/boost/... as in a
# native build, wherever the folder is.
set(_tarnwick_flags "-ffile-prefix-map=${TARNWICK_WINDOWS_DEPS}/include/boost/=/usr/include/boost/")
set(CMAKE_C_FLAGS_INIT "${_tarnwick_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_tarnwick_flags}")

# The build machine's compiler, for the programs that the build runs.
find_program(TARNWICK_BUILD_MACHINE_CXX NAMES g++-12 g++ REQUIRED)

find_program(TARNWICK_WINE NAMES wine wine64)
if(TARNWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_tarnwick_root}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
endif()
