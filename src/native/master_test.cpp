// Reading a database file: what was read, a file that is no database, and
// a failure with its errno, kept apart.
#include "native/master.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database_bytes.h"
#include "scratch.h"

namespace {

// Each case gets a fresh directory, so what one leaves on disk can't affect the next. The status,
// the errno, the missing test, the failure text and the descriptor are checked together, because
// callers may look at only one of them and they must tell the same story.
TEST(Master, AReadTellsADatabaseFromAFileThatIsNoneAndFromAFailure) {
  enum Entry { kNoEntry, kDirectory, kFile };
  struct Case {
    const char* name;
    Entry entry;
    std::string bytes;  // kFile's
    DatabaseStatus status;
    int error;
    std::string failure;
  };
  // The first two cases both fail with an errno, while the next two open and read well enough but
  // hold no header, so their errno stays 0. The last has two bytes that make no whole record, and
  // it still counts as a read.
  const Case cases[] = {
      {"missing", kNoEntry, "", DatabaseStatus::kFailed, ENOENT, std::strerror(ENOENT)},
      {"directory", kDirectory, "", DatabaseStatus::kFailed, EISDIR, std::strerror(EISDIR)},
      {"no magic", kFile, "XXXXXXXX", DatabaseStatus::kNotDatabase, 0, "not an ads database (no AD02 header)"},
      {"shorter than a header", kFile, "AD02\x01", DatabaseStatus::kNotDatabase, 0,
       "not an ads database (no AD02 header)"},
      {"two records and two bytes", kFile, database_of_records({{0x11111111, 30}, {0x22222222, 40}}) + "xy",
       DatabaseStatus::kRead, 0, ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir / "ads.db";
    if (c.entry == kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    if (c.entry == kFile) put_file(path, c.bytes);
    DatabaseFile file;
    // Starts below any valid descriptor, so the check for a held file below can tell a descriptor
    // that was handed over from none.
    int held = -1;
    const DatabaseRead read = read_database(path, kShareDenyWrite, &file, &held);
    EXPECT_EQ(read.status, c.status) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
    // Only ENOENT counts as missing. The directory case fails as well, but with EISDIR, and must
    // not pass for a database that does not exist yet.
    EXPECT_EQ(database_missing(read), c.error == ENOENT) << c.name;
    EXPECT_EQ(read_failure(read), c.failure) << c.name;
    // Only a file read stays held.
    EXPECT_EQ(held >= 0, c.status == DatabaseStatus::kRead) << c.name;
    // The descriptor belongs to the caller once it is handed over, so it is closed here in each
    // pass.
    if (held >= 0) close(held);
  }
}

// The larger CRC stands first in the file, so a reader that sorted its records would fail here.
// The header's count of 7 disagrees with the two records on purpose: count_field must give the
// header's value and records what the bytes hold.
TEST(Master, TheRecordsAreReadInFileOrderWithTheCountAndTheBytesLeftOver) {
  ScratchDir dir;
  put_file(dir / "ads.db", database_bytes(7, record_bytes(0x22222222, 40) + record_bytes(0x11111111, 30) + "xy"));
  DatabaseFile file;
  ASSERT_EQ(read_database(dir / "ads.db", kShareDenyWrite, &file, nullptr).status, DatabaseStatus::kRead);
  EXPECT_EQ(file.count_field, 7);
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[0].crc, 0x22222222u);
  EXPECT_EQ(file.records[0].size, 40);
  EXPECT_EQ(file.records[1].crc, 0x11111111u);
  EXPECT_EQ(file.extra_bytes, 2u);
}

// n records of CRC-32 i * 3 and size i % 65536, the i-th of them.
AdRecord numbered(size_t i) { return AdRecord{static_cast<uint32_t>(i * 3), static_cast<uint16_t>(i)}; }

// Built from numbered(), which the tests also compare against, so a record's position can be told
// from its content: record 5 has CRC 15 and size 5. A record lost or read twice shows up as a
// mismatch at its index.
std::string numbered_records(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes += record_bytes(numbered(i).crc, numbered(i).size);
  return bytes;
}

// The border lies between 32767 and 32768 records. One record past the limit is still read, as the
// proof that the file goes beyond it, and then reading stops. That is why 40000 records also give
// 32768, and why extra_bytes is 0 there although two bytes end the file.
TEST(Master, AReadStopsAtTheFirstRecordPastWhatADatabaseCanHold) {
  struct Case {
    size_t records;  // in the file, then two bytes
    size_t read;
    bool beyond;
    size_t extra_bytes;
  };
  const Case cases[] = {
      {32767, 32767, false, 2},
      {32768, 32768, true, 0},
      {40000, 32768, true, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "ads.db", database_bytes(5, numbered_records(c.records) + "xy"));
    DatabaseFile file;
    ASSERT_EQ(read_database(dir / "ads.db", kShareDenyWrite, &file, nullptr).status, DatabaseStatus::kRead);
    EXPECT_EQ(file.count_field, 5);
    // Asserted, not just expected: with a wrong count the comparison of records below would only
    // add noise.
    ASSERT_EQ(file.records.size(), c.read) << c.records;
    EXPECT_EQ(beyond_limit(file), c.beyond) << c.records;
    EXPECT_EQ(file.extra_bytes, c.extra_bytes) << c.records;
    for (size_t i = 0; i < file.records.size(); ++i) {
      ASSERT_EQ(file.records[i].crc, numbered(i).crc) << c.records << " at " << i;
      ASSERT_EQ(file.records[i].size, numbered(i).size) << c.records << " at " << i;
    }
  }
}

TEST(Master, ARecordReaderGivesEachRecordOnceInChunksAndThenTheBytesLeft) {
  struct Case {
    size_t records;
    std::string tail;
  };
  // The counts sit around the chunk size: none, one, exactly one full chunk, and two full chunks
  // with 5 more. An exact chunk matters because the end can then be noticed only by a further
  // call.
  const Case cases[] = {
      {0, ""}, {0, "abc"}, {1, ""}, {kChunkRecords, ""}, {kChunkRecords, "abcde"}, {2 * kChunkRecords + 5, "ab"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "ads.db", database_bytes(0, numbered_records(c.records) + c.tail));
    int fd = -1;
    int count_field = -1;
    ASSERT_EQ(open_database(dir / "ads.db", kShareDenyWrite, &fd, &count_field).status, DatabaseStatus::kRead);
    EXPECT_EQ(count_field, 0);
    RecordReader reader{fd, {}, 0};
    std::vector<AdRecord> chunk;
    size_t seen = 0;
    for (;;) {
      ASSERT_EQ(next_records(&reader, &chunk), 0);
      // An empty chunk with result 0 is the end of the records; a nonzero result would be an error
      // and stops the test above.
      if (chunk.empty()) break;
      EXPECT_LE(chunk.size(), kChunkRecords);
      for (const AdRecord& r : chunk) {
        ASSERT_EQ(r.crc, numbered(seen).crc) << c.records << " at " << seen;
        ASSERT_EQ(r.size, numbered(seen).size) << c.records << " at " << seen;
        // Runs on across chunks, so the first record of a chunk is checked against the one after
        // the last of the chunk before.
        ++seen;
      }
    }
    EXPECT_EQ(seen, c.records);
    EXPECT_EQ(reader.held, c.tail.size()) << c.records;
    // The end stays the end.
    ASSERT_EQ(next_records(&reader, &chunk), 0);
    EXPECT_TRUE(chunk.empty());
    close(fd);
  }
}

}  // namespace
