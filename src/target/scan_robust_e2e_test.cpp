// The scan against hostile upload directories and other processes: links
// that point outside, names no target system allows, devices, fifos,
// unreadable and held files, and several runs at once sharing one log.
// Nothing outside the directory may be copied or deleted, nothing may hang,
// and every run must end with a defined code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kKeywords = "alpha beta gamma delta omega";
const std::string kConfig =
    "ADS_DB ADS.DB\nNAME_LIST NAMES.LST\nNO_AD_ERRLEV 3\nAD_ERRLEV 5\n"
    "KEYWORDS alpha,beta,gamma,delta,omega\n";

std::string keyword_ad(const std::string& tag) { return kKeywords + " " + tag + std::string(40, '.'); }

// Runs the program, its output kept; a run that has not ended after
// seconds is killed and reported as hung (status -2).
RunResult run_bounded(const std::vector<std::string>& command, const std::string& cwd, int seconds = 20) {
  char out_name[] = "/tmp/purgex-robust-out-XXXXXX";
  int out_fd = mkstemp(out_name);
  unlink(out_name);
  pid_t pid = spawn_quiet(command, cwd, out_fd);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.status = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (result.status != -2) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  lseek(out_fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = read(out_fd, buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
  close(out_fd);
  return result;
}

// Every regular file below dir with its content (links not followed).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    files[e.path().string()] = get_file(e.path().string());
  }
  return files;
}

struct Hostile {
  ScratchDir dir;
  std::string victim = keyword_ad("victim outside");
  std::string small_victim = "tiny outside";
  std::set<std::string> ads;  // the ads that are named back as themselves
  bool device = false;
};

