/*
 * Tests file fingerprints and the loading of the ads database against real files in a scratch
 * directory. The load helpers write or name a database, run load_scan_database under output
 * capture and keep the result in loaded, where the lookups then read it. Faked sleeps show which
 * failures pause, and build-dependent limits are chosen by the size of Int.
 */
#include "target/load.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bytes.h"
#include "capture.h"
#include "core/exit_codes.h"
#include "target/database_test_support.h"

namespace {

std::string random_bytes(std::mt19937& random, size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xFF);
  return data;
}

class FileCrcTest : public DatabaseFixture {};

TEST_F(FileCrcTest, ReadsTheWholeFileInBufferSizedChunks) {
  std::mt19937 random(3);
  // Covers the empty file, a single byte, a length of 8192, one byte more so that a short
  // remainder is left, and a longer file. The generator has a fixed seed, so each run tests the
  // same bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{8193}, size_t{20000}}) {
    std::string data = random_bytes(random, size);
    put_file(path("AD.TXT"), data);
    EXPECT_EQ(file_crc32(path("AD.TXT").c_str()), crc32_of(data)) << size;
  }
}

TEST_F(FileCrcTest, AFileThatCannotBeOpenedGivesZeroAndNoFingerprint) {
  EXPECT_EQ(file_crc32(path("MISSING.TXT").c_str()), 0u);
  put_file(path("HELD.TXT"), "some content of an ad file");
  // The holder denies nothing itself, but compute_file_crc32 asks to deny reading and writing to
  // others, which cannot be granted while this handle is open.
  int holder = open_handle(path("HELD.TXT").c_str(), kReadOnly, kDenyNone);
  ASSERT_GE(holder, 0);
  // An arbitrary start value that shows a failed call leaves the output alone.
  uint32_t crc = 12345;
  EXPECT_FALSE(compute_file_crc32(path("HELD.TXT").c_str(), &crc));
  EXPECT_EQ(crc, 12345u);
  EXPECT_EQ(file_crc32(path("HELD.TXT").c_str()), 0u);
  close_handle(holder);
  EXPECT_TRUE(compute_file_crc32(path("HELD.TXT").c_str(), &crc));
  EXPECT_EQ(crc, crc32_of("some content of an ad file"));
}

class ScanLoadTest : public DatabaseFixture {
 protected:
  AdDatabase loaded{};  // what the scan loaded
  struct Load {
    int code;
    std::string out;
  };
  // Writes the bytes as the database file first, then loads it by path.
  Load load(const std::string& bytes) {
    put_file(path("ADS.DB"), bytes);
    return load_path(path("ADS.DB"));
  }
  Load load_path(const std::string& db_path) {
    start_capture();
    int code = load_scan_database(db_path.c_str(), &loaded);
    return Load{code, end_capture()};
  }
};

TEST_F(ScanLoadTest, OpenFailureIsAConsoleLineWithoutPause) {
  for (const std::string& name : {std::string(""), path("MISSING.DB")}) {
    Load result = load_path(name);
    EXPECT_EQ(result.code, kDatabaseOpenFailed);
    EXPECT_EQ(result.out, "ERROR: Can't open BBS ads database file\r\n");
  }
  // The open failure goes through console_line, which does not pause, unlike the failures reported
  // through report_line.
  EXPECT_TRUE(fake_sleeps().empty());
}

TEST_F(ScanLoadTest, FormatAndMemoryFailuresAreReported) {
  struct Case {
    std::string bytes;
    int code;
    const char* out;
  };
  const char* format = "ERROR: Invalid BBS ads database file format\r\n";
  const char* memory = "ERROR: Insufficient memory (BBS ads database)\r\n";
  // The first three fail on the header: wrong case in the magic, too few bytes for the magic, and
  // a right magic with the count cut short. The last two have counts that read as int16_t are -1
  // and -32768; they pass the header check and end as out of memory.
  const Case cases[] = {
      {"ad02" + std::string("\x01\x00", 2) + record_bytes(1, 20), kDatabaseFormatInvalid, format},
      {"AD0", kDatabaseFormatInvalid, format},
      {"AD02\x01", kDatabaseFormatInvalid, format},
      {database_bytes(0xFFFF, record_bytes(1, 20)), kOutOfMemory, memory},
      {database_bytes(0x8000, ""), kOutOfMemory, memory},
  };
  for (const Case& c : cases) {
    // Clears the sleeps of the previous case, so that exactly one pause of three seconds can be
    // expected.
    fake_clock_reset();
    Load result = load(c.bytes);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(fake_sleeps(), std::vector<int>{3});
    close_all_streams();
  }
}

TEST_F(ScanLoadTest, EmptyDatabaseMatchesNothing) {
  Load result = load(database_bytes(0, ""));
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(loaded.count, 0);
  // With a count of 0 no array is taken and records stays null, so the lookup must rest on the
  // count.
  EXPECT_FALSE(database_has(loaded, 0, 0));
}

TEST_F(ScanLoadTest, OnlyTheRecordsTheFileHoldsTakePart) {
  // The count says 5; two records and a piece of a third are there.
  Load result = load(database_bytes(5, record_bytes(0x90000000, 100) + record_bytes(7, 30) + "\x01\x02"));
  ASSERT_EQ(result.code, 0);
  // Two records of six bytes and two stray bytes make 14, and 14 / 6 gives 2.
  EXPECT_EQ(loaded.count, 2);
  // The file holds the larger CRC first, so a lookup may not depend on the order of the records in
  // the file.
  EXPECT_TRUE(database_has(loaded, 7, 30));
  EXPECT_TRUE(database_has(loaded, 0x90000000, 100));
  // The CRC is present but with size 30: both values have to match.
  EXPECT_FALSE(database_has(loaded, 7, 31));
  EXPECT_FALSE(database_has(loaded, 0, 0));
}

TEST_F(ScanLoadTest, TheDosDataAreaLimitsTheArray) {
  // 8000 records take 48,000 bytes: within one 16-bit block, but more than
  // the DOS heap holds beside the disk buffer. 11,000 records need more
  // than 65,535 bytes.
  const bool small = sizeof(Int) == 2;
  for (uint16_t count : {uint16_t{8000}, uint16_t{11000}}) {
    // Starts each count with an unused data area, so memory taken by earlier loads does not affect
    // the result.
    fresh_data_area();
    std::string records;
    // CRCs run downwards from count to 1, so the two lookups below ask for the last and the first
    // record of the file.
    for (uint32_t i = 0; i < count; ++i) records += record_bytes(count - i, 20);
    Load result = load(database_bytes(count, records));
    EXPECT_EQ(result.code, small ? kOutOfMemory : 0) << count;
    if (small) {
      EXPECT_EQ(result.out, "ERROR: Insufficient memory (BBS ads database)\r\n");
    } else {
      EXPECT_EQ(loaded.count, count);
      EXPECT_TRUE(database_has(loaded, 1, 20));
      EXPECT_TRUE(database_has(loaded, count, 20));
    }
    close_all_streams();
  }
}

}  // namespace
