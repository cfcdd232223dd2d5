// The scoring pool: files handed over come back in their order, each with
// the score and error that reading (or taking the bytes given) and scoring
// it in one thread gives, while the ring fills and empties many times over.
#include "native/likely_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/likely.h"
#include "likely_texts.h"
#include "native/detectors.h"
#include "scratch.h"

namespace {

struct Case {
  const char* name;  // in the scratch directory
  bool scored;       // handed over to be scored, or only to wait its turn
  bool given;        // its bytes given in the ticket's buffer, not read by the pool
  bool replaced;     // handed over with an inode that is not the file's
  bool ad;           // its score is that of kLikelyAd
  int error;         // the errno expected
};

const Case kCases[] = {
    {"ad.txt", true, false, false, true, 0},
    {"readme.txt", true, false, false, false, 0},
    {"event", false, false, false, false, 0},
    {"missing.txt", true, false, false, false, ENOENT},
    {"link.txt", true, false, false, false, ELOOP},
    {"ad.txt", true, false, true, false, 0},
    // The ad, its text ended by a zero byte, at the start of a file larger than the window.
    {"long.txt", true, false, false, true, 0},
    {"empty-ish.txt", true, false, false, false, 0},
    // Bytes given are scored as they are, whatever the file holds now.
    {"ad.txt", true, true, false, true, 0},
    {"readme.txt", true, true, true, false, 0},
};

TEST(LikelyPool, FilesComeBackInTheirOrderWithTheirScores) {
  ScratchDir dir;
  put_file(dir / "ad.txt", kLikelyAd);
  put_file(dir / "readme.txt", kReadme);
  put_file(dir / "long.txt", kLikelyAd + std::string(1, '\0') + std::string(kLikelyWindow, 'x'));
  put_file(dir / "empty-ish.txt", std::string(30, ' '));
  ASSERT_EQ(symlink("ad.txt", (dir / "link.txt").c_str()), 0);
  const int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const int ad_score = likely_ad(reinterpret_cast<const unsigned char*>(kLikelyAd.data()), kLikelyAd.size());
  ASSERT_GT(ad_score, 0);

  constexpr size_t kDepth = 8;
  constexpr size_t kFiles = 50 * std::size(kCases);
  LikelyPool pool;
  start_likely_pool(&pool, 2, kDepth);
  std::vector<size_t> in_slot(kDepth);  // the number of the file each ticket holds
  size_t next_back = 0;
  auto take_back = [&](LikelyTicket* t) {
    ASSERT_EQ(in_slot[t->index], next_back);
    const Case& c = kCases[next_back % std::size(kCases)];
    EXPECT_EQ(t->result, c.ad ? ad_score : 0) << next_back << " " << c.name;
    if (c.scored) {
      EXPECT_EQ(t->error, c.error) << next_back << " " << c.name;
    }
    likely_pool_take_back(&pool);
    ++next_back;
  };
  for (size_t i = 0; i < kFiles; ++i) {
    while (likely_pool_full(pool)) take_back(likely_pool_oldest(&pool, true));
    // Now and then the oldest that are done are taken back without waiting.
    if (i % 5 == 0) {
      while (LikelyTicket* t = likely_pool_oldest(&pool, false)) take_back(t);
    }
    const Case& c = kCases[i % std::size(kCases)];
    LikelyTicket* t = likely_pool_next(&pool);
    in_slot[t->index] = i;
    t->score = c.scored;
    t->read = c.scored && !c.given;
    if (c.given) {
      const std::string bytes = get_file(dir / c.name);
      ASSERT_LE(bytes.size(), kLikelyGivenBytes);
      std::copy(bytes.begin(), bytes.end(), t->buffer);
      t->given = bytes.size();
    } else if (c.scored) {
      struct stat st {};
      fstatat(dir_fd, c.name, &st, AT_SYMLINK_NOFOLLOW);
      t->dir_fd = dir_fd;
      t->name = c.name;
      t->device = st.st_dev;
      t->inode = c.replaced ? st.st_ino + 1 : st.st_ino;
    }
    likely_pool_hand_over(&pool);
  }
  while (LikelyTicket* t = likely_pool_oldest(&pool, true)) take_back(t);
  EXPECT_EQ(next_back, kFiles);
  EXPECT_TRUE(likely_pool_empty(pool));
  stop_likely_pool(&pool);
  close(dir_fd);
}

TEST(LikelyPool, StoppingScoresWhatIsStillHandedOver) {
  ScratchDir dir;
  put_file(dir / "ad.txt", kLikelyAd);
  const int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  struct stat st {};
  ASSERT_EQ(fstatat(dir_fd, "ad.txt", &st, 0), 0);
  LikelyPool pool;
  start_likely_pool(&pool, 1, 4);
  for (int i = 0; i < 3; ++i) {
    LikelyTicket* t = likely_pool_next(&pool);
    t->score = true;
    t->read = true;
    t->dir_fd = dir_fd;
    t->name = "ad.txt";
    t->device = st.st_dev;
    t->inode = st.st_ino;
    likely_pool_hand_over(&pool);
  }
  stop_likely_pool(&pool);
  for (int i = 0; i < 3; ++i) {
    LikelyTicket* t = likely_pool_oldest(&pool, false);
    ASSERT_NE(t, nullptr) << i;
    EXPECT_GT(t->result, 0);
    likely_pool_take_back(&pool);
  }
  EXPECT_EQ(likely_pool_oldest(&pool, false), nullptr);
  close(dir_fd);
}

}  // namespace
