// The sharing marks: which second open of a file a first one lets through,
// as the target systems' share modes decide it, and the pause between tries.
#include "hostpath/sharing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

// One open: what it does and what it lets others do.
struct Open {
  bool reads;
  bool writes;
  ShareMode sharing;
};

constexpr Open kReadAll = {true, false, kShareDenyNone};
constexpr Open kReadDenyWrite = {true, false, kShareDenyWrite};
constexpr Open kReadAlone = {true, false, kShareDenyReadWrite};
constexpr Open kWriteAll = {false, true, kShareDenyNone};
constexpr Open kWriteDenyWrite = {false, true, kShareDenyWrite};
constexpr Open kWriteAlone = {false, true, kShareDenyReadWrite};
constexpr Open kBothAll = {true, true, kShareDenyNone};
constexpr Open kBothDenyWrite = {true, true, kShareDenyWrite};

// A descriptor of path (always readable, as the programs open every file)
// with the open's marks taken: 0, or -1 when the marks conflict.
int mark(const std::string& path, const Open& open, int* fd) {
  *fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (*fd < 0) return -2;
  return take_share_marks(*fd, open.reads, open.writes, open.sharing);
}

TEST(SharingTest, ASecondOpenIsRefusedExactlyWhenOneDeniesWhatTheOtherDoes) {
  const struct {
    const char* what;
    Open first;
    Open second;
    bool second_allowed;
  } cases[] = {
      {"readers sharing all", kReadAll, kReadAll, true},
      {"a writer beside a reader sharing all", kReadAll, kWriteAll, true},
      {"a reader denying writes beside a reader", kReadAll, kReadDenyWrite, true},
      {"readers denying writes", kReadDenyWrite, kReadDenyWrite, true},
      {"a writer where a reader denies writes", kReadDenyWrite, kWriteAll, false},
      {"a reader denying writes where a writer is", kWriteAll, kReadDenyWrite, false},
      {"a reader where a writer denies writes", kWriteDenyWrite, kReadAll, true},
      {"a writer where a writer denies writes", kWriteDenyWrite, kWriteAll, false},
      {"a reader denying writes where a reader-writer is", kBothDenyWrite, kReadDenyWrite, false},
      {"a reader where a reader denies all", kReadAlone, kReadAll, false},
      {"a reader denying all where a reader is", kReadAll, kReadAlone, false},
      {"a reader where a writer denies all", kWriteAlone, kReadAll, false},
      {"a writer where a reader denies all", kReadAlone, kWriteAll, false},
      {"reader-writers sharing all", kBothAll, kBothAll, true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    put_file(dir / "f", "data");
    int first = -1;
    int second = -1;
    EXPECT_EQ(mark(dir / "f", c.first, &first), 0) << c.what;
    EXPECT_EQ(mark(dir / "f", c.second, &second), c.second_allowed ? 0 : -1) << c.what;
    close(second);
    // Once the first open is gone, nothing stands in the way.
    close(first);
    EXPECT_EQ(mark(dir / "f", c.second, &second), 0) << c.what;
    close(second);
  }
}

TEST(SharingTest, AnOpenThatNeitherReadsNorWritesHasNoMark) {
  ScratchDir dir;
  put_file(dir / "f", "data");
  Fd fd(open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(take_share_marks(fd.fd, false, false, kShareDenyNone), -1);
}

// Threads back off at once: each pause lasts at least 0.1 ms.
TEST(SharingTest, BackOffsOfThreadsAtOnceEachPauseATenthOfAMillisecondAtLeast) {
  constexpr int kThreads = 6;
  constexpr int kPauses = 20;
  std::vector<std::chrono::nanoseconds> shortest(kThreads, std::chrono::hours(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shortest, t] {
      for (int i = 0; i < kPauses; ++i) {
        const auto start = std::chrono::steady_clock::now();
        share_back_off();
        const auto took = std::chrono::steady_clock::now() - start;
        if (took < shortest[t]) shortest[t] = took;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_GE(shortest[t], std::chrono::microseconds(100)) << t;
}

}  // namespace
