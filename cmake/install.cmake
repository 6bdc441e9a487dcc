# Where `cmake --install` puts the program, its manual page and its shell
# completions under CMAKE_INSTALL_PREFIX, and, for the release program, the
# Debian package that `cpack -G DEB` makes of the same files.
include(GNUInstallDirs)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/man/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The folders that bash-completion, zsh and fish search for a command's completion.
install(FILES ${CMAKE_SOURCE_DIR}/completions/tarnwick.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnwick)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_tarnwick DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/completions/tarnwick.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# Installing takes the program as built: building "all" first would also build
# the unit tests and fuzz targets of a build folder that has them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The package declares no dependencies, which only the self-contained program
# satisfies; so only a release build folder makes one.
if(TARNWICK_RELEASE)
  # The version is the one that --version prints.
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/cli/help.cpp version_line REGEX "\"tarnwick [0-9.]+ \\(")
  string(REGEX REPLACE ".*\"tarnwick ([0-9.]+) \\(.*" "\\1" tarnwick_version "${version_line}")
  if(NOT tarnwick_version MATCHES "^[0-9.]+$")
    message(FATAL_ERROR "no version line found in src/cli/help.cpp")
  endif()

  set(TARNWICK_PACKAGE_MAINTAINER "tarnwick maintainers <maintainers@tarnwick.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tarnwick)
  set(CPACK_PACKAGE_VERSION ${tarnwick_version})
  set(CPACK_PACKAGE_CONTACT ${TARNWICK_PACKAGE_MAINTAINER})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of a rental service for a remote single-board GPU computer")
  # Lines of the Description field, each under 80 columns.
  string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "tarnwick logs in by browser approval, takes, shows and ends a lease on the"
    "rented machine, opens an interactive terminal there or runs one command,"
    "over SSH carried inside a WebSocket, runs a single Python or Bash file on"
    "the board and streams its output, and copies files to and from the machine."
    "The program is self-contained: every library is linked in statically.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TARNWICK_ORIGIN})
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  # The static program needs no shared library: nothing to depend on.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  include(CPack)
endif()
