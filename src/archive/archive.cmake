# The archive formats: a library of its own that needs zlib, liblhasa (LHA
# member data) and libarchive (RAR, 7z, tar), and its tests, which also read
# what the writers wrote with libzip, unzip, Python, lhasa, jlha, arj, arc and
# nomarch.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBLHASA REQUIRED IMPORTED_TARGET liblhasa)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
add_library(archive STATIC
  ${CMAKE_SOURCE_DIR}/src/archive/archive.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/archive_io.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/zip.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/lha.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/arj.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/arj_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/arc.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/listed.cpp
  ${CMAKE_SOURCE_DIR}/src/archive/pkzip_legacy.cpp)
target_include_directories(archive PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The CRC-32 of copied bytes is the core one (the 32-bit build profile of
# the native program). libarchive is not linked: RAR, 7z and tar are read by
# the reader process purgex-listed, found beside the running program or at
# its installed path.
target_link_libraries(archive PUBLIC ZLIB::ZLIB PRIVATE core_os2 PkgConfig::LIBLHASA)
# An absolute place, as the package installs it whatever the prefix
# (cmake/install.cmake).
set(PURGEX_LISTED_DIR /usr/lib/purgex)
target_compile_definitions(archive PRIVATE PURGEX_LISTED_PATH="${PURGEX_LISTED_DIR}/purgex-listed")

# The reader process of the libarchive formats: zlib linked and libarchive
# loaded by name (its header only), nothing else of ours but headers. Built without the sanitizers, whose shadow
# memory no memory bound would let it map; its memory bound is its check.
add_executable(purgex-listed ${CMAKE_SOURCE_DIR}/src/archive/listed_child.cpp)
target_include_directories(purgex-listed PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_include_directories(purgex-listed PRIVATE ${LIBARCHIVE_INCLUDE_DIRS})
target_link_libraries(purgex-listed PRIVATE ZLIB::ZLIB ${CMAKE_DL_LIBS})
set_property(TARGET purgex-listed PROPERTY COMPILE_OPTIONS -Wall -Wextra $<$<BOOL:${PURGEX_WERROR}>:-Werror>)
set_property(TARGET purgex-listed PROPERTY LINK_OPTIONS "")
set_target_properties(purgex-listed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The programs and tests that read these formats find it beside them.
add_dependencies(archive purgex-listed)
# The reads and writes of archive_io go through the table of file-system calls.
target_link_libraries(archive PUBLIC hostio)

if(PURGEX_TESTS)
  add_executable(archive_tests
    ${CMAKE_SOURCE_DIR}/src/archive/zip_test.cpp
    ${CMAKE_SOURCE_DIR}/src/archive/archive_test.cpp
    ${CMAKE_SOURCE_DIR}/src/archive/lha_test.cpp
    ${CMAKE_SOURCE_DIR}/src/archive/arj_test.cpp
    ${CMAKE_SOURCE_DIR}/src/archive/arc_test.cpp
    ${CMAKE_SOURCE_DIR}/src/archive/listed_test.cpp
    ${CMAKE_SOURCE_DIR}/src/archive/pkzip_legacy_test.cpp)
  target_link_libraries(archive_tests PRIVATE archive test_files GTest::gtest GTest::gtest_main)
  # libzip (Debian libzip-dev) is one of the independent readers; without it
  # the test that uses it says it is skipped. Found through pkg-config: the
  # package's CMake file also wants the command-line tools of libzip-tools.
  pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET libzip)
  if(LIBZIP_FOUND)
    target_link_libraries(archive_tests PRIVATE PkgConfig::LIBZIP)
    target_compile_definitions(archive_tests PRIVATE PURGEX_HAVE_LIBZIP=1)
  else()
    message(WARNING "libzip not found (apt-get install libzip-dev): its reader checks are skipped")
  endif()
  gtest_discover_tests(archive_tests TEST_PREFIX "archive." DISCOVERY_MODE PRE_TEST)
endif()
