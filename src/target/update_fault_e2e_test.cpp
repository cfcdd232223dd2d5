// Adding and merging under faults: the real program killed at random moments,
// a full disk, and several runs on one master at once. The master must
// always be the old file or the complete new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "hostfs/temp_file.h"

namespace {

namespace fs = std::filesystem;

using Record = std::pair<uint32_t, uint16_t>;  // crc, size

std::string database_bytes(const std::vector<Record>& records) {
  std::string bytes = "AD02";
  bytes += static_cast<char>(records.size() & 0xFF);
  bytes += static_cast<char>((records.size() >> 8) & 0xFF);
  for (const Record& r : records) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((r.first >> (8 * i)) & 0xFF);
    bytes += static_cast<char>(r.second & 0xFF);
    bytes += static_cast<char>(r.second >> 8);
  }
  return bytes;
}

// The records of a database file (none when it is no database).
std::set<Record> records_of(const std::string& bytes) {
  std::set<Record> out;
  if (bytes.size() < 6 || bytes.compare(0, 4, "AD02") != 0) return out;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  for (size_t at = 6; at + 6 <= bytes.size(); at += 6) {
    uint32_t crc = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
    out.insert({crc, static_cast<uint16_t>(byte(at + 4) | byte(at + 5) << 8)});
  }
  return out;
}

// count distinct sorted records; the crc is even for the stream of seed 1,
// odd for seed 2, so two streams never share a record.
std::vector<Record> distinct_records(int count, unsigned seed) {
  std::mt19937 random(seed);
  std::set<Record> set;
  while (static_cast<int>(set.size()) < count) {
    uint32_t crc = (random() & ~1u) | (seed == 2 ? 1u : 0u);
    set.insert({crc, static_cast<uint16_t>(20 + random() % 60000)});
  }
  return {set.begin(), set.end()};
}

// Content of a given size that differs with the seed.
std::string ad_content(size_t size, unsigned seed) {
  std::mt19937 random(seed * 7919u + 3);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}


// The names in dir that are not in keep.
std::vector<std::string> extra_names(const std::string& dir, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (keep.count(name) == 0) out.push_back(name);
  }
  return out;
}

