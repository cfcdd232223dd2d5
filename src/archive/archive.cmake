# The archive formats: a library of its own that needs only zlib, and its
# tests, which also read what the writer wrote with libzip, unzip and Python.
find_package(ZLIB REQUIRED)
add_library(archive STATIC ${CMAKE_SOURCE_DIR}/src/archive/zip.cpp)
target_include_directories(archive PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(archive PUBLIC ZLIB::ZLIB)

if(PURGEX_TESTS)
  add_executable(archive_tests ${CMAKE_SOURCE_DIR}/src/archive/zip_test.cpp)
  target_link_libraries(archive_tests PRIVATE archive GTest::gtest GTest::gtest_main)
  # libzip (Debian libzip-dev) is one of the independent readers; without it
  # the test that uses it says it is skipped. Found through pkg-config: the
  # package's CMake file also wants the command-line tools of libzip-tools.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET libzip)
  endif()
  if(LIBZIP_FOUND)
    target_link_libraries(archive_tests PRIVATE PkgConfig::LIBZIP)
    target_compile_definitions(archive_tests PRIVATE PURGEX_HAVE_LIBZIP=1)
  else()
    message(WARNING "libzip not found (apt-get install libzip-dev): its reader checks are skipped")
  endif()
  gtest_discover_tests(archive_tests TEST_PREFIX "archive." DISCOVERY_MODE PRE_TEST)
endif()
