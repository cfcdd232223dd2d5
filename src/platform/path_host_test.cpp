/*
 * Checks name matching, the resolving of target paths to host paths, and directory listing, the
 * last two against real files in scratch directories. The resolving tests share a fixture that
 * maps drive D to a small tree with names differing only by case, then change that tree between
 * lookups to show that remembered listings do not go stale. Drive mappings are environment
 * variables and so belong to the whole process, which is why tests that set one clear it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/platform.h"

namespace {

// Only a trailing ".*" makes the dot optional: "BBS_AD.*" takes "BBS_AD", while "*.EXE" refuses
// "prog".
TEST(Wildcard, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},        {"*.*", "a.b.c", true},         {"*", "x.y", true},
      {"BBS_AD.*", "BBS_AD.001", true}, {"BBS_AD.*", "BBS_AD", true},   {"BBS_AD.*", "BBS_ADX", false},
      {"bbs_ad.*", "BBS_AD.001", true}, {"*.TXT", "notes.txt", true},   {"*.TXT", "notes.txt.bak", false},
      {"?.C", "A.C", true},           {"?.C", "AB.C", false},         {"A?C", "AC", false},
      {"*AD*", "myadfile", true},     {"*.EXE", "prog", false},       {"FILE", "file", true},
      {"FILE", "files", false},       {"*X", "abxbx", true},          {"\xE9*", "\xE9t\xE9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// The punctuation row sits exactly at the limits: eight characters before its dot and three after.
TEST(ShortName, Table) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"A", true},           {"ABCDEFGH.TXT", true}, {"abcdefgh.txt", true}, {"ABCDEFGHI", false},
      {"A.TXTX", false},     {"A.", false},          {".TXT", false},        {"A.B.C", false},
      {"A B.TXT", false},    {"A+B.TXT", false},     {"A[1].TXT", false},    {"\x80\xFF.\xE9", true},
      {"$~!#%&'(.)-@", true}, {"", false},           {"A;B", false},         {"BBS_AD.001", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_short_name(c.name), c.valid) << c.name;
}

// An exact spelling wins, so twin finds bbs/twin; TWIN fits both Twin and twin but equals neither,
// so it stays as typed.
struct ResolveFixture : ::testing::Test {
  void SetUp() override {
    mkdir((dir / "bbs").c_str(), 0755);
    put_file(dir / "bbs/ads.db", "x");
    put_file(dir / "bbs/Twin", "1");
    put_file(dir / "bbs/twin", "2");
    put_file(dir / "bbs/Pair", "1");
    put_file(dir / "bbs/pAIR", "2");
    setenv("PURGEX_DRIVE_D", dir.path.c_str(), 1);
    unsetenv("PURGEX_DRIVE_Q");
    // Directories last changed long ago, so their cached listings are
    // trusted and answer the lookups after the first.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // These calls come last because creating an entry sets its directory's modification time to
    // the present, which would undo the old one.
    utimensat(AT_FDCWD, dir.path.c_str(), old_times, 0);
    utimensat(AT_FDCWD, (dir / "bbs").c_str(), old_times, 0);
  }
  void TearDown() override { unsetenv("PURGEX_DRIVE_D"); }
  ScratchDir dir;
};

TEST_F(ResolveFixture, Table) {
  // Host paths are matched ignoring case too, from the root down, so the upper-cased scratch path
  // must lead back to the real one.
  std::string upper_root = dir.path;
  std::transform(upper_root.begin(), upper_root.end(), upper_root.begin(), ::toupper);
  struct Case {
    std::string path;
    std::string host;  // "" when resolving fails
  } cases[] = {
      {"D:\\BBS\\ADS.DB", dir / "bbs/ads.db"},
      {"d:/bbs/Ads.Db", dir / "bbs/ads.db"},
      {"D:BBS\\ADS.DB", dir / "bbs/ads.db"},
      {"D:\\", dir.path},
      {upper_root + "/BBS/ADS.DB", dir / "bbs/ads.db"},
      {upper_root + "\\BBS\\ADS.DB", dir / "bbs/ads.db"},
      {"D:\\BBS\\NEW.TXT", dir / "bbs/NEW.TXT"},
      {"D:\\NOWHERE\\sub\\FILE", dir / "NOWHERE/sub/FILE"},
      {"D:\\BBS\\twin", dir / "bbs/twin"},
      {"D:\\BBS\\TWIN", dir / "bbs/TWIN"},
      {"D:\\BBS\\PAIR", dir / "bbs/PAIR"},
      {"D:\\BBS\\Pair", dir / "bbs/Pair"},
      {"D:\\\\BBS//ADS.DB", dir / "bbs/ads.db"},
      {"D:\\BBS\\.\\ADS.DB", dir / "bbs/ads.db"},
      {"D:\\BBS\\..\\BBS\\ADS.DB", dir / "bbs/ads.db"},
      // ".." of a drive's root is that root: nothing outside it is reached.
      {"D:\\..\\", dir.path},
      {"D:\\..\\..\\BBS\\ADS.DB", dir / "bbs/ads.db"},
      {"D:..\\BBS\\ADS.DB", dir / "bbs/ads.db"},
      {"/../" + dir.path.substr(1) + "/bbs/ads.db", dir / "bbs/ads.db"},
      {"Q:\\ANY", ""},
      {"", ""},
  };
  // The first pass fills the cached listings and the second can be answered from them; both must
  // agree.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      std::string host;
      bool ok = resolve_path(c.path.c_str(), &host);
      EXPECT_EQ(ok, !c.host.empty()) << c.path;
      if (ok) {
        EXPECT_EQ(host, c.host) << c.path;
      }
    }
  }
}

// After the delete nothing matches, so the typed ADS.DB comes back; after the create the stored
// spelling Ads.db does.
TEST_F(ResolveFixture, TrustedListingSeesOwnChanges) {
  std::string host;
  ASSERT_TRUE(resolve_path("D:\\BBS\\ADS.DB", &host));  // lists bbs
  ASSERT_EQ(delete_file("D:\\BBS\\ADS.DB"), 0);
  ASSERT_TRUE(resolve_path("D:\\BBS\\ADS.DB", &host));
  EXPECT_EQ(host, dir / "bbs/ADS.DB");
  Stream* s = open_stream((dir / "bbs/Ads.db").c_str(), "wb", kDenyNone);
  ASSERT_NE(s, nullptr);
  close_stream(s);
  ASSERT_TRUE(resolve_path("D:\\BBS\\ADS.DB", &host));
  EXPECT_EQ(host, dir / "bbs/Ads.db");
}

TEST_F(ResolveFixture, RelativeFromCurrentDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  std::string host;
  // The checks from here to the final chdir use EXPECT: a failed ASSERT would return at once and
  // leave later tests in the scratch directory.
  EXPECT_TRUE(resolve_path("BBS\\ADS.DB", &host));
  EXPECT_EQ(host, "bbs/ads.db");
  // A relative path may still climb out of the current directory.
  EXPECT_TRUE(resolve_path("..\\..\\X", &host));
  EXPECT_EQ(host, "../../X");
  EXPECT_TRUE(resolve_path("BBS\\..\\..\\X", &host));
  EXPECT_EQ(host, "../X");
  EXPECT_EQ(chdir(saved), 0);
}

TEST_F(ResolveFixture, CacheFollowsChangesOnDisk) {
  std::string host;
  ASSERT_TRUE(resolve_path("D:\\BBS\\LATE.TXT", &host));
  EXPECT_EQ(host, dir / "bbs/LATE.TXT");  // lists the directory
  put_file(dir / "bbs/late.txt", "x");    // changed behind the layer's back
  ASSERT_TRUE(resolve_path("D:\\BBS\\LATE.TXT", &host));
  EXPECT_EQ(host, dir / "bbs/late.txt");
  // One name goes and one comes, so the directory holds as many entries as before and only the
  // spelling tells them apart.
  unlink((dir / "bbs/late.txt").c_str());
  put_file(dir / "bbs/Late.txt", "x");
  ASSERT_TRUE(resolve_path("D:\\BBS\\LATE.TXT", &host));
  EXPECT_EQ(host, dir / "bbs/Late.txt");
  // Our own creation and deletion keep the listing in step.
  ASSERT_EQ(delete_file("D:\\BBS\\LATE.TXT"), 0);
  // With every spelling deleted, the new file takes the case typed here.
  Stream* s = open_stream("D:\\BBS\\late.TXT", "wb", kDenyNone);
  ASSERT_NE(s, nullptr);
  close_stream(s);
  ASSERT_TRUE(resolve_path("D:\\BBS\\LATE.TXT", &host));
  EXPECT_EQ(host, dir / "bbs/late.TXT");
}

// Many opens in one directory reuse its resolution; a directory renamed,
// replaced or given a twin along the way is never used stale.
TEST_F(ResolveFixture, DirectoryChangesAlongThePathAreSeen) {
  std::string host;
  // Resolves twice, so that a fresh answer and a repeated one are both checked, and returns the
  // second. EXPECT is needed because ASSERT cannot be used in a function that returns a value.
  auto resolved = [&](const char* path) {
    for (int again = 0; again < 2; ++again) EXPECT_TRUE(resolve_path(path, &host)) << path;
    return host;
  };
  EXPECT_EQ(resolved("D:\\BBS\\ADS.DB"), dir / "bbs/ads.db");
  // An exact twin of a directory found ignoring case wins from now on.
  mkdir((dir / "BBS").c_str(), 0755);
  // The new BBS is empty and the search does not fall back to bbs, so the file name stays as
  // typed.
  EXPECT_EQ(resolved("D:\\BBS\\ADS.DB"), dir / "BBS/ADS.DB");
  EXPECT_EQ(resolved("D:\\bbs\\ADS.DB"), dir / "bbs/ads.db");
  // Renamed away, then replaced by a directory of another case.
  rmdir((dir / "BBS").c_str());
  rename((dir / "bbs").c_str(), (dir / "old").c_str());
  EXPECT_EQ(resolved("D:\\BBS\\ADS.DB"), dir / "BBS/ADS.DB");
  mkdir((dir / "Bbs").c_str(), 0755);
  put_file(dir / "Bbs/ads.db", "y");
  EXPECT_EQ(resolved("D:\\BBS\\ADS.DB"), dir / "Bbs/ads.db");
  // A directory found by its exact name, replaced by one of another case.
  mkdir((dir / "EXACT").c_str(), 0755);
  put_file(dir / "EXACT/F", "1");
  EXPECT_EQ(resolved("D:\\EXACT\\F"), dir / "EXACT/F");
  rename((dir / "EXACT").c_str(), (dir / "gone").c_str());
  mkdir((dir / "exact").c_str(), 0755);
  put_file(dir / "exact/f", "2");
  EXPECT_EQ(resolved("D:\\EXACT\\F"), dir / "exact/f");
  // Another drive mapping: the same text names other directories.
  setenv("PURGEX_DRIVE_D", (dir / "old").c_str(), 1);
  // The directory old is the former bbs, so it still holds ads.db and the pair Twin and twin,
  // which leaves TWIN undecided.
  EXPECT_EQ(resolved("D:\\ADS.DB"), dir / "old/ads.db");
  EXPECT_EQ(resolved("D:\\TWIN"), dir / "old/TWIN");
}

// A pattern with no match and a missing directory both give an empty set, as the loop just ends on
// the first non-zero result; find_close then gets the null state, which it allows.
std::set<std::string> listed(const std::string& pattern) {
  std::set<std::string> names;
  FileEntry entry{};
  FindState* state = nullptr;
  for (int r = find_first(pattern.c_str(), &entry, &state); r == 0; r = find_next(state, &entry)) {
    names.insert(entry.name);
  }
  find_close(state);
  return names;
}

TEST(Find, ListsOnlyNormalFiles) {
  ScratchDir dir;
  put_file(dir / "plain.txt", "12345");
  put_file(dir / "RO.TXT", "x", 0444);
  put_file(dir / ".hidden", "x");
  put_file(dir / "target", "x");
  symlink("target", (dir / "link").c_str());
  mkdir((dir / "subdir").c_str(), 0755);
  mkfifo((dir / "fifo").c_str(), 0644);
  put_file(dir / "twin", "x");  // its upper-case twin exists: not listed
  put_file(dir / "TWIN", "x");
  put_file(dir / "Pair", "x");  // two case-insensitive twins: neither listed
  put_file(dir / "pAIR", "x");
  put_file(dir / "a_very_long_file_name.text", "x");
  std::set<std::string> expected = {"plain.txt", "RO.TXT", "target", "TWIN"};
  // The base has 21 characters and the extension four, so a build limited to 8.3 names leaves it
  // out.
  if (!kShortNamesOnly) expected.insert("a_very_long_file_name.text");
  EXPECT_EQ(listed(dir.path + "/*.*"), expected);
  EXPECT_EQ(listed(dir.path + "\\*.TXT"), (std::set<std::string>{"plain.txt", "RO.TXT"}));
  EXPECT_EQ(listed(dir.path + "/nothing*"), std::set<std::string>{});
  EXPECT_EQ(listed(dir.path + "/missing/*.*"), std::set<std::string>{});
}

TEST(Find, EntryCarriesSizeAndDriveRoot) {
  ScratchDir dir;
  put_file(dir / "file.dat", std::string(300, 'x'));
  setenv("PURGEX_DRIVE_E", dir.path.c_str(), 1);
  FileEntry entry{};
  FindState* state = nullptr;
  // Without a separator after the colon the path still starts at the drive's root, and the entry
  // carries the stored spelling, not the pattern's.
  ASSERT_EQ(find_first("E:FILE.*", &entry, &state), 0);
  EXPECT_STREQ(entry.name, "file.dat");
  EXPECT_EQ(entry.size, 300u);
  EXPECT_NE(find_next(state, &entry), 0);
  find_close(state);
  EXPECT_NE(find_first("E:\\NONE.*", &entry, &state), 0);
  // Before the failed find_first, state still held the closed listing's pointer, so null here
  // shows that the call cleared it.
  EXPECT_EQ(state, nullptr);
  unsetenv("PURGEX_DRIVE_E");
}

}  // namespace
