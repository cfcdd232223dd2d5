# Installation (cmake --install) and the Debian package (cpack -G DEB).
# Needs nothing of the tests: a build with PURGEX_TESTS=OFF installs the same.
include(GNUInstallDirs)

install(TARGETS purgex-os2 purgex-dos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# One manual page for both builds; the two program names are links to it, so
# that "man purgex-os2" and "man purgex-dos" find it.
set(purgex_man_dir ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/purgex.1 DESTINATION ${purgex_man_dir})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
foreach(program purgex-os2 purgex-dos)
  file(CREATE_LINK purgex.1 ${PROJECT_BINARY_DIR}/man/${program}.1 SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1 DESTINATION ${purgex_man_dir})
endforeach()

# The examples keep their file modes: the scripts among them stay executable.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS)

# The package's version is the one that the program itself prints.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/core/version.h purgex_version_line
     REGEX "kVersion\\[\\] = \"[^\"]+\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" purgex_version "${purgex_version_line}")
if(NOT purgex_version MATCHES "^[0-9][0-9.]*$")
  message(FATAL_ERROR "no version found in src/core/version.h")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME purgex)
set(CPACK_PACKAGE_VERSION ${purgex_version})
set(CPACK_PACKAGE_VENDOR "Purgex maintainers")
set(CPACK_PACKAGE_CONTACT "Purgex maintainers <maintainers@users.noreply.c-seed-adbdc0f3.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BBS advertisement file detection and removal")
set(CPACK_PACKAGE_DESCRIPTION [=[
Purgex scans a directory of bulletin-board uploads for advertisement files
that other boards put into archives: small files by their name, files up to
64 KB by a CRC-32 fingerprint kept in a small database, and small files by
sets of keywords. Each ad is deleted, optionally after a numbered copy is
stored, or listed in a file; the exit status tells a calling script whether
ads were found. The same program maintains the fingerprint database and can
run a file-checking program, such as a virus scanner, after the scan.

Two builds of one source are installed: purgex-os2 (the 32-bit build) and
purgex-dos (the 16-bit build, with 8.3 file names and shorter paths).]=])
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The programs are linked statically (sanitizer builds aside, which are
# never packaged): dpkg-shlibdeps finds no library to depend on.
find_program(PURGEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PURGEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
