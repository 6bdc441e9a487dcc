# The target libssh2 that the programs link. By default it is Debian's libssh2
# source package (scripts/fetch-libssh2.sh fetches it), built here as a static
# library with the OpenSSL back end and zlib, so that every build, Debian 12's
# included, has AES-GCM, chacha20-poly1305, encrypt-then-MAC and strict key
# exchange. TARNWICK_SYSTEM_LIBSSH2 links the system's libssh2 instead, which
# must be 1.11 or later.
#
# TARNWICK_LIBSSH2_VERSION and TARNWICK_LIBSSH2_DEBIAN_VERSION (empty with the
# system's library) record what was built; the notices test holds the
# --licenses text against them.
option(TARNWICK_SYSTEM_LIBSSH2 "Link the system's libssh2 (1.11 or later) instead of building Debian's source package" OFF)
set(TARNWICK_LIBSSH2_SOURCE_DIR "${CMAKE_SOURCE_DIR}/third_party/libssh2" CACHE PATH
  "Where scripts/fetch-libssh2.sh unpacks the libssh2 source")

# The fetched source stays as Debian made it; each build compiles a copy with
# our patches (patches/libssh2, applied in name order) on top. The copy is made
# again when the Debian version or a patch changes.
function(tarnwick_patched_libssh2 source copy debian_version)
  file(GLOB patches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/patches/libssh2/*.patch)
  list(SORT patches)
  # The glob sees patches come and go; this, a patch that changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patches})
  set(stamp "${debian_version}")
  foreach(patch IN LISTS patches)
    file(SHA256 ${patch} digest)
    string(APPEND stamp "\n${digest}")
  endforeach()
  if(EXISTS ${copy}/.tarnwick-patches)
    file(READ ${copy}/.tarnwick-patches built)
  endif()
  list(LENGTH patches count)
  set(TARNWICK_LIBSSH2_LOCAL_PATCHES ${count} PARENT_SCOPE)
  if("${built}" STREQUAL "${stamp}")
    return()
  endif()
  find_program(PATCH_PROGRAM patch REQUIRED)
  file(REMOVE_RECURSE ${copy})
  file(COPY ${source}/ DESTINATION ${copy})
  foreach(patch IN LISTS patches)
    execute_process(COMMAND ${PATCH_PROGRAM} -p1 --batch --forward --silent -i ${patch}
      WORKING_DIRECTORY ${copy} RESULT_VARIABLE patched OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT patched EQUAL 0)
      message(FATAL_ERROR "${patch} does not apply to libssh2 ${debian_version}:\n${said}")
    endif()
  endforeach()
  file(WRITE ${copy}/.tarnwick-patches "${stamp}")
endfunction()

function(tarnwick_bundled_libssh2 source)
  # Set in this function's scope, these are the subproject's options and
  # touch none of ours: a static library only, nothing else built.
  set(BUILD_SHARED_LIBS OFF)
  set(BUILD_STATIC_LIBS ON)
  set(BUILD_EXAMPLES OFF)
  set(BUILD_TESTING OFF)
  set(LINT OFF)
  set(CRYPTO_BACKEND OpenSSL)
  set(ENABLE_ZLIB_COMPRESSION ON)
  # The same code in every build; the Debian package has no debug trace either.
  set(ENABLE_DEBUG_LOGGING OFF)
  # Its own warning flags (plain -Wall), not ours and not its picky set.
  set(PICKY_COMPILER OFF)
  set(ENABLE_WERROR OFF)
  # Its cmake_minimum_required(3.7) leaves these policies unset: options take
  # the values above, link-time optimisation reaches its code in the release
  # build, and it registers nothing in the user's ~/.cmake package registry.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)
  set(CMAKE_POLICY_DEFAULT_CMP0090 NEW)
  # The sanitizer and release flags apply to it as to our code; -Wall -Wextra
  # of ours do not.
  get_directory_property(ours COMPILE_OPTIONS)
  set(theirs ${ours})
  list(REMOVE_ITEM theirs -Wall -Wextra)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${theirs}")
  add_subdirectory(${source} ${CMAKE_BINARY_DIR}/libssh2 EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${ours}")
  # Its CMakeLists names the static library's alias libssh2.
  if(NOT TARGET libssh2)
    message(FATAL_ERROR "${source} defines no target libssh2")
  endif()
  get_directory_property(version DIRECTORY ${source} DEFINITION LIBSSH2_VERSION)
  set(TARNWICK_LIBSSH2_VERSION ${version} CACHE INTERNAL "")
endfunction()

if(TARNWICK_SYSTEM_LIBSSH2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSSH2 REQUIRED libssh2)
  if(LIBSSH2_VERSION VERSION_LESS 1.11)
    message(FATAL_ERROR "TARNWICK_SYSTEM_LIBSSH2: the system's libssh2 is ${LIBSSH2_VERSION}; 1.11 or later is "
      "needed for AES-GCM, chacha20-poly1305, encrypt-then-MAC and strict key exchange. Without the option "
      "the build compiles Debian's libssh2 source package.")
  endif()
  add_library(libssh2 INTERFACE)
  target_include_directories(libssh2 INTERFACE ${LIBSSH2_INCLUDE_DIRS})
  # Without patches/libssh2 the ciphers' speeds differ: the SSH code orders them so.
  target_compile_definitions(libssh2 INTERFACE TARNWICK_LIBSSH2_UNPATCHED=1)
  if(TARNWICK_RELEASE)
    # -static makes every -l below pick the archive.
    target_link_libraries(libssh2 INTERFACE ${LIBSSH2_STATIC_LDFLAGS})
  else()
    target_link_libraries(libssh2 INTERFACE ${LIBSSH2_LDFLAGS})
  endif()
  set(TARNWICK_LIBSSH2_VERSION ${LIBSSH2_VERSION} CACHE INTERNAL "")
  set(TARNWICK_LIBSSH2_DEBIAN_VERSION "" CACHE INTERNAL "")
else()
  set(fetch ${CMAKE_SOURCE_DIR}/scripts/fetch-libssh2.sh)
  # Quick when the source is there already; a new pinned version reconfigures.
  execute_process(COMMAND ${fetch} ${TARNWICK_LIBSSH2_SOURCE_DIR} RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-libssh2.sh could not fetch the libssh2 source into ${TARNWICK_LIBSSH2_SOURCE_DIR}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fetch} ${TARNWICK_LIBSSH2_SOURCE_DIR}/.debian-version)
  file(STRINGS ${TARNWICK_LIBSSH2_SOURCE_DIR}/.debian-version debian_version LIMIT_COUNT 1)
  set(TARNWICK_LIBSSH2_DEBIAN_VERSION ${debian_version} CACHE INTERNAL "")
  tarnwick_patched_libssh2(${TARNWICK_LIBSSH2_SOURCE_DIR} ${CMAKE_BINARY_DIR}/libssh2-source "${debian_version}")
  tarnwick_bundled_libssh2(${CMAKE_BINARY_DIR}/libssh2-source)
  message(STATUS "libssh2 ${TARNWICK_LIBSSH2_VERSION}, from Debian's source package ${debian_version} "
    "with ${TARNWICK_LIBSSH2_LOCAL_PATCHES} patches of ours")
endif()
