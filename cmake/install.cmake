# Installation (cmake --install) and the Debian package (cpack -G DEB).
# Needs nothing of the tests: a build with PURGEX_TESTS=OFF installs the same.
include(GNUInstallDirs)

# The package's version is the one that the programs themselves print.
set(purgex_version_file ${PROJECT_SOURCE_DIR}/src/core/version.h)
# A new version configures again, and the changelog follows it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${purgex_version_file})
file(STRINGS ${purgex_version_file} purgex_version_line REGEX "kVersion\\[\\] = \"[^\"]+\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" purgex_version "${purgex_version_line}")
if(NOT purgex_version MATCHES "^[0-9][0-9.]*$")
  message(FATAL_ERROR "no version found in ${purgex_version_file}")
endif()

set(CPACK_PACKAGE_NAME purgex)
set(CPACK_PACKAGE_VERSION ${purgex_version})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(purgex_deb_version ${purgex_version}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "Purgex maintainers <maintainers@users.noreply.c-seed-adbdc0f3.example>")

install(TARGETS purgex purgex-os2 purgex-dos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The reader process of RAR, 7z and tar, at the path compiled into purgex
# (src/archive/archive.cmake).
install(TARGETS purgex-listed RUNTIME DESTINATION ${PURGEX_LISTED_DIR})

# Manual pages and the package's changelog, compressed as Debian wants them
# (gzip -9n: no name or time stamp, so that a rebuild gives the same bytes).
# purgex(1) is the native program's page; purgex-dos(1) is a link to
# purgex-os2(1), the page of both target builds.
set(purgex_gen ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${purgex_gen})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${purgex_gen}/changelog.Debian @ONLY)
set(purgex_gzipped "")
foreach(pair "man/purgex.1|${PROJECT_SOURCE_DIR}/man/purgex.1"
             "man/purgex-os2.1|${PROJECT_SOURCE_DIR}/man/purgex-os2.1"
             "man/purgex.cfg.5|${PROJECT_SOURCE_DIR}/man/purgex.cfg.5"
             "changelog.Debian|${purgex_gen}/changelog.Debian")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  get_filename_component(name ${name} NAME)
  add_custom_command(OUTPUT ${purgex_gen}/${name}.gz
                     COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${source} ${purgex_gen}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  list(APPEND purgex_gzipped ${purgex_gen}/${name}.gz)
endforeach()
add_custom_target(purgex_packaging_files ALL DEPENDS ${purgex_gzipped})
file(CREATE_LINK purgex-os2.1.gz ${purgex_gen}/purgex-dos.1.gz SYMBOLIC)

install(FILES ${purgex_gen}/purgex.1.gz ${purgex_gen}/purgex-os2.1.gz ${purgex_gen}/purgex-dos.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${purgex_gen}/purgex.cfg.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${purgex_gen}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The samples and the example scripts, which a board's configuration may run
# (CHK_CMD_LINE), so not under share/doc: a system may leave documentation
# out. The scripts keep their modes and stay executable.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/purgex/examples
        USE_SOURCE_PERMISSIONS)
# The configuration of this system, a conffile of the package
# (packaging/conffiles): host paths under /var/lib/purgex and /var/log/purgex,
# which the package's postinst makes. The drive-letter sample stays with the
# examples.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/purgex.cfg DESTINATION /etc/purgex)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME purgex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "Purgex maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BBS advertisement file detection and removal")
set(CPACK_PACKAGE_DESCRIPTION [=[
Purgex scans a directory of bulletin-board uploads for advertisement files
that other boards put into archives: small files by their name, files up to
64 KB by a CRC-32 fingerprint kept in a small database, and small files by
sets of keywords. Each ad is deleted, optionally after a numbered copy is
stored, or listed in a file; the exit status tells a calling script whether
ads were found. The same program maintains the fingerprint database and can
run a file-checking program, such as a virus scanner, after the scan.

The program for Linux is purgex: scan finds and removes ads among files;
clean removes them from inside ZIP, LHA and ARJ archives in place (and
reports those in RAR, 7z and tar archives), as a BBS upload test that also
runs the virus scanner; db maintains the database, and db discover finds
files that recur across many archives, the likely ads. It examines every
regular file, has a dry run, JSON Lines output and clear errors. Two
builds that behave as the DOS and OS/2 programs did are installed beside
it, on the same files: purgex-os2 (the 32-bit build) and purgex-dos (the
16-bit build, with 8.3 file names and shorter paths).

The package sets up /etc/purgex/purgex.cfg, an empty ads database and name
list under /var/lib/purgex and the log in /var/log/purgex, which group
purgex may write: purgex scan and clean work without further setup.]=])
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The example scripts unpack and scan uploads with these.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zip, unzip")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "clamav")
# postinst makes the group, the directories and the empty files that the
# configuration names; postrm removes them on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps works out the libraries that the programs link dynamically;
# libarchive is loaded at run time (RAR, 7z and tar), so it is named here;
# the postinst adds the group purgex with addgroup.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13, adduser")
find_program(PURGEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PURGEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
