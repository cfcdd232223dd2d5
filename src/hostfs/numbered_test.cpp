/*
 * Checks number formatting and the search for a free number against real files in a scratch
 * directory. Each search gets its paths from a callback whose context is the directory's path, and
 * the tests then compare the status, the number reported and what is left on disk. Files placed
 * beforehand hold "old" and the file to publish holds "new", so an overwrite would show in the
 * contents.
 */
#include "hostfs/numbered.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// context must point to a std::string holding the directory, since the cast cannot check it;
// callers pass &dir.path.
bool in_dir(int number, void* context, std::string* host_path) {
  *host_path = numbered_path(*static_cast<const std::string*>(context), "BBS_AD.", number);
  return true;
}

TEST(NumberedTest, NumberedPathsHaveAtLeastThreeDigits) {
  EXPECT_EQ(numbered_path("/s", "BBS_AD.", 7), "/s/BBS_AD.007");
  EXPECT_EQ(numbered_path("/s/", "XBBS_AD.", 1234), "/s/XBBS_AD.1234");
  EXPECT_EQ(numbered_path("", "BBS_AD.", 10), "BBS_AD.010");
}

TEST(NumberedTest, APublishedCopyTakesTheFirstFreeNumberAndNeverOverwrites) {
  const struct {
    std::vector<const char*> taken;  // names there before, each holding "old"
    int first, last;
    int expected;  // number used; 0: none left
  } cases[] = {
      {{}, 1, 999, 1},
      {{"BBS_AD.001"}, 1, 999, 2},
      {{"BBS_AD.001", "BBS_AD.002", "BBS_AD.004"}, 1, 999, 3},
      {{"BBS_AD.998", "BBS_AD.999"}, 998, 999, 0},
      {{"BBS_AD.005"}, 5, 5, 0},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const char* name : c.taken) put_file(dir / name, "old");
    // The source lies in the same directory as its targets, so the rename or link stays within one
    // file system.
    put_file(dir / ".purgex-abcdef", "new");
    int number = 0;
    const int status = publish_numbered(dir / ".purgex-abcdef", c.first, c.last, in_dir, &dir.path, &number);
    if (c.expected == 0) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(get_file(dir / ".purgex-abcdef"), "new");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(number, c.expected);
      EXPECT_EQ(get_file(numbered_path(dir.path, "BBS_AD.", c.expected)), "new");
      EXPECT_FALSE(fs::exists(dir / ".purgex-abcdef"));
    }
    for (const char* name : c.taken) EXPECT_EQ(get_file(dir / name), "old") << name;
  }
}

TEST(NumberedTest, ALinkHoldsItsNumberAndIsNeverFollowed) {
  ScratchDir dir;
  // The link's target does not exist, yet the name counts as taken: an exclusive create fails with
  // EEXIST on the link itself, so creation moves on to 002.
  fs::create_symlink(dir / "elsewhere", dir / "BBS_AD.001");
  int number = 0;
  const int fd = create_numbered(1, 999, in_dir, &dir.path, 0644, &number);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(number, 2);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  put_file(dir / ".purgex-abcdef", "new");
  ASSERT_EQ(publish_numbered(dir / ".purgex-abcdef", 1, 999, in_dir, &dir.path, &number), 0);
  // 001 is held by the link and 002 by the file created above, which keeps its number after its
  // descriptor is closed.
  EXPECT_EQ(number, 3);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(NumberedTest, CreationIsExclusiveAndStopsAtTheLastNumber) {
  ScratchDir dir;
  int numbers[3] = {};
  for (int& n : numbers) {
    const int fd = create_numbered(1, 2, in_dir, &dir.path, 0644, &n);
    if (fd >= 0) {
      close(fd);
    } else {
      EXPECT_EQ(errno, EEXIST);
      // A failed call leaves the last number tried, here 2, so it is reset to tell the third call
      // from the second.
      n = 0;
    }
  }
  EXPECT_EQ(numbers[0], 1);
  EXPECT_EQ(numbers[1], 2);
  EXPECT_EQ(numbers[2], 0);
}

}  // namespace

namespace {

// Refuses number 3, as a caller does for a name it must not pass over.
bool all_but_three(int number, void* context, std::string* host_path) {
  return number != 3 && in_dir(number, context, host_path);
}

TEST(NumberedTest, ARefusedNumberEndsTheSearchAndIsReported) {
  ScratchDir dir;
  put_file(dir / "BBS_AD.002", "old");
  put_file(dir / ".purgex-abcdef", "new");
  int number = 0;
  // 002 is taken, so the search moves on to 3, which the callback refuses; 004 is free but must
  // not be reached.
  EXPECT_EQ(publish_numbered(dir / ".purgex-abcdef", 2, 9, all_but_three, &dir.path, &number), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(get_file(dir / ".purgex-abcdef"), "new");
  EXPECT_FALSE(fs::exists(dir / "BBS_AD.004"));
}

}  // namespace
