// Reading a database file: what was read, a file that is no database, and
// a failure with its errno, kept apart.
#include "native/master.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "database_bytes.h"
#include "scratch.h"

namespace {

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
    int held = -1;
    const DatabaseRead read = read_database(path, kShareDenyWrite, &file, &held);
    EXPECT_EQ(read.status, c.status) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
    EXPECT_EQ(database_missing(read), c.error == ENOENT) << c.name;
    EXPECT_EQ(read_failure(read), c.failure) << c.name;
    // Only a file read stays held.
    EXPECT_EQ(held >= 0, c.status == DatabaseStatus::kRead) << c.name;
    if (held >= 0) close(held);
  }
}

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

}  // namespace
