# The Windows build (cmake/toolchains/x86_64-w64-mingw32.cmake): settings for
# the whole build, and the libraries that a Linux build finds as packages of
# the system.

# Every translation unit, libssh2's too, sees the same Windows headers:
# Windows 10's API, without the rarely used parts of <windows.h> and its
# min and max macros; and the POSIX names of the C runtime's thread-safe
# time functions (localtime_r, gmtime_r), which MinGW-w64 declares on request.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Every program stands alone, the test programs that wine runs too: the C++
# runtime, libgcc and winpthread are linked in, so only system DLLs are needed.
# The linker writes no time stamp into the file's header, so the same source
# gives the same bytes.
add_link_options(-static -Wl,--no-insert-timestamp)
# The release is optimised without link-time optimisation: GCC 12's for
# MinGW-w64 fails on this program, with an internal error (in
# binds_to_current_def_p) when it splits the program into partitions and with
# "two or more sections for .gnu.lto_..." of Beast's code in one partition.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)

# Boost is its headers alone (the fetch links them into the folder of the
# Windows libraries); Asio needs Winsock.
add_library(tarnwick_boost_headers INTERFACE)
target_include_directories(tarnwick_boost_headers SYSTEM INTERFACE ${TARNWICK_WINDOWS_DEPS}/include)
target_link_libraries(tarnwick_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS tarnwick_boost_headers)
# Boost.JSON from its sources, compiled once into a library of the build.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/boost_json.cpp CONTENT "#include <boost/json/src.hpp>\n")
add_library(tarnwick_boost_json STATIC ${CMAKE_BINARY_DIR}/generated/boost_json.cpp)
target_link_libraries(tarnwick_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS tarnwick_boost_json)

# GoogleTest from its Debian source (package googletest), built for Windows
# with the tests.
function(tarnwick_windows_gtest)
  set(BUILD_GMOCK ON)
  set(INSTALL_GTEST OFF)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(googletest /usr/src/googletest)
  if(NOT EXISTS ${googletest}/CMakeLists.txt)
    message(FATAL_ERROR "${googletest} is missing (package googletest)")
  endif()
  add_subdirectory(${googletest} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its CMakeLists names the libraries as the package does.
  if(NOT TARGET GTest::gtest_main OR NOT TARGET GTest::gmock)
    message(FATAL_ERROR "${googletest} defines no GTest::gtest_main and GTest::gmock")
  endif()
endfunction()

# The notices of the Windows program: those of the Linux program
# (src/cli/notices.txt) for the libraries that both link, without its last
# block, the GNU C Library's, which the Windows program does not link; then
# the blocks of the MinGW-w64 runtime and winpthreads, which it links instead
# (src/cli/notices_windows.txt). Written at configure time, again when either
# file changes.
function(tarnwick_windows_notices shared own output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${shared} ${own})
  file(READ ${shared} text)
  string(FIND "${text}" "\n\nGNU C Library: " cut)
  if(cut EQUAL -1)
    message(FATAL_ERROR "${shared} has no GNU C Library block to leave out of the Windows notices")
  endif()
  math(EXPR cut "${cut} + 2")
  string(SUBSTRING "${text}" 0 ${cut} text)
  file(READ ${own} windows)
  string(APPEND text "${windows}")
  set(written "")
  if(EXISTS ${output})
    file(READ ${output} written)
  endif()
  if(NOT written STREQUAL text)
    file(WRITE ${output} "${text}")
  endif()
endfunction()
