// The format-neutral calls: the probe tells each format by its bytes, a
// read passes to the format's reader and sets the format, a refused archive
// leaves nothing to write, and only ZIP, LHA and ARJ are rewritten.
#include "archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int memory_file(const std::string& bytes) {
  int fd = memfd_create("archive-test", 0);
  if (fd >= 0 && !bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The smallest archive of each format, by hand.
std::string lha_empty_member() {
  std::string h = "  -lh0-";
  h += std::string(8, '\0') + std::string("\0\0\0\0\x20\x00", 6);
  h += "\x01" "a";
  h += std::string("\0\0", 2);
  h[0] = static_cast<char>(h.size() - 2);
  unsigned sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
  h[1] = static_cast<char>(sum);
  return h + std::string(1, '\0');
}

TEST(ArchiveDispatch, ProbeTellsTheFormats) {
  std::string tar(1024, '\0');
  tar.replace(257, 5, "ustar");
  struct Case {
    std::string bytes;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), kArchiveFormatZip},
      {lha_empty_member(), kArchiveFormatLha},
      {std::string("\x60\xea\x00\x00", 4), kArchiveFormatUnknown},  // an end marker alone has no main header
      {std::string("Rar!\x1a\x07\x01\x00", 8), kArchiveFormatRar},
      {std::string("7z\xbc\xaf\x27\x1c", 6), kArchiveFormatSevenZip},
      {tar, kArchiveFormatTar},
      {"\x1f\x8b", kArchiveFormatTar},
      {"plain text, not an archive", kArchiveFormatUnknown},
  };
  for (const Case& c : cases) {
    int fd = memory_file(c.bytes);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(archive_probe(fd), c.format) << c.bytes.substr(0, 8);
    close(fd);
  }
}

TEST(ArchiveDispatch, ReadSetsTheFormatAndOnlySomeAreRewritten) {
  int in = memory_file(lha_empty_member());
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(in, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  EXPECT_EQ(a.format, kArchiveFormatLha);
  ASSERT_EQ(a.members.size(), 1u);
  std::string data;
  EXPECT_EQ(archive_extract(in, a, a.members[0], 16, &data, &reason), kArchiveOk) << reason;
  int out = memory_file("");
  std::vector<bool> keep = {false};
  EXPECT_EQ(archive_write(in, a, keep, true, out, &reason), kArchiveOk) << reason;
  EXPECT_EQ(archive_verify(in, a, keep, true, out, ArchiveLimits{}, &reason), kArchiveOk) << reason;
  for (ArchiveFormat f : {kArchiveFormatZip, kArchiveFormatLha, kArchiveFormatArj}) EXPECT_TRUE(archive_can_rewrite(f));
  for (ArchiveFormat f : {kArchiveFormatRar, kArchiveFormatSevenZip, kArchiveFormatTar, kArchiveFormatUnknown})
    EXPECT_FALSE(archive_can_rewrite(f));
  a.format = kArchiveFormatTar;
  EXPECT_EQ(archive_write(in, a, keep, true, out, &reason), kArchiveUnsupported);
  EXPECT_EQ(archive_read(in, kArchiveFormatUnknown, ArchiveLimits{}, &a, &reason), kArchiveBadArgument);
  close(in);
  close(out);
}

// A damaged archive of each rewritable format: refused with no members, so
// the caller has nothing to write, and the output stays empty.
TEST(ArchiveDispatch, DamagedArchivesLeaveNothingToWrite) {
  std::string lha = lha_empty_member();
  lha[1] ^= 1;  // the header checksum
  struct Case {
    ArchiveFormat format;
    std::string bytes;
  };
  const Case cases[] = {{kArchiveFormatLha, lha},
                        {kArchiveFormatArj, std::string("\x60\xea\x10\x00", 4) + std::string(20, 'x')},
                        {kArchiveFormatZip, std::string("PK\x03\x04", 4) + std::string(40, '\0')}};
  for (const Case& c : cases) {
    int in = memory_file(c.bytes), out = memory_file("");
    Archive a;
    std::string reason;
    EXPECT_EQ(archive_read(in, c.format, ArchiveLimits{}, &a, &reason), kArchiveDamaged) << reason;
    EXPECT_TRUE(a.members.empty());
    EXPECT_EQ(lseek(out, 0, SEEK_END), 0);
    close(in);
    close(out);
  }
}

}  // namespace