// A small file system of its own (tmpfs), so that a write can meet a full
// disk; not mounted when the host does not allow it.
struct SmallDisk {
  explicit SmallDisk(const std::string& at, const char* size) : path(at) {
    make_dir(path);
    std::string options = std::string("size=") + size;
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

TEST(UpdateFaultE2e, AKillAtAnyMomentLeavesTheOldMasterOrTheWholeNewOne) {
  ScratchDir dir;
  put_file(dir / "P.CFG", "ADS_DB ADS.DB\n");
  // Adding: 32,766 records and one new fingerprint make 32,767.
  const std::vector<Record> for_add = distinct_records(32766, 1);
  const std::string ad = ad_content(100, 5);
  put_file(dir / "AD.TXT", ad);
  std::vector<Record> added = for_add;
  added.push_back({crc32_of(ad), 100});
  std::sort(added.begin(), added.end());
  // Merging: 16,384 records and 16,383 others make 32,767.
  const std::vector<Record> for_merge = distinct_records(16384, 1);
  const std::vector<Record> second = distinct_records(16383, 2);
  std::vector<Record> merged = for_merge;
  merged.insert(merged.end(), second.begin(), second.end());
  std::sort(merged.begin(), merged.end());
  ASSERT_EQ(merged.size(), 32767u);
  ASSERT_EQ(std::set<Record>(added.begin(), added.end()).size(), 32767u);
  put_file(dir / "SECOND.DB", database_bytes(second));

  struct Mode {
    std::string option, old_master, new_master;
  };
  const Mode modes[] = {{"-FAD.TXT", database_bytes(for_add), database_bytes(added)},
                        {"-MSECOND.DB", database_bytes(for_merge), database_bytes(merged)}};
  // The kill comes at a random moment from the start up to a little past
  // the time a whole run takes here (about 20 ms), so every phase is hit.
  const auto start = std::chrono::steady_clock::now();
  put_file(dir / "ADS.DB", modes[0].old_master);
  ASSERT_EQ(wait_for(spawn_quiet(os2_build().binary, {"-CP.CFG", modes[0].option}, dir.path)), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const long window = std::max(2000L, static_cast<long>(whole.count() * 5 / 4));
  std::mt19937 random(20240611);
  int old_kept = 0;
  int new_written = 0;
  const int kRuns = 300;
  for (int run = 0; run < kRuns; ++run) {
    const Mode& mode = modes[run % 2];
    put_file(dir / "ADS.DB", mode.old_master);
    pid_t pid = spawn_quiet(os2_build().binary, {"-CP.CFG", mode.option}, dir.path);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(random()) % window));
    kill(pid, SIGKILL);
    const int code = wait_for(pid);
    const std::string master = get_file(dir / "ADS.DB");
    const bool is_old = master == mode.old_master;
    const bool is_new = master == mode.new_master;
    ASSERT_TRUE(is_old || is_new) << "run " << run << " " << mode.option << ": master of "
                                  << master.size() << " bytes is neither file";
    // A run that finished has put the new master in place.
    EXPECT_TRUE(code != 0 || is_new) << "run " << run;
    is_old ? ++old_kept : ++new_written;
  }
  EXPECT_EQ(get_file(dir / "SECOND.DB"), database_bytes(second));
  // Killed runs may leave their unfinished new file, hidden; the program
  // never lists it as a normal file.
  const std::vector<std::string> left = extra_names(dir.path, {"P.CFG", "ADS.DB", "AD.TXT", "SECOND.DB"});
  for (const std::string& name : left) EXPECT_EQ(name.rfind(".purgex-", 0), 0u) << name;
  RunResult scan = run_program_in(os2_build().binary, {"-CP.CFG"}, dir.path);
  EXPECT_NE(scan.out.find("Total files checked:  4  BBS ads found:  0"), std::string::npos) << scan.out;
  // The next update removes every one of them.
  put_file(dir / "ADS.DB", modes[0].old_master);
  ASSERT_EQ(wait_for(spawn_quiet(os2_build().binary, {"-CP.CFG", "-FAD.TXT"}, dir.path)), 0);
  EXPECT_EQ(extra_names(dir.path, {"P.CFG", "ADS.DB", "AD.TXT", "SECOND.DB"}), std::vector<std::string>{});
  std::printf("[ kills ] %d runs, kills within %ld us: %d left the old master, %d the new one; "
              "%zu hidden temporary files left\n", kRuns, window, old_kept, new_written, left.size());
}

// Temporary files beside the master that no process holds are removed by
// the next update, whatever they hold; one that a live process holds, and
// anything that only looks like one, stays.
TEST(UpdateFaultE2e, AnUpdateRemovesTheTemporaryFilesThatNoLiveProcessHolds) {
  for (const Build& build : all_builds())
    for (const char* option : {"-FAD.TXT", "-MSECOND.DB"}) {
      ScratchDir dir;
      ScratchDir elsewhere;
      put_file(dir / "P.CFG", "ADS_DB ADS.DB\n");
      put_file(dir / "AD.TXT", ad_content(100, 9));
      put_file(dir / "SECOND.DB", database_bytes(distinct_records(3, 2)));
      put_file(dir / "ADS.DB", database_bytes(distinct_records(5, 1)));
      put_file(dir / ".purgex-a1B2c3", std::string(196608, 'x'));
      put_file(dir / ".purgex-000000", "");
      put_file(elsewhere / "OTHER", "not ours");
      fs::create_symlink(elsewhere / "OTHER", dir / ".purgex-link00");
      put_file(dir / ".purgex-not-one", "kept");
      std::string live;
      const int held = create_locked_temp(dir.path, 0600, &live);
      ASSERT_GE(held, 0);
      ASSERT_EQ(wait_for(spawn_quiet(build.binary, {"-CP.CFG", option}, dir.path)), 0) << build.name;
      std::vector<std::string> left = extra_names(dir.path, {"P.CFG", "ADS.DB", "AD.TXT", "SECOND.DB"});
      std::sort(left.begin(), left.end());
      std::vector<std::string> expected = {".purgex-link00", ".purgex-not-one", fs::path(live).filename().string()};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected) << build.name << " " << option;
      EXPECT_EQ(get_file(elsewhere / "OTHER"), "not ours");
      close(held);
    }
}

