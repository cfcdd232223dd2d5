/*
 * These tests run the temporary file calls against real files in a scratch directory. Most of them
 * create files, let go of the locks by closing descriptors or killing the owner, and then judge by
 * the sweep's count and by what is left on disk. Locks are never inspected directly: a sweep that
 * returns 0 while the file exists shows that the lock is held.
 */
#include "hostfs/temp_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// The false cases each break one rule: five or seven characters after the prefix, a dash among the
// six, a prefix in the wrong case or without its dot, and the empty name.
TEST(TempFileTest, TempNamesHaveThePrefixAndSixLettersOrDigits) {
  const struct {
    const char* name;
    bool temp;
  } cases[] = {
      {".purgex-a1B2c3", true}, {".purgex-000000", true}, {".purgex-a1B2c", false},
      {".purgex-a1B2c3d", false}, {".purgex-a1-2c3", false}, {".PURGEX-a1B2c3", false},
      {"purgex-a1B2c3", false},  {".purgex-del-a1B2c3", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temp_name(c.name), c.temp) << c.name;
}

TEST(TempFileTest, ANewTempIsLockedWhileItsDescriptorIsOpenAndSweptOnceClosed) {
  ScratchDir dir;
  std::string path;
  const int fd = create_locked_temp(dir.path, 0666, &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir.path));
  EXPECT_TRUE(is_temp_name(fs::path(path).filename().c_str()));
  // A second descriptor of the same open keeps the lock when the first goes.
  const int kept = dup(fd);
  close(fd);
  // The sweep opens the file anew, and an open-file-description lock conflicts between two opens
  // even inside one process, so no second process is needed here.
  EXPECT_EQ(sweep_stale_temps(dir.path), 0);
  EXPECT_TRUE(fs::exists(path));
  close(kept);
  EXPECT_EQ(sweep_stale_temps(dir.path), 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempFileTest, ATempOfAKilledProcessIsSweptOneOfALiveProcessIsNot) {
  ScratchDir dir;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string path;
    const int fd = create_locked_temp(dir.path, 0600, &path);
    const char ok = fd >= 0 ? 'y' : 'n';
    // The byte goes out only after create_locked_temp has returned, so the parent's read also
    // waits until the lock is held.
    if (write(pipe_fds[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(pipe_fds[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(sweep_stale_temps(dir.path), 0);
  kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed and the lock is gone; a sweep straight
  // after kill could still find it held.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(sweep_stale_temps(dir.path), 1);
  EXPECT_TRUE(fs::is_empty(dir.path));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(TempFileTest, TheSweepLeavesLinksDirectoriesAndOtherNamesAlone) {
  ScratchDir dir;
  put_file(dir / "target", "keep");
  // link01, dangle and subdir are six characters each, so these entries pass is_temp_name and only
  // their file type spares them.
  fs::create_symlink(dir / "target", dir / ".purgex-link01");
  fs::create_symlink(dir / "nothing", dir / ".purgex-dangle");
  fs::create_directory(dir / ".purgex-subdir");
  put_file(dir / ".purgex-del-abcdef", "aside");
  put_file(dir / ".purgex-short", "x");
  put_file(dir / "BBS_AD.001", "ad");
  put_file(dir / ".purgex-stale1", "old");
  EXPECT_EQ(sweep_stale_temps(dir.path), 1);
  EXPECT_FALSE(fs::exists(dir / ".purgex-stale1"));
  for (const char* name : {"target", ".purgex-del-abcdef", ".purgex-short", "BBS_AD.001"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir / ".purgex-link01"));
  // fs::exists follows links and would report false for this dangling one, hence is_symlink.
  EXPECT_TRUE(fs::is_symlink(dir / ".purgex-dangle"));
  EXPECT_TRUE(fs::is_directory(dir / ".purgex-subdir"));
  EXPECT_EQ(get_file(dir / "target"), "keep");
}

// The workers of one run make their temporary files at the same time.
TEST(TempFileTest, ThreadsMakingTempsAtOnceEachGetTheirOwnFile) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. Each worker appends only to made[t] of a
    // vector sized beforehand, so no mutex is needed.
    threads.emplace_back([&dir, &made, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path;
        const int fd = create_locked_temp(dir.path, 0600, &path);
        // An early return leaves this worker's list short, which the size check after the join
        // reports.
        if (fd < 0) return;
        made[t].push_back(path);
        close(fd);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> paths;
  for (const std::vector<std::string>& one : made) {
    EXPECT_EQ(one.size(), static_cast<size_t>(kEach));
    paths.insert(one.begin(), one.end());
  }
  // The set drops duplicates, so 8 * 25 = 200 entries mean that no path was handed out twice.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(sweep_stale_temps(dir.path), kThreads * kEach);
}

TEST(TempFileTest, ASweepOfAMissingDirectoryFails) {
  ScratchDir dir;
  EXPECT_EQ(sweep_stale_temps(dir / "missing"), -1);
}

}  // namespace
