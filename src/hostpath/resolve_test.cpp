// Target paths on this host: drive letters by PURGEX_DRIVE_X, names found
// without regard to case, and the cached listings kept in step with changes.
#include "hostpath/resolve.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "scratch.h"

namespace {

// A scratch tree mapped as drive Q: (and R:, spelt with trailing slashes):
//   Dir/File.TXT  Dir/twin  Dir/TWIN  Dir/Sub/deep.dat
struct Tree {
  ScratchDir dir;
  Tree() {
    mkdir((dir / "Dir").c_str(), 0755);
    mkdir((dir / "Dir/Sub").c_str(), 0755);
    put_file(dir / "Dir/File.TXT", "file");
    put_file(dir / "Dir/twin", "lower");
    put_file(dir / "Dir/TWIN", "upper");
    put_file(dir / "Dir/Sub/deep.dat", "deep");
    setenv("PURGEX_DRIVE_Q", dir.path.c_str(), 1);
    setenv("PURGEX_DRIVE_R", (dir.path + "//").c_str(), 1);
    setenv("PURGEX_DRIVE_E", "", 1);
    unsetenv("PURGEX_DRIVE_Z");
  }
  // The host path of path, or "<refused>".
  std::string resolved(const std::string& path) {
    std::string host;
    return resolve_path(path.c_str(), &host) ? host : "<refused>";
  }
};

TEST(ResolveTest, DriveLettersMapAndNamesResolveWithoutRegardToCase) {
  Tree tree;
  const std::string root = tree.dir.path;
  const struct {
    std::string path;
    std::string host;
  } cases[] = {
      {"Q:\\DIR\\FILE.TXT", root + "/Dir/File.TXT"},
      {"q:/dir/file.txt", root + "/Dir/File.TXT"},
      {"R:\\DIR\\SUB\\DEEP.DAT", root + "/Dir/Sub/deep.dat"},
      {"Q:\\\\DIR\\/FILE.TXT", root + "/Dir/File.TXT"},
      {"Q:DIR\\FILE.TXT", root + "/Dir/File.TXT"},
      {"Q:", root},
      // A name that does not exist is kept as written, and so is all below it.
      {"Q:\\DIR\\NEW.TXT", root + "/Dir/NEW.TXT"},
      {"Q:\\NOPE\\File.TXT", root + "/NOPE/File.TXT"},
      // Case twins: the exact one wins; without an exact one there is none.
      {"Q:\\DIR\\TWIN", root + "/Dir/TWIN"},
      {"Q:\\DIR\\twin", root + "/Dir/twin"},
      {"Q:\\DIR\\Twin", root + "/Dir/Twin"},
      // "." stays and ".." climbs, never above the drive's root.
      {"Q:\\DIR\\.\\SUB\\..\\FILE.TXT", root + "/Dir/File.TXT"},
      {"Q:\\..\\DIR\\FILE.TXT", root + "/Dir/File.TXT"},
      {"Q:\\DIR\\..\\..\\..\\DIR\\FILE.TXT", root + "/Dir/File.TXT"},
      // A host path resolves the same way below its root.
      {root + "/DIR/SUB/DEEP.DAT", root + "/Dir/Sub/deep.dat"},
      {"Z:\\FILE.TXT", "<refused>"},
      {"E:\\FILE.TXT", "<refused>"},
      {"", "<refused>"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree.resolved(c.path), c.host) << c.path;
}

TEST(ResolveTest, AnExactNameThatExistsIsLookedAtOnce) {
  Tree tree;
  std::string host;
  struct stat entry {};
  bool looked = false;
  ASSERT_TRUE(resolve_path_looked("Q:\\Dir\\Sub\\deep.dat", &host, &entry, &looked));
  EXPECT_EQ(host, tree.dir / "Dir/Sub/deep.dat");
  EXPECT_TRUE(looked);
  EXPECT_EQ(entry.st_size, 4);
  ASSERT_TRUE(resolve_path_looked("Q:\\Dir\\Sub\\missing.dat", &host, &entry, &looked));
  EXPECT_FALSE(looked);
}

// The listings and resolved directories kept between calls never answer with a
// name that has gone or hide one that came.
TEST(ResolveTest, RenamesTwinsAndRemovalsAreSeenByTheNextLookup) {
  Tree tree;
  const std::string dir = tree.dir / "Dir";
  EXPECT_EQ(tree.resolved("Q:\\DIR\\FILE.TXT"), dir + "/File.TXT");
  ASSERT_EQ(rename((dir + "/File.TXT").c_str(), (dir + "/file.txt").c_str()), 0);
  EXPECT_EQ(tree.resolved("Q:\\DIR\\FILE.TXT"), dir + "/file.txt");
  put_file(dir + "/File.txt", "twin");
  EXPECT_EQ(tree.resolved("Q:\\DIR\\FILE.TXT"), dir + "/FILE.TXT");
  ASSERT_EQ(remove_host_file(dir + "/File.txt"), 0);
  EXPECT_EQ(tree.resolved("Q:\\DIR\\FILE.TXT"), dir + "/file.txt");
  ASSERT_EQ(remove_host_file(dir + "/file.txt"), 0);
  EXPECT_EQ(tree.resolved("Q:\\DIR\\FILE.TXT"), dir + "/FILE.TXT");
  EXPECT_EQ(remove_host_file(dir + "/file.txt"), -1);
  ASSERT_EQ(rename(dir.c_str(), (tree.dir / "Moved").c_str()), 0);
  EXPECT_EQ(tree.resolved("Q:\\DIR\\SUB\\DEEP.DAT"), tree.dir / "DIR/SUB/DEEP.DAT");
  EXPECT_EQ(tree.resolved("Q:\\MOVED\\SUB\\DEEP.DAT"), tree.dir / "Moved/Sub/deep.dat");
}

TEST(ResolveTest, HostPathPieces) {
  const struct {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"a/b/c.txt", "a/b", "c.txt"}, {"/c.txt", "/", "c.txt"}, {"c.txt", "", "c.txt"}, {"a/", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_dir_of(c.path), c.dir) << c.path;
    EXPECT_EQ(host_name_of(c.path), c.name) << c.path;
  }
  EXPECT_EQ(host_join("", "x"), "x");
  EXPECT_EQ(host_join("/", "x"), "/x");
  EXPECT_EQ(host_join("a/b", "x"), "a/b/x");
  EXPECT_STREQ(host_dir_arg(""), ".");
  EXPECT_EQ(fold_name("Mixed-Case_z.\xe4x"), "MIXED-CASE_Z.\xe4X");
}

}  // namespace
