// The archive held for its rewrite: why a path is not held, the rename over
// it only while its name holds the file read, and the write-back thread's
// flush error given back.
#include "native/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "hostio/fault.h"
#include "native/temp.h"
#include "scratch.h"

namespace {

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

TEST(HoldFile, HoldsARegularFileAndSaysWhyItHoldsAnythingElseNot) {
  struct Case {
    const char* name;
    HoldError hold;
    int error;
  };
  const Case cases[] = {
      {"a.zip", HoldError::kNone, 0},
      {"link.zip", HoldError::kSymbolicLink, ELOOP},
      {"dir.zip", HoldError::kNotRegularFile, 0},
      {"missing.zip", HoldError::kSystem, ENOENT},
      {"no-dir/a.zip", HoldError::kSystem, ENOENT},
  };
  ScratchDir dir;
  put_file(dir / "a.zip", "PK");
  ASSERT_EQ(symlink("a.zip", (dir / "link.zip").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "dir.zip").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldFile held;
    int error = -1;
    EXPECT_EQ(hold_file(dir / c.name, &held, &error), c.hold);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(is_open(held.fd), c.hold == HoldError::kNone);
    EXPECT_EQ(is_open(held.dir_fd), c.hold == HoldError::kNone);
    if (c.hold == HoldError::kNone) {
      EXPECT_EQ(held.name, "a.zip");
      EXPECT_EQ(held.st.st_size, 2);
    }
  }
}

TEST(HoldFile, WhatIsHeldIsClosedAtTheEndOfTheScopeOfItsLastOwner) {
  ScratchDir dir;
  put_file(dir / "a.zip", "PK");
  int fd = -1, dir_fd = -1;
  {
    HeldFile moved;
    {
      HeldFile held;
      int error = 0;
      ASSERT_EQ(hold_file(dir / "a.zip", &held, &error), HoldError::kNone);
      fd = held.fd;
      dir_fd = held.dir_fd;
      moved = std::move(held);
      EXPECT_EQ(held.fd, -1);
    }
    EXPECT_TRUE(is_open(fd));
    EXPECT_TRUE(is_open(dir_fd));
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_FALSE(is_open(dir_fd));
}

TEST(PublishOver, RenamesOverTheHeldFileOnlyWhileItsNameHoldsTheFileRead) {
  struct Case {
    const char* label;
    // What happens to the held file (or to what its fstat gave) before the rename.
    void (*meanwhile)(const ScratchDir& dir, HeldFile* held);
    int error;
    const char* left;  // the content under the name after
  };
  const Case cases[] = {
      {"unchanged", [](const ScratchDir&, HeldFile*) {}, 0, "the new archive"},
      {"rewritten by another program",
       [](const ScratchDir& dir, HeldFile*) { put_file(dir / "a.zip", "another upload", 0640); }, ESTALE,
       "another upload"},
      {"another file in its place",
       [](const ScratchDir& dir, HeldFile*) {
         put_file(dir / "b.zip", "a new upload", 0640);
         rename((dir / "b.zip").c_str(), (dir / "a.zip").c_str());
       },
       ESTALE, "a new upload"},
      {"edited in place, its times put back",
       [](const ScratchDir& dir, HeldFile*) { ASSERT_TRUE(edit_in_place(dir / "a.zip", "THE UPLOAD")); }, ESTALE,
       "THE UPLOAD"},
      {"read at another time", [](const ScratchDir&, HeldFile* held) { held->st.st_mtim.tv_nsec ^= 1; }, ESTALE,
       "the upload"},
      {"read at another change time", [](const ScratchDir&, HeldFile* held) { held->st.st_ctim.tv_nsec ^= 1; },
       ESTALE, "the upload"},
      {"read at another size", [](const ScratchDir&, HeldFile* held) { ++held->st.st_size; }, ESTALE, "the upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    put_file(dir / "a.zip", "the upload", 0640);
    HeldFile held;
    int error = 0;
    ASSERT_EQ(hold_file(dir / "a.zip", &held, &error), HoldError::kNone);
    TempFile temp;
    ASSERT_EQ(create_temp_beside(held, &temp), 0);
    ASSERT_EQ(write(temp.fd, "the new archive", 15), 15);
    c.meanwhile(dir, &held);
    EXPECT_EQ(publish_over(&temp, held), c.error);
    EXPECT_EQ(temp.fd, -1);
    // The name holds one file, the new one or the one there: no temporary file is left.
    EXPECT_EQ(listing(dir.path), "a.zip\n");
    EXPECT_EQ(get_file(dir / "a.zip"), c.left);
    struct stat st {};
    ASSERT_EQ(stat((dir / "a.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST(Writeback, TheFlushErrorOfItsThreadIsGivenBackToItsOwner) {
  for (const int error : {0, EIO, ENOSPC}) {
    ScratchDir dir;
    put_file(dir / "a.zip", "the upload");
    HeldFile held;
    int hold_error = 0;
    ASSERT_EQ(hold_file(dir / "a.zip", &held, &hold_error), HoldError::kNone);
    TempFile temp;
    ASSERT_EQ(create_temp_beside(held, &temp), 0);
    fail_call(HostCall::kDataSync, error == 0 ? 0 : 1, error);
    {
      Writeback writeback;
      start_writeback(held, temp, {ByteRange{0, 10}}, &writeback);
      EXPECT_EQ(wait_writeback(&writeback), error);
    }
    EXPECT_EQ(calls_counted(HostCall::kDataSync), 1);
    fail_call(HostCall::kAnyCall, 0, 0);
  }
}

// The name of group gid, or its number when it has none, as the step says it.
std::string group_word(gid_t gid) {
  const struct group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string user_word(uid_t uid) {
  const struct passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

// The new file is given the group, then the owner: a process that may
// only give it a group of its own is told that the owner failed. Only root
// can give the original another owner to copy.
TEST(PublishOver, AFailedChangeOfGroupOrOwnerIsNamedAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file another owner";
  struct Case {
    uid_t uid;
    gid_t gid;
    long failing;  // the change of owner or group that fails, counted from 1
    std::string step;
  };
  const Case cases[] = {
      {4321, 1, 1, "cannot give the new archive group " + group_word(1) + ", the original's"},
      {4321, 54321, 1, "cannot give the new archive group 54321, the original's"},
      {4321, 1, 2, "cannot give the new archive owner " + user_word(4321) + ", the original's"},
      {1, 0, 1, "cannot give the new archive owner " + user_word(1) + ", the original's"},
      {4321, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ScratchDir dir;
    put_file(dir / "a.zip", "the upload", 0640);
    ASSERT_EQ(chown((dir / "a.zip").c_str(), c.uid, c.gid), 0);
    HeldFile held;
    int error = 0;
    ASSERT_EQ(hold_file(dir / "a.zip", &held, &error), HoldError::kNone);
    TempFile temp;
    ASSERT_EQ(create_temp_beside(held, &temp), 0);
    ASSERT_EQ(write(temp.fd, "the new archive", 15), 15);
    fail_call(HostCall::kChown, c.failing, EPERM);
    std::string step = "left over";
    EXPECT_EQ(publish_over(&temp, held, &step), c.failing == 0 ? 0 : EPERM);
    fail_call(HostCall::kAnyCall, 0, 0);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(get_file(dir / "a.zip"), c.failing == 0 ? "the new archive" : "the upload");
    EXPECT_EQ(listing(dir.path), "a.zip\n");
  }
}

}  // namespace
