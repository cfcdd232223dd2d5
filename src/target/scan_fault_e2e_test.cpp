// The scan under faults: the real program killed at random moments while it
// stores and deletes ads, a full disk under the stored copies, the list file
// and the log, and a file replaced while the scan looks at it. No ad may go
// without its complete stored copy, and no other file may be touched.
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
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "hostfs/temp_file.h"

namespace {

namespace fs = std::filesystem;

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed * 2654435761u + 17);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>('a' + random() % 26);  // never a keyword set's five
  return data;
}

const std::string kKeywords = "alpha beta gamma delta omega";
const std::string kConfig =
    "ADS_DB ADS.DB\nNAME_LIST NAMES.LST\nNO_AD_ERRLEV 3\nAD_ERRLEV 5\nDB_DISP S\n"
    "KEYWORDS alpha,beta,gamma,delta,omega\n";


struct SmallDisk {
  SmallDisk(const std::string& at, const char* size) : path(at) {
    make_dir(path);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

// An upload directory of ads of every kind and other files, and what each
// held before the scan.
struct Upload {
  std::map<std::string, std::string> ads;     // name -> content
  std::map<std::string, std::string> others;  // name -> content
};

Upload make_upload(unsigned seed) {
  Upload u;
  for (int i = 0; i < 3; ++i) u.ads["N" + std::to_string(i) + ".TXT"] = "short ad " + std::to_string(seed % 1000 + i);
  for (int i = 0; i < 3; ++i)
    u.ads["K" + std::to_string(i) + ".TXT"] = kKeywords + random_bytes(1000 + 1500 * static_cast<size_t>(i), seed + 10 + static_cast<unsigned>(i));
  for (int i = 0; i < 4; ++i)
    u.ads["D" + std::to_string(i) + ".BIN"] = random_bytes(20000 + 15000 * static_cast<size_t>(i), seed + 20 + static_cast<unsigned>(i));
  const size_t sizes[] = {5, 19, 20, 300, 5120, 5121, 40000, 65535, 65536, 70000};
  for (size_t i = 0; i < std::size(sizes); ++i)
    u.others["F" + std::to_string(i) + ".DAT"] = random_bytes(sizes[i], seed + 40 + static_cast<unsigned>(i));
  return u;
}

// Writes the upload into dir/UP, its name list and database, and an empty
// storage directory.
void lay_out(const ScratchDir& dir, const Upload& u) {
  fs::remove_all(dir / "UP");
  fs::remove_all(dir / "STORE");
  make_dir(dir / "UP");
  make_dir(dir / "STORE");
  std::string names;
  std::vector<std::string> fingerprints;
  for (const auto& [name, content] : u.ads) {
    put_file(dir / ("UP/" + name), content);
    if (name[0] == 'N') names += name + "\r\n";
    if (name[0] == 'D') fingerprints.push_back(content);
  }
  for (const auto& [name, content] : u.others) put_file(dir / ("UP/" + name), content);
  put_file(dir / "NAMES.LST", names);
  put_file(dir / "ADS.DB", database_of(fingerprints));
}

// What a stored copy may be: the whole of one ad.
struct Storage {
  std::vector<std::string> copies;  // BBS_AD.* contents
  int hidden = 0;                   // unfinished copies under hidden names
};

Storage read_storage(const std::string& store) {
  Storage s;
  for (const auto& e : fs::directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.') {
      ++s.hidden;
      continue;
    }
    EXPECT_EQ(name.rfind("BBS_AD.", 0), 0u) << name;
    s.copies.push_back(get_file(e.path().string()));
  }
  return s;
}

// Checks that nothing was lost: every other file as it was, every ad in
// place or stored whole, and every stored copy the whole of an ad.
void expect_nothing_lost(const ScratchDir& dir, const Upload& u, const Storage& s, const std::string& when) {
  for (const auto& [name, content] : u.others)
    ASSERT_EQ(get_file(dir / ("UP/" + name)), content) << when << ": " << name << " changed";
  for (const auto& [name, content] : u.ads) {
    const bool present = file_exists(dir / ("UP/" + name));
    if (present) {
      ASSERT_EQ(get_file(dir / ("UP/" + name)), content) << when << ": " << name;
    }
    const bool stored = std::find(s.copies.begin(), s.copies.end(), content) != s.copies.end();
    ASSERT_TRUE(present || stored) << when << ": " << name << " deleted without its copy";
  }
  for (const std::string& copy : s.copies) {
    bool whole = false;
    for (const auto& [name, content] : u.ads) whole = whole || copy == content;
    ASSERT_TRUE(whole) << when << ": a stored copy of " << copy.size() << " bytes is no whole ad";
  }
}

TEST(ScanFaultE2e, AKillAtAnyMomentDeletesNoAdBeforeItsCopyIsComplete) {
  ScratchDir dir;
  put_file(dir / "P.CFG", kConfig + "STORAGE_DIR STORE\\\n");
  const Upload u = make_upload(7);
  // The whole run's time here sets the window in which the kill comes.
  lay_out(dir, u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(spawn_quiet(os2_build().binary, {"-CP.CFG", "-PUP\\"}, dir.path)), 5);
  const long whole = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  expect_nothing_lost(dir, u, read_storage(dir / "STORE"), "complete run");
  ASSERT_EQ(read_storage(dir / "STORE").copies.size(), u.ads.size());
  const long window = std::max(2000L, whole * 5 / 4);
  std::mt19937 random(99);
  int hidden = 0;
  int finished = 0;
  int stored = 0;
  const int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    lay_out(dir, u);
    const Build& build = all_builds()[static_cast<size_t>(run % 2)];
    pid_t pid = spawn_quiet(build.binary, {"-CP.CFG", "-PUP\\"}, dir.path);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(random()) % window));
    kill(pid, SIGKILL);
    finished += wait_for(pid) == 5;
    const Storage s = read_storage(dir / "STORE");
    expect_nothing_lost(dir, u, s, "run " + std::to_string(run) + " " + build.name);
    if (HasFatalFailure()) return;
    hidden += s.hidden;
    stored += static_cast<int>(s.copies.size());
  }
  std::printf("[ kills ] %d scans of %zu files, kills within %ld us: %d finished, %d copies stored, "
              "%d unfinished hidden copies left\n",
              kRuns, u.ads.size() + u.others.size(), window, finished, stored, hidden);
}