TEST(UpdateFaultE2e, AFullDiskKeepsTheMasterWholeAndSaysSo) {
  ScratchDir dir;
  SmallDisk disk(dir / "DISK", "64k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  // 8,000 records: the master fits the disk, a second copy beside it does not.
  const std::string master = database_bytes(distinct_records(8000, 1));
  const std::string ad = ad_content(60, 9);
  put_file(dir / "AD.TXT", ad);
  put_file(dir / "P.CFG", "ADS_DB DISK\\ADS.DB\n");
  put_file(dir / "DISK/ADS.DB", master);
  RunResult run = run_program_in(os2_build().binary, {"-CP.CFG", "-FAD.TXT"}, dir.path);
  EXPECT_EQ(run.status, 114);
  EXPECT_NE(run.out.find("ERROR: Can't write BBS ads database file"), std::string::npos) << run.out;
  EXPECT_EQ(get_file(dir / "DISK/ADS.DB"), master);
  EXPECT_TRUE(extra_names(disk.path, {"ADS.DB"}).empty());

  // A merge on the same full disk: the same.
  put_file(dir / "SECOND.DB", database_bytes(distinct_records(100, 2)));
  run = run_program_in(os2_build().binary, {"-CP.CFG", "-MSECOND.DB"}, dir.path);
  EXPECT_EQ(run.status, 114);
  EXPECT_EQ(get_file(dir / "DISK/ADS.DB"), master);
  EXPECT_TRUE(extra_names(disk.path, {"ADS.DB"}).empty());

  // The session log on a full disk: the master (elsewhere) is rewritten
  // whole, and the run ends reporting the log it could not write.
  for (const Build& build : all_builds()) {
    fs::remove(disk.path + "/ADS.DB");
    put_file(disk.path + "/FILLER", std::string(64 * 1024, 'f'));  // as much as fits
    put_file(dir / "P.CFG", "ADS_DB ADS.DB\nLOG_FILE DISK\\PURGEX.LOG\n");
    fs::remove(dir / "ADS.DB");
    run = run_program_in(build.binary, {"-CP.CFG", "-FAD.TXT"}, dir.path);
    EXPECT_EQ(run.status, 100) << build.name << run.out;
    EXPECT_NE(run.out.find("ERROR: Can't close all open files"), std::string::npos) << run.out;
    EXPECT_EQ(records_of(get_file(dir / "ADS.DB")), (std::set<Record>{{crc32_of(ad), 60}}));
    fs::remove(disk.path + "/FILLER");
    fs::remove(disk.path + "/PURGEX.LOG");
  }
}

TEST(UpdateFaultE2e, AddsAtTheSameTimeLoseNoRecord) {
  // Eight adds of different ad files at once, ten times over: each run
  // either records its ad or is refused with 114; none is lost.
  ScratchDir dir;
  put_file(dir / "P.CFG", "ADS_DB ADS.DB\n");
  const std::vector<Record> base = distinct_records(2000, 1);
  put_file(dir / "ADS.DB", database_bytes(base));
  std::set<Record> expected(base.begin(), base.end());
  const int kRounds = 10;
  const int kAdders = 8;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> pids;
    std::vector<Record> records;
    for (int i = 0; i < kAdders; ++i) {
      const std::string name = "AD" + std::to_string(i) + ".TXT";
      const std::string content = ad_content(30 + static_cast<size_t>(i), static_cast<unsigned>(round * 100 + i));
      put_file(dir / name, content);
      records.push_back({crc32_of(content), static_cast<uint16_t>(content.size())});
    }
    for (int i = 0; i < kAdders; ++i)
      pids.push_back(spawn_quiet(os2_build().binary, {"-CP.CFG", "-FAD" + std::to_string(i) + ".TXT"}, dir.path));
    for (int i = 0; i < kAdders; ++i) {
      const int code = wait_for(pids[static_cast<size_t>(i)]);
      ASSERT_TRUE(code == 0 || code == 114) << code;
      if (code == 0) expected.insert(records[static_cast<size_t>(i)]);
      if (code == 114) ++refused;
    }
    const std::set<Record> now = records_of(get_file(dir / "ADS.DB"));
    ASSERT_TRUE(now == expected) << "round " << round << ": " << now.size() << " records, "
                                 << expected.size() << " expected";
  }
  std::printf("[ concurrent adds ] %d runs, %d refused with 114, none lost\n", kRounds * kAdders, refused);
}

TEST(UpdateFaultE2e, AScanAndAnAddOnOneMasterAtOnceBothEndDefined) {
  ScratchDir dir;
  make_dir(dir / "UP");
  const std::string ad = ad_content(300, 1);
  const std::string other = ad_content(300, 2);
  const std::vector<Record> base = {{crc32_of(ad), 300}};
  put_file(dir / "P.CFG", "ADS_DB ADS.DB\nNO_AD_ERRLEV 3\nAD_ERRLEV 5\n");
  put_file(dir / "ADS.DB", database_bytes(base));
  std::set<Record> expected(base.begin(), base.end());
  int scans_refused = 0;
  int adds_refused = 0;
  for (int round = 0; round < 30; ++round) {
    put_file(dir / "UP/AD.TXT", ad);
    put_file(dir / "UP/OTHER.TXT", other);
    const std::string content = ad_content(40, static_cast<unsigned>(round + 10));
    put_file(dir / "NEW.TXT", content);
    pid_t add = spawn_quiet(os2_build().binary, {"-CP.CFG", "-FNEW.TXT"}, dir.path);
    pid_t scan = spawn_quiet(all_builds()[static_cast<size_t>(round % 2)].binary, {"-CP.CFG", "-PUP\\"}, dir.path);
    const int add_code = wait_for(add);
    const int scan_code = wait_for(scan);
    ASSERT_TRUE(add_code == 0 || add_code == 114) << add_code;
    ASSERT_TRUE(scan_code == 5 || scan_code == 114) << scan_code;
    if (add_code == 0) expected.insert({crc32_of(content), 40});
    adds_refused += add_code == 114;
    scans_refused += scan_code == 114;
    EXPECT_EQ(records_of(get_file(dir / "ADS.DB")), expected);
    EXPECT_EQ(get_file(dir / "UP/OTHER.TXT"), other);
    EXPECT_EQ(file_exists(dir / "UP/AD.TXT"), scan_code == 114);
  }
  std::printf("[ scan + add ] 30 rounds: %d scans and %d adds refused with 114\n", scans_refused, adds_refused);
}

}  // namespace