// An upload directory full of traps around one plain ad and one plain file.
void lay_out_hostile(Hostile* h, bool dos) {
  const ScratchDir& dir = h->dir;
  make_dir(dir / "OUTSIDE");
  make_dir(dir / "UP");
  make_dir(dir / "STORE");
  put_file(dir / "OUTSIDE/VICTIM.TXT", h->victim);
  put_file(dir / "OUTSIDE/SMALL.TXT", h->small_victim);
  put_file(dir / "NAMES.LST", "SMALL.TXT\r\nTINY.TXT\r\n");
  put_file(dir / "ADS.DB", std::string("AD02\0\0", 6));
  fs::create_symlink("../OUTSIDE/VICTIM.TXT", dir / "UP/LINK.TXT");
  fs::create_symlink("../OUTSIDE/SMALL.TXT", dir / "UP/SMALL.TXT");
  fs::create_symlink("../OUTSIDE", dir / "UP/LDIR");
  make_dir(dir / "UP/Z");
  // A name that the target systems would split into a path leading out.
  put_file(dir / "UP/Z\\..\\..\\OUTSIDE\\VICTIM.TXT", keyword_ad("backslash"));
  put_file(dir / "UP/C:VICTIM.TXT", keyword_ad("drive"));
  put_file(dir / "UP/A\nTINY.TXT", "newline ad");
  put_file(dir / "UP/A\x01" "B.TXT", keyword_ad("control"));
  put_file(dir / "UP/Q?.TXT", keyword_ad("wildcard"));
  put_file(dir / "UP/\xFF\xFF.TXT", "0xff name");
  // Names differing only in case: neither of a pair without an upper-case
  // twin is the one file the upper-cased name finds.
  put_file(dir / "UP/ad.txt", keyword_ad("lower"));
  put_file(dir / "UP/Ad.txt", keyword_ad("mixed"));
  put_file(dir / "UP/TWIN.TXT", keyword_ad("upper twin"));
  put_file(dir / "UP/twin.txt", keyword_ad("lower twin"));
  h->ads.insert("TWIN.TXT");
  const std::string long_name = std::string(250, 'L') + ".TXT";
  put_file(dir / ("UP/" + long_name), keyword_ad("long"));
  if (!dos) h->ads.insert(long_name);
  put_file(dir / "UP/TINY.TXT", "tiny ad");
  h->ads.insert("TINY.TXT");
  put_file(dir / "UP/KEEP.TXT", "an ordinary upload of more than twenty bytes");
  mkfifo((dir / "UP/FIFO.TXT").c_str(), 0666);
  h->device = mknod((dir / "UP/DEV.TXT").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  put_file(dir / "P.CFG", kConfig + "STORAGE_DIR STORE\\\n");
  // The same settings for a run from inside the upload directory.
  put_file(dir / "P2.CFG",
             "ADS_DB ..\\ADS.DB\nNAME_LIST ..\\NAMES.LST\nSTORAGE_DIR ..\\STORE\\\nNO_AD_ERRLEV 3\n"
             "AD_ERRLEV 5\nKEYWORDS alpha,beta,gamma,delta,omega\n");
}

TEST(ScanRobustE2e, HostileUploadsTouchNothingOutsideAndEndDefined) {
  for (const Build& build : all_builds()) {
    for (bool in_place : {false, true}) {
      Hostile h;
      lay_out_hostile(&h, build.dos);
      const auto outside = snapshot(h.dir / "OUTSIDE");
      auto before = snapshot(h.dir / "UP");
      // From above with -P, and from inside the directory without it.
      RunResult run = in_place ? run_bounded({build.binary, "-C../P2.CFG"}, h.dir / "UP")
                               : run_bounded({build.binary, "-CP.CFG", "-PUP\\"}, h.dir.path);
      ASSERT_EQ(run.status, 5) << build.name << " " << in_place << "\n" << run.out;
      EXPECT_EQ(snapshot(h.dir / "OUTSIDE"), outside) << build.name;
      EXPECT_TRUE(fs::is_symlink(h.dir / "UP/LINK.TXT"));
      EXPECT_TRUE(fs::is_symlink(h.dir / "UP/SMALL.TXT"));
      // Exactly the ads named back as themselves went, each into storage.
      const auto after = snapshot(h.dir / "UP");
      std::set<std::string> stored;
      for (const auto& [path, content] : snapshot(h.dir / "STORE")) stored.insert(content);
      for (const auto& [path, content] : before) {
        const std::string name = fs::path(path).filename().string();
        const bool ad = h.ads.count(name) != 0;
        EXPECT_EQ(after.count(path) == 0, ad) << build.name << ": " << name;
        if (ad) {
          EXPECT_EQ(stored.count(content), 1u) << name;
        }
      }
      EXPECT_EQ(stored.size(), h.ads.size());
      // No control character of a name reached the console.
      for (char c : run.out) {
        const unsigned char byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 || c == '\r' || c == '\n') << "byte " << static_cast<int>(byte);
      }
    }
  }
}