TEST(ScanFaultE2e, AFullDiskUnderTheCopiesKeepsTheAdThatCouldNotBeStored) {
  ScratchDir dir;
  SmallDisk disk(dir / "STORE", "64k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  for (const Build& build : all_builds()) {
    // Two database ads of 40,000 bytes: the first copy fits, the second not.
    const std::string first = random_bytes(40000, 1);
    const std::string second = random_bytes(40000, 2);
    make_dir(dir / "UP");
    put_file(dir / "UP/A1.BIN", first);
    put_file(dir / "UP/A2.BIN", second);
    put_file(dir / "NAMES.LST", "");
    put_file(dir / "ADS.DB", database_of({first, second}));
    put_file(dir / "P.CFG", kConfig + "STORAGE_DIR STORE\\\n");
    RunResult run = run_program_in(build.binary, {"-CP.CFG", "-PUP\\"}, dir.path);
    EXPECT_EQ(run.status, 5) << build.name;
    EXPECT_NE(run.out.find("A1.BIN stored as BBS_AD.001"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("A2.BIN kept, copy to BBS_AD.002 failed"), std::string::npos) << run.out;
    EXPECT_FALSE(file_exists(dir / "UP/A1.BIN"));
    EXPECT_EQ(get_file(dir / "UP/A2.BIN"), second);
    EXPECT_EQ(get_file(disk.path + "/BBS_AD.001"), first);
    // No partial copy, under its name or a hidden one.
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path), fs::directory_iterator()), 1);
    fs::remove(disk.path + "/BBS_AD.001");
    fs::remove_all(dir / "UP");
  }
}

