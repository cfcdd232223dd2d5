// The walk: what it hands over as files, what it skips by rule, and that it
// never follows a link.
#include "native/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "scratch.h"

namespace {

// The callbacks' shared context: one line for each call, in the order made, so comparing the
// vector checks the order of the walk too.
struct Seen {
  std::vector<std::string> lines;
};

void on_file(void* context, const FoundFile& f) { static_cast<Seen*>(context)->lines.push_back("file " + *f.path); }
void on_skip(void* context, const std::string& path, const char* reason) {
  static_cast<Seen*>(context)->lines.push_back("skip " + path + " " + reason);
}
// The errno is left out of the line, so the expectations rest on the step that failed alone.
void on_fail(void* context, const std::string& path, const char* what, int) {
  static_cast<Seen*>(context)->lines.push_back("fail " + path + " " + what);
}

// The callbacks run only during walk_path, so a pointer to the local seen is enough.
std::vector<std::string> walk(const std::string& path, bool recursive, const OwnFiles& own = OwnFiles{}) {
  Seen seen;
  walk_path(path, recursive, own, WalkHandler{&seen, on_file, on_skip, on_fail});
  return seen.lines;
}

TEST(Walk, EntriesByRule) {
  ScratchDir dir;
  const std::string d = dir / "d";
  mkdir(d.c_str(), 0755);
  put_file(d + "/b", "x");
  put_file(d + "/.hidden", "x");
  mkdir((d + "/sub").c_str(), 0755);
  put_file(d + "/sub/deep", "x");
  symlink("b", (d + "/link").c_str());
  // This link leads back to the parent of d: a recursive walk that followed it would come round to
  // d again.
  symlink(dir.path.c_str(), (d + "/up").c_str());
  mkfifo((d + "/fifo").c_str(), 0644);
  EXPECT_EQ(walk(d, false), (std::vector<std::string>{"file " + d + "/.hidden", "file " + d + "/b",
                                                      "skip " + d + "/fifo fifo", "skip " + d + "/link symbolic link",
                                                      "skip " + d + "/sub directory (use -r)",
                                                      "skip " + d + "/up symbolic link"}));
  // The trailing slash is not doubled in the paths, as joined adds one only where it is lacking.
  // The file in sub appears where sub itself sorts, between link and up, because a subdirectory is
  // walked as soon as it is met.
  EXPECT_EQ(walk(d + "/", true), (std::vector<std::string>{"file " + d + "/.hidden", "file " + d + "/b",
                                                           "skip " + d + "/fifo fifo", "skip " + d + "/link symbolic link",
                                                           "file " + d + "/sub/deep", "skip " + d + "/up symbolic link"}));
}

TEST(Walk, PathsThatAreFilesLinksOrNothing) {
  ScratchDir dir;
  put_file(dir / "f", "x");
  symlink("f", (dir / "l").c_str());
  mkdir((dir / "real").c_str(), 0755);
  put_file(dir / "real/in", "x");
  symlink("real", (dir / "dl").c_str());
  // Opening f as a directory fails with ENOTDIR, so walk_path looks it up as an entry of its
  // parent.
  EXPECT_EQ(walk(dir / "f", false), std::vector<std::string>{"file " + dir / "f"});
  // The same route, but the entry is examined without following links, so the link is reported and
  // not the file behind it.
  EXPECT_EQ(walk(dir / "l", false), std::vector<std::string>{"skip " + dir / "l" + " symbolic link"});
  // The PATH itself is opened through the link, and what is found keeps the name given, dl and not
  // real.
  EXPECT_EQ(walk(dir / "dl", false), std::vector<std::string>{"file " + dir / "dl/in"});
  EXPECT_EQ(walk(dir / "none", false), std::vector<std::string>{"fail " + dir / "none" + " cannot open"});
}

TEST(Walk, TheRunsOwnFilesByIdentityAndTheStoredCopiesOnlyInTheStorage) {
  ScratchDir dir;
  const std::string d = dir / "d";
  mkdir(d.c_str(), 0755);
  put_file(d + "/p.cfg", "x");
  // A second name for the same inode: the settings name only p.cfg, so p.bak can be recognized by
  // identity alone.
  link((d + "/p.cfg").c_str(), (d + "/p.bak").c_str());
  mkdir((d + "/store").c_str(), 0755);
  put_file(d + "/store/BBS_AD.001", "x");
  // In the storage directory and with the same prefix, yet not a stored copy's name, so it is
  // handed over as a file. BBS_AD.002 below is the reverse: a copy's name outside the storage.
  put_file(d + "/store/BBS_AD.ZIP", "x");
  mkdir((d + "/other").c_str(), 0755);
  put_file(d + "/other/BBS_AD.002", "x");
  Settings settings;
  settings.file = d + "/p.cfg";
  settings.storage = d + "/store/BBS_AD.";
  const OwnFiles own = own_files_of(settings);
  EXPECT_EQ(walk(d, true, own), (std::vector<std::string>{"file " + d + "/other/BBS_AD.002",
                                                          "skip " + d + "/p.bak the run's own configuration",
                                                          "skip " + d + "/p.cfg the run's own configuration",
                                                          "skip " + d + "/store/BBS_AD.001 the run's own stored copy",
                                                          "file " + d + "/store/BBS_AD.ZIP"}));
  // A PATH that is one of them is skipped as well.
  EXPECT_EQ(walk(d + "/store/BBS_AD.001", false, own),
            std::vector<std::string>{"skip " + d + "/store/BBS_AD.001 the run's own stored copy"});
}

// Names long and short enough to fill many blocks of the listing, given
// back once each in the order of their bytes.
TEST(Walk, ManyNamesInTheOrderOfTheirBytes) {
  ScratchDir dir;
  const std::string d = dir / "d";
  mkdir(d.c_str(), 0755);
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    // 7919 and 600 share no factor, so each number from 0 to 599 comes up once, out of order: i =
    // 1 gives 119, i = 5 gives 595.
    std::string name = std::to_string(i * 7919 % 600);
    // Every fifth name is padded to 250 bytes, the others by 0 to 39 letters: i = 1 gives "119b".
    // The 120 long names alone take 120 * 251 = 30120 bytes with their NULs, more than one block
    // of 16384 holds.
    name += std::string(static_cast<size_t>(i % 5 == 0 ? 250 - name.size() : i % 40), static_cast<char>('a' + i % 26));
    put_file(d + "/" + name, "x");
    expected.push_back("file " + d + "/" + name);
  }
  // The lines share the prefix up to the name, so sorting them sorts the names by their bytes, as
  // the walk does.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(walk(d, false), expected);
}

}  // namespace
