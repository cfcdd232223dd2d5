// Storage numbering as the target builds read it, and publication at the
// next free number.
#include "native/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch.h"

namespace {

TEST(Store, TheHighestNumberIsReadAfterTheFirstDotIgnoringCase) {
  struct Case {
    std::vector<std::string> names;
    long highest;
  };
  // An empty directory gives 0; 9x counts as 9 for its leading digits, while abc adds nothing and
  // OTHER.050 has another prefix.
  const Case cases[] = {
      {{}, 0},
      {{"BBS_AD.001", "BBS_AD.012", "BBS_AD.003"}, 12},
      {{"bbs_ad.040", "BBS_AD.7"}, 40},
      {{"BBS_AD.9x", "BBS_AD.abc", "OTHER.050"}, 9},
      {{"BBS_AD.1000"}, 1000},
  };
  // A fresh directory per case keeps one case's files out of the next result.
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const std::string& name : c.names) put_file(dir / name, "x");
    EXPECT_EQ(highest_storage_number(dir / "BBS_AD."), c.highest) << c.names.size();
  }
}

TEST(Store, NonRegularEntriesDoNotCount) {
  ScratchDir dir;
  put_file(dir / "BBS_AD.002", "x");
  // Both this directory and the link below carry higher numbers than the regular file, so counting
  // either would give 50 or 60 instead of 2.
  ASSERT_EQ(mkdir((dir / "BBS_AD.050").c_str(), 0755), 0);
  ASSERT_EQ(symlink("BBS_AD.002", (dir / "BBS_AD.060").c_str()), 0);
  EXPECT_EQ(highest_storage_number(dir / "BBS_AD."), 2);
}

TEST(Store, ACopyTakesTheNextFreeNumberAndNeverReplaces) {
  ScratchDir dir;
  put_file(dir / "src", "the ad");
  put_file(dir / "BBS_AD.005", "taken");
  const int fd = open((dir / "src").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  long number = 0;
  // Number 5 is passed while BBS_AD.005 exists, so the copy must land on 6 and leave the old
  // contents alone.
  EXPECT_EQ(store_copy(dir / "BBS_AD.", fd, 5, &number), 0);
  close(fd);
  EXPECT_EQ(number, 6);
  EXPECT_EQ(get_file(dir / "BBS_AD.005"), "taken");
  EXPECT_EQ(get_file(dir / "BBS_AD.006"), "the ad");
}

}  // namespace