TEST(ScanFaultE2e, AListFileOrLogOnAFullDiskEndsTheScanWithAnError) {
  ScratchDir dir;
  SmallDisk disk(dir / "DISK", "64k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  put_file(disk.path + "/FILLER", std::string(64 * 1024, 'f'));  // as much as fits
  struct Case {
    const char* extra_config;
    std::vector<std::string> args;
    int code;
    const char* message;
    bool ad_stays;
  };
  const Case cases[] = {
      // The list could not be written: the ads stay, the caller is told.
      {"", {"-PUP\\", "-LDISK\\LIST.TXT"}, 115, "ERROR: Can't write BBS ads list file 'DISK\\LIST.TXT'", true},
      // The log could not be written: the scan did its work, the run says so.
      {"LOG_FILE DISK\\PURGEX.LOG\n", {"-PUP\\"}, 100, "ERROR: Can't close all open files", false},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      // The list case pauses after its error line; one build shows it.
      if (build.dos && c.code == 115) continue;
      const std::string ad = kKeywords + random_bytes(100, 3);
      const std::string other = random_bytes(100, 4);
      make_dir(dir / "UP");
      put_file(dir / "UP/AD.TXT", ad);
      put_file(dir / "UP/OTHER.TXT", other);
      put_file(dir / "NAMES.LST", "");
      put_file(dir / "ADS.DB", database_of({}));
      put_file(dir / "P.CFG", kConfig + c.extra_config);
      RunResult run = run_program_in(build.binary, [&] {
        std::vector<std::string> args = {"-CP.CFG"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        return args;
      }(), dir.path);
      EXPECT_EQ(run.status, c.code) << build.name << run.out;
      EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
      EXPECT_EQ(file_exists(dir / "UP/AD.TXT"), c.ad_stays);
      EXPECT_EQ(get_file(dir / "UP/OTHER.TXT"), other);
      fs::remove_all(dir / "UP");
      fs::remove(disk.path + "/LIST.TXT");
      fs::remove(disk.path + "/PURGEX.LOG");
    }
  }
}

TEST(ScanFaultE2e, AFileReplacedWhileTheScanLooksAtItIsNeverTheOneDeleted) {
  // The ad is a database match of 65,535 bytes that is stored before it is
  // deleted; at a random moment another process puts a different file in
  // its place. The scan may delete the ad it examined, never the newcomer,
  // and may store only the ad.
  ScratchDir dir;
  const std::string ad = random_bytes(65535, 1);
  const std::string newcomer = random_bytes(65535, 2);
  put_file(dir / "NAMES.LST", "");
  put_file(dir / "ADS.DB", database_of({ad}));
  put_file(dir / "P.CFG", kConfig + "STORAGE_DIR STORE\\\n");
  make_dir(dir / "UP");
  make_dir(dir / "STORE");
  const auto start = std::chrono::steady_clock::now();
  put_file(dir / "UP/AD.BIN", ad);
  ASSERT_EQ(wait_for(spawn_quiet(os2_build().binary, {"-CP.CFG", "-PUP\\"}, dir.path)), 5);
  const long whole = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  std::mt19937 random(5);
  int kept = 0;
  for (int run = 0; run < 100; ++run) {
    fs::remove_all(dir / "STORE");
    make_dir(dir / "STORE");
    put_file(dir / "UP/AD.BIN", ad);
    put_file(dir / "NEW.TMP", newcomer);
    pid_t pid = spawn_quiet(all_builds()[static_cast<size_t>(run % 2)].binary, {"-CP.CFG", "-PUP\\"}, dir.path);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(random()) % whole));
    fs::rename(dir / "NEW.TMP", dir / "UP/AD.BIN");
    const int code = wait_for(pid);
    ASSERT_TRUE(code == 3 || code == 5) << code;
    // The newcomer always survives: were it deleted, the name would be gone.
    ASSERT_TRUE(get_file(dir / "UP/AD.BIN") == newcomer) << "run " << run << ": the newcomer is gone";
    for (const auto& e : fs::directory_iterator(dir / "STORE"))
      ASSERT_TRUE(get_file(e.path().string()) == ad) << "run " << run << ": stored the newcomer";
    kept += code == 5 && fs::is_empty(dir / "STORE");
  }
  std::printf("[ replaced ] 100 scans with a file replaced at random; %d found the ad and kept it\n", kept);
}

// Hidden temporary copies in the storage directory that no live process
// holds (left by a killed scan) are removed by the next scan that stores
// copies, before its first copy; one that a running scan holds stays, and a
// scan that stores nothing leaves the directory alone.
TEST(ScanFaultE2e, AScanThatStoresCopiesRemovesTheStaleTemporaryCopiesInStorage) {
  // kConfig without its DB_DISP S: database ads are not stored.
  std::string base = kConfig;
  base.erase(base.find("DB_DISP S\n"), 10);
  struct Case {
    const char* dispositions;  // configuration lines after base's
    bool swept;
  };
  const Case cases[] = {
      {"", true},                                    // name and keyword ads stored by default
      {"DB_DISP S\nNAME_DISP D\nKEYWORD_DISP D\n", true},  // database ads alone stored
      {"NAME_DISP D\nKEYWORD_DISP D\n", false},      // nothing stored
  };
  for (const Build& build : all_builds())
    for (const Case& c : cases) {
      ScratchDir dir;
      put_file(dir / "P.CFG", base + c.dispositions + "STORAGE_DIR STORE\\\n");
      put_file(dir / "ADS.DB", database_of({}));
      put_file(dir / "NAMES.LST", "");
      make_dir(dir / "UP");
      put_file(dir / "UP/PLAIN.TXT", random_bytes(300, 1));
      make_dir(dir / "STORE");
      put_file(dir / "STORE/.purgex-a1B2c3", "left by a killed scan");
      std::string live;
      const int held = create_locked_temp(dir / "STORE", 0600, &live);
      ASSERT_GE(held, 0);
      ASSERT_EQ(wait_for(spawn_quiet(build.binary, {"-CP.CFG", "-PUP\\"}, dir.path)), 3) << build.name;
      EXPECT_EQ(file_exists(dir / "STORE/.purgex-a1B2c3"), !c.swept) << build.name << " " << c.dispositions;
      EXPECT_TRUE(file_exists(live)) << build.name << " " << c.dispositions;
      close(held);
    }
}

}  // namespace