TEST(ScanRobustE2e, UnreadableFilesEndTheScanDefinedAsAnotherUser) {
  if (geteuid() != 0 || !file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  for (const Build& build : all_builds()) {
    ScratchDir dir;
    chmod(dir.path.c_str(), 0755);
    make_dir(dir / "UP");
    chmod((dir / "UP").c_str(), 0777);
    put_file(dir / "NAMES.LST", "TINY.TXT\r\n");
    put_file(dir / "ADS.DB", std::string("AD02\0\0", 6));
    put_file(dir / "P.CFG", kConfig);
    put_file(dir / "UP/TINY.TXT", "tiny ad");
    put_file(dir / "UP/KEEP.TXT", "an ordinary upload of more than twenty bytes");
    chmod((dir / "UP/TINY.TXT").c_str(), 0);
    chmod((dir / "UP/KEEP.TXT").c_str(), 0);
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", build.binary, "-CP.CFG", "-PUP\\"};
    // A file that cannot be opened for its keyword search ends the scan.
    RunResult run = run_bounded(as_nobody, dir.path);
    EXPECT_EQ(run.status, 200) << build.name << run.out;
    EXPECT_EQ(get_file(dir / "UP/KEEP.TXT"), "an ordinary upload of more than twenty bytes");
    // A short ad is judged by its name alone and deleted unread.
    fs::remove(dir / "UP/KEEP.TXT");
    put_file(dir / "UP/TINY.TXT", "tiny ad");
    chmod((dir / "UP/TINY.TXT").c_str(), 0);
    run = run_bounded(as_nobody, dir.path);
    EXPECT_EQ(run.status, 5) << build.name << run.out;
    EXPECT_FALSE(file_exists(dir / "UP/TINY.TXT"));
  }
}

TEST(ScanRobustE2e, AFileHeldOpenByAnotherProcessEndsTheScanWith200) {
  for (const Build& build : all_builds()) {
    for (const char* sharing : {"all", "write", "none"}) {
      ScratchDir dir;
      make_dir(dir / "UP");
      put_file(dir / "NAMES.LST", "");
      put_file(dir / "ADS.DB", std::string("AD02\0\0", 6));
      put_file(dir / "P.CFG", kConfig);
      put_file(dir / "UP/HELD.TXT", keyword_ad("held"));
      put_file(dir / "UP/KEEP.TXT", "an ordinary upload of more than twenty bytes");
      Holder holder(dir / "UP/HELD.TXT", sharing);
      ASSERT_TRUE(holder.held);
      RunResult run = run_bounded({build.binary, "-CP.CFG", "-PUP\\", "-LLIST.TXT"}, dir.path);
      EXPECT_EQ(run.status, 200) << build.name << " " << sharing << run.out;
      EXPECT_EQ(get_file(dir / "UP/HELD.TXT"), keyword_ad("held"));
      EXPECT_EQ(get_file(dir / "UP/KEEP.TXT"), "an ordinary upload of more than twenty bytes");
      // Left in place, as a scan that ends with 200 leaves it.
      EXPECT_TRUE(file_exists(dir / "LIST.TXT"));
    }
  }
}

// The log's blocks: each begins with the 80-byte session header.
std::vector<std::string> log_blocks(const std::string& log) {
  std::vector<std::string> blocks;
  size_t at = log.find("Purgex 1.30 Session:");
  while (at != std::string::npos) {
    size_t next = log.find("Purgex 1.30 Session:", at + 1);
    blocks.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return blocks;
}

TEST(ScanRobustE2e, ScansAtOnceLoseNoAdAndNoFile) {
  // Three scans of one directory at once, twenty times, without a log to
  // keep them apart: each ends with a defined code, and every ad is either
  // in place or stored whole.
  ScratchDir dir;
  put_file(dir / "NAMES.LST", "");
  put_file(dir / "ADS.DB", std::string("AD02\0\0", 6));
  put_file(dir / "P.CFG", kConfig + "STORAGE_DIR STORE\\\n");
  int ended_200 = 0;
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir / "UP");
    fs::remove_all(dir / "STORE");
    make_dir(dir / "UP");
    make_dir(dir / "STORE");
    std::map<std::string, std::string> ads;
    for (int i = 0; i < 6; ++i) {
      ads["AD" + std::to_string(i) + ".TXT"] = keyword_ad(std::to_string(round * 10 + i));
      put_file(dir / ("UP/AD" + std::to_string(i) + ".TXT"), ads["AD" + std::to_string(i) + ".TXT"]);
    }
    put_file(dir / "UP/KEEP.TXT", "an ordinary upload of more than twenty bytes");
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i)
      pids.push_back(spawn_quiet({all_builds()[static_cast<size_t>(i % 2)].binary, "-CP.CFG", "-PUP\\"}, dir.path));
    for (pid_t pid : pids) {
      const int code = wait_for(pid);
      ASSERT_TRUE(code == 3 || code == 5 || code == 200) << code;
      ended_200 += code == 200;
    }
    std::multiset<std::string> stored;
    for (const auto& [path, content] : snapshot(dir / "STORE")) stored.insert(content);
    for (const auto& [name, content] : ads) {
      const bool present = file_exists(dir / ("UP/" + name));
      ASSERT_TRUE(present || stored.count(content) != 0) << "round " << round << ": " << name << " lost";
    }
    for (const std::string& content : stored) {
      bool whole = false;
      for (const auto& [name, ad] : ads) whole = whole || content == ad;
      ASSERT_TRUE(whole) << "round " << round << ": a stored copy is no whole ad";
    }
    ASSERT_EQ(get_file(dir / "UP/KEEP.TXT"), "an ordinary upload of more than twenty bytes");
  }
  std::printf("[ scans at once ] 60 runs, %d ended with 200 on a file another scan held\n", ended_200);
}

