# Where `cmake --install` puts the program, its manual page and its shell
# completions under CMAKE_INSTALL_PREFIX, and, for the release program, the
# target that makes its Debian package (scripts/make-deb.sh).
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
# satisfies; so only a release build folder for Linux makes one.
if(TARNWICK_RELEASE AND NOT WIN32)
  # The version is the one that --version prints.
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/cli/help.cpp version_line REGEX "\"tarnwick [0-9.]+ \\(")
  string(REGEX REPLACE ".*\"tarnwick ([0-9.]+) \\(.*" "\\1" tarnwick_version "${version_line}")
  if(NOT tarnwick_version MATCHES "^[0-9.]+$")
    message(FATAL_ERROR "no version line found in src/cli/help.cpp")
  endif()

  set(TARNWICK_PACKAGE_MAINTAINER "tarnwick maintainers <maintainers@tarnwick.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(deb_arch amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(deb_arch arm64)
  else()
    message(FATAL_ERROR "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  # scripts/make-deb.sh reads these; its packaging/deb/ holds the rest.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/deb-settings.sh CONTENT [[
DEB_PROGRAM_VERSION='${tarnwick_version}'
DEB_ARCH='${deb_arch}'
DEB_MAINTAINER='${TARNWICK_PACKAGE_MAINTAINER}'
DEB_HOMEPAGE='${TARNWICK_ORIGIN}'
]])
  # `cmake --build DIR --target deb` gives DIR/tarnwick_<version>-<revision>_<arch>.deb.
  add_custom_target(deb
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-deb.sh --build ${CMAKE_BINARY_DIR}
    DEPENDS tarnwick
    COMMENT "Making the Debian package"
    VERBATIM)
endif()

