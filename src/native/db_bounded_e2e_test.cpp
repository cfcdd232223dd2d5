// purgex db merge and db check on files far larger than any database:
// what they say, and that their memory does not grow with the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

// 50 MiB of records, less the bytes that make no whole record, and then a
// few bytes that make none.
constexpr size_t kBigRecords = 50u * 1024 * 1024 / 6;
const std::string kTail = "xyz";

// More resident memory than a run on a tiny master needs, in KiB: far less
// than one copy of the file.
constexpr long kGrowthLimitKiB = 16 * 1024;

// A run with its peak resident memory (KiB) from the kernel's account. The
// account also covers the test process's pages before the exec, so runs
// are only compared with each other.
struct Measured {
  RunResult run;
  long peak_kib = 0;
};

Measured run_measured(const ScratchDir& dir, const std::vector<std::string>& args) {
  const std::string out_path = dir / ".out";
  const std::string err_path = dir / ".err";
  std::vector<std::string> texts = {native_binary(), "db", "-c", "p.cfg"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.path.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  Measured m;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.run.out = get_file(out_path);
  m.run.err = get_file(err_path);
  m.peak_kib = usage.ru_maxrss;
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return m;
}

// Writes the file a piece at a time, so that the test itself never holds it.
void put_big_file(const std::string& path, bool records) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string piece;
  if (records) piece = database_bytes(0, "");
  uint32_t junk = 12345;
  for (size_t i = 0; i < kBigRecords; ++i) {
    if (records) {
      // Sorted by CRC-32, with a copy of the record before at a few places
      // and, last, one out of order.
      const size_t number = i + 1;
      uint32_t crc = static_cast<uint32_t>(i);
      if (number == 2 || number == 8193 || number == 65537 || number == 4000000) crc = static_cast<uint32_t>(i - 1);
      if (number == kBigRecords) crc = 0;
      piece += record_bytes(crc, 100);
    } else {
      for (int b = 0; b < 6; ++b) {
        junk = junk * 1103515245u + 12345u;
        piece += static_cast<char>(junk >> 24);
      }
    }
    if (piece.size() >= (1u << 20) || i + 1 == kBigRecords) {
      if (i + 1 == kBigRecords) piece += kTail;
      ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      piece.clear();
    }
  }
  close(fd);
}

TEST(NativeDbBounded, MergeAndCheckOfAFiftyMegabyteFileSayWhatTheySaidInLittleMemory) {
  struct Case {
    const char* what;
    bool records;  // AD02, a count of 0 and records; else bytes without the magic
    int merge_status;
    std::string merge_err;
    int check_status;
    std::string check_out;
    std::string check_err;
  };
  const std::string bytes_of_records = std::to_string(kBigRecords * 6);
  const Case cases[] = {
      {"junk", false, 2, "purgex: big.db: not merged: not an ads database (no AD02 header)\n", 1, "",
       "purgex: big.db: cannot read the ads database: not an ads database (no AD02 header)\n"},
      {"records", true, 2, "purgex: big.db: not merged: it holds more than 32767 records\n", 1,
       "big.db: the header counts 0 records, the file holds " + std::to_string(kBigRecords) + "\n"
       "big.db: 3 bytes after the last record\n"
       "big.db: record 2 (00000000:100) is a duplicate\n"
       "big.db: record 8193 (00001FFF:100) is a duplicate\n"
       "big.db: record 65537 (0000FFFF:100) is a duplicate\n"
       "big.db: record 4000000 (003D08FE:100) is a duplicate\n"
       "big.db: record " + std::to_string(kBigRecords) + " (00000000:100) is out of order\n"
       "big.db: warning: its " + bytes_of_records +
           " bytes of records no longer fit the 16-bit build's 49152-byte data area\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string master = database_of({std::string(40, 'm')});
    put_file(dir / "ads.db", master);
    put_file(dir / "p.cfg", "ADS_DB ads.db\n");
    const Measured tiny = run_measured(dir, {"check"});
    ASSERT_EQ(tiny.run.out, "ads.db: sound, 1 records\n");
    put_big_file(dir / "big.db", c.records);

    const Measured merge = run_measured(dir, {"merge", "big.db"});
    EXPECT_EQ(merge.run.status, c.merge_status);
    EXPECT_EQ(merge.run.out, "");
    EXPECT_EQ(merge.run.err, c.merge_err);
    EXPECT_EQ(get_file(dir / "ads.db"), master);
    EXPECT_LT(merge.peak_kib - tiny.peak_kib, kGrowthLimitKiB) << merge.peak_kib << " KiB against " << tiny.peak_kib;

    put_file(dir / "p.cfg", "ADS_DB big.db\n");
    const Measured check = run_measured(dir, {"check"});
    EXPECT_EQ(check.run.status, c.check_status);
    EXPECT_EQ(check.run.out, c.check_out);
    EXPECT_EQ(check.run.err, c.check_err);
    EXPECT_LT(check.peak_kib - tiny.peak_kib, kGrowthLimitKiB) << check.peak_kib << " KiB against " << tiny.peak_kib;
  }
}

TEST(NativeDbBounded, MergeTakesWhatADatabaseCanHoldAndRefusesOneRecordMore) {
  struct Case {
    size_t records;  // distinct, sorted, after a count of 0
    std::string tail;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {32767, "ab", 0, "big.db: merged (32767 records)\n", ""},
      {32768, "", 2, "", "purgex: big.db: not merged: it holds more than 32767 records\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    ScratchDir dir;
    put_file(dir / "p.cfg", "ADS_DB ads.db\n");
    put_file(dir / "ads.db", database_bytes(0, ""));
    std::string records;
    for (size_t i = 0; i < c.records; ++i) records += record_bytes(static_cast<uint32_t>(i) * 7, 64);
    put_file(dir / "big.db", database_bytes(0, records) + c.tail);
    const Measured merge = run_measured(dir, {"merge", "big.db"});
    EXPECT_EQ(merge.run.status, c.status);
    EXPECT_EQ(merge.run.out, c.out);
    EXPECT_EQ(merge.run.err, c.err);
    const std::string expected = c.status == 0 ? database_bytes(static_cast<uint16_t>(c.records), records)
                                               : database_bytes(0, "");
    EXPECT_EQ(get_file(dir / "ads.db"), expected);
  }
}

}  // namespace