TEST(ScanRobustE2e, HundredsOfRunsSharingOneLogWriteWholeBlocks) {
  ScratchDir dir;
  put_file(dir / "NAMES.LST", "AD.TXT\r\n");
  put_file(dir / "ADS.DB", std::string("AD02\0\0", 6));
  put_file(dir / "P.CFG", kConfig + "STORAGE_DIR STORE\\\nLOG_FILE SHARED.LOG\n");
  make_dir(dir / "STORE");
  const int kLoop = 200;
  const int kBurst = 4;
  const int total = kLoop + kBurst;
  for (int i = 0; i < total; ++i) {
    const std::string up = dir / ("UP" + std::to_string(i));
    make_dir(up);
    put_file(up + "/AD.TXT", "ad " + std::to_string(i));
    put_file(up + "/KEEP.TXT", "an ordinary upload number " + std::to_string(i));
  }
  auto args = [&](int i) {
    return std::vector<std::string>{all_builds()[static_cast<size_t>(i % 2)].binary, "-CP.CFG",
                                    "-PUP" + std::to_string(i) + "\\"};
  };
  for (int i = 0; i < kLoop; ++i) ASSERT_EQ(wait_for(spawn_quiet(args(i), dir.path)), 5) << i;
  // Then runs at once: each waits for the log that another holds.
  std::vector<pid_t> burst;
  for (int i = kLoop; i < total; ++i) burst.push_back(spawn_quiet(args(i), dir.path));
  for (pid_t pid : burst) ASSERT_EQ(wait_for(pid), 5);

  const std::vector<std::string> blocks = log_blocks(get_file(dir / "SHARED.LOG"));
  ASSERT_EQ(static_cast<int>(blocks.size()), total);
  std::set<std::string> dirs_seen;
  std::set<std::string> numbers;
  for (const std::string& block : blocks) {
    // Header line, start line, detection line, totals line; nothing else.
    const size_t header_end = block.find("\r\n");
    ASSERT_NE(header_end, std::string::npos);
    const std::string body = block.substr(header_end + 2);
    const size_t quote = body.find('\'');
    ASSERT_EQ(body.compare(0, 15, "   Processing '"), 0) << body;
    const std::string up = body.substr(quote + 1, body.find('\'', quote + 1) - quote - 1);
    const size_t stored_at = body.find("stored as BBS_AD.");
    ASSERT_NE(stored_at, std::string::npos) << body;
    const std::string number = body.substr(stored_at + 17, 3);
    EXPECT_EQ(body, "   Processing '" + up + "' for BBS ads...\r\n      Filename match:  AD.TXT stored as BBS_AD." +
                        number + "\r\n   Total files checked:  2  BBS ads found:  1\r\n");
    dirs_seen.insert(up);
    numbers.insert(number);
  }
  EXPECT_EQ(static_cast<int>(dirs_seen.size()), total);
  EXPECT_EQ(static_cast<int>(numbers.size()), total);
  std::set<std::string> stored;
  for (const auto& [path, content] : snapshot(dir / "STORE")) stored.insert(content);
  for (int i = 0; i < total; ++i) {
    const std::string up = dir / ("UP" + std::to_string(i));
    EXPECT_FALSE(file_exists(up + "/AD.TXT"));
    EXPECT_EQ(stored.count("ad " + std::to_string(i)), 1u);
    EXPECT_EQ(get_file(up + "/KEEP.TXT"), "an ordinary upload number " + std::to_string(i));
  }
}

}  // namespace
