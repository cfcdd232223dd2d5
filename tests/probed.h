// The archive tests' probe: the format archive_probe tells for a file they
// made, a failed read failing the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive/archive.h"

inline ArchiveFormat probed(int fd) {
  ArchiveFormat format = kArchiveFormatUnknown;
  std::string why;
  EXPECT_EQ(archive_probe(fd, &format, &why), kArchiveOk) << why;
  return format;
}
