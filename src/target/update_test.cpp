#include "target/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "target/database_test_support.h"
#include "core/exit_codes.h"

namespace {

class UpdateTest : public DatabaseFixture {
 protected:
  struct Run {
    int code;
    std::string out;
  };
  Run update(const std::string& file, bool add) {
    start_capture();
    int code = update_database(path("ADS.DB").c_str(), path(file).c_str(), add);
    return Run{code, end_capture()};
  }
  // The names in the directory, so that a test sees no file left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

bool greater(const AdRecord& a, const AdRecord& b) {
  uint32_t a_crc = a.crc, b_crc = b.crc;
  return a_crc > b_crc || (a_crc == b_crc && a.size > b.size);
}

bool less_record(const AdRecord& a, const AdRecord& b) { return greater(b, a); }

// The file the exchange sort and the leaving out of repeated neighbours
// write, record by record.
std::string exchange_sorted_file(std::vector<AdRecord> records) {
  for (size_t i = 0; i + 1 < records.size(); ++i)
    for (size_t j = i + 1; j < records.size(); ++j)
      if (greater(records[i], records[j])) std::swap(records[i], records[j]);
  std::string body = record_bytes(records[0].crc, records[0].size);
  uint16_t written = 1;
  for (size_t i = 1; i < records.size(); ++i)
    if (records[i].crc != records[i - 1].crc || records[i].size != records[i - 1].size) {
      body += record_bytes(records[i].crc, records[i].size);
      ++written;
    }
  return database_bytes(written, body);
}

TEST_F(UpdateTest, MergeWritesWhatTheExchangeSortWrites) {
  std::mt19937 random(5);
  for (int round = 0; round < 48; ++round) {
    std::vector<AdRecord> all;
    std::string files[2];
    // Every other group of rounds merges a second file of a few records,
    // as after adding to a sorted master, which are put in place one by one.
    size_t counts[2] = {random() % 200, 1 + random() % (round / 4 % 2 == 0 ? 200 : 8)};
    for (int f = 0; f < 2; ++f) {
      std::vector<AdRecord> part;
      for (size_t i = 0; i < counts[f]; ++i) {
        // Few distinct values: duplicates within and across the files, and
        // crcs with the top bit set, which a signed comparison would misplace.
        part.push_back(AdRecord{static_cast<uint32_t>(random() % 40) * 0x0C000001u,
                                static_cast<uint16_t>(random() % 3 * 0x7FFF)});
      }
      // Unsorted files, a sorted master with an unsorted second, both sorted
      // (as written databases are), and the master's sorted run going on
      // into the second file.
      const int layout = round % 4;
      if ((layout >= 1 && f == 0) || layout >= 2) std::sort(part.begin(), part.end(), less_record);
      if (layout == 3 && f == 1 && !part.empty() && !all.empty()) part.front() = all.back();
      for (const AdRecord& r : part) {
        all.push_back(r);
        files[f] += record_bytes(r.crc, r.size);
      }
    }
    put_file(path("ADS.DB"), database_bytes(static_cast<uint16_t>(counts[0]), files[0]));
    put_file(path("NEW.DB"), database_bytes(static_cast<uint16_t>(counts[1]), files[1]));
    fresh_data_area();
    Run run = update("NEW.DB", false);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "   Merging '" + path("NEW.DB") + "' into '" + path("ADS.DB") +
                           "'...\r\n"
                           "      Reading original BBS ads database into memory...\r\n"
                           "      Sorting new BBS ads database file...\r\n"
                           "      Writing new BBS ads database to disk...\r\n");
    ASSERT_EQ(get_file(path("ADS.DB")), exchange_sorted_file(all)) << "round " << round;
  }
}

// A full disk: the new file cannot be written, the master stays as it was
// and nothing is left beside it.
TEST_F(UpdateTest, AFailedWriteLeavesTheMasterAsItWas) {
  const std::string master = database_bytes(2, record_bytes(5, 100) + record_bytes(9, 200));
  struct Case {
    bool add;
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {true, "AD.TXT", "an ad file of more than twenty bytes"},
      {false, "NEW.DB", database_bytes(1, record_bytes(7, 50))},
  };
  for (const Case& c : cases) {
    put_file(path("ADS.DB"), master);
    put_file(path(c.file), c.bytes);
    fresh_data_area();
    fail_writes_after(1);
    Run run = update(c.file, c.add);
    fail_writes_after(0);
    EXPECT_EQ(run.code, kDatabaseOpenFailed);
    const std::string tail = "      Writing new BBS ads database to disk...\r\n"
                             "\r\n      ERROR: Can't write BBS ads database file\r\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    EXPECT_EQ(get_file(path("ADS.DB")), master);
    std::vector<std::string> expected = {"ADS.DB", c.file};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    std::filesystem::remove(path(c.file));
  }
}

// Another process holding a file open denies this run any access to it.
TEST_F(UpdateTest, AHeldFileIsNeverTakenForAMissingOrEmptyOne) {
  const std::string master = database_bytes(1, record_bytes(5, 100));
  const std::string ad = "an ad file of more than twenty bytes";
  struct Case {
    const char* held;
    bool add;
    const char* file;
    int code;
    const char* tail;
  };
  const Case cases[] = {
      {"ADS.DB", true, "AD.TXT", kDatabaseOpenFailed,
       "bytes\r\n      Sorting new BBS ads database file...\r\n      Writing new BBS ads database to disk...\r\n"
       "\r\n      ERROR: Can't open/create BBS ads database file\r\n"},
      {"AD.TXT", true, "AD.TXT", kCommandLineFileFailed, "size...\r\n\r\n      ERROR: Can't read BBS ad file '"},
      {"NEW.DB", false, "NEW.DB", kDatabaseOpenFailed, "      ERROR: Can't open BBS ads database file(s)\r\n"},
      {"ADS.DB", false, "NEW.DB", kDatabaseOpenFailed, "      ERROR: Can't open BBS ads database file(s)\r\n"},
  };
  for (const Case& c : cases) {
    put_file(path("ADS.DB"), master);
    put_file(path("AD.TXT"), ad);
    put_file(path("NEW.DB"), database_bytes(1, record_bytes(7, 50)));
    fresh_data_area();
    Stream* holder = open_stream(path(c.held).c_str(), "rb", kDenyNone);
    ASSERT_NE(holder, nullptr);
    Run run = update(c.file, c.add);
    close_all_streams();
    EXPECT_EQ(run.code, c.code) << c.held;
    EXPECT_NE(run.out.find(c.tail), std::string::npos) << run.out;
    EXPECT_EQ(get_file(path("ADS.DB")), master);
  }
}

TEST_F(UpdateTest, AFullMasterLeavesNoRoomForAnotherRecord) {
  std::string records;
  for (uint32_t i = 0; i < kMaxRecords; ++i) records += record_bytes(i, 20);
  const std::string master = database_bytes(kMaxRecords, records);
  put_file(path("ADS.DB"), master);
  put_file(path("AD.TXT"), "an ad file of more than twenty bytes");
  Run run = update("AD.TXT", true);
  EXPECT_EQ(run.code, kOutOfMemory);
  // The DOS data area cannot hold such a master at all.
  const std::string tail = sizeof(Int) == 2
                               ? "      Reading original BBS ads database into memory...\r\n"
                                 "\r\n      ERROR: Insufficient memory (sort buffer)\r\n"
                               : "      Writing new BBS ads database to disk...\r\n"
                                 "\r\n      ERROR: New BBS ads database would hold more than 32767 records\r\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_EQ(get_file(path("ADS.DB")), master);
}

}  // namespace
