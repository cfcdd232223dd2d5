// The quarantine's move: the first free name, the note beside it, nothing
// moved that changed after it was examined, and, over the fault seam of the
// file-system calls, the upload never lost whichever call fails, on one
// file system (a rename) and across two (a copy, compared, then the
// original removed).
#include "native/quarantine.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostio/fault.h"
#include "native/replace.h"
#include "scratch.h"

namespace {

const std::string kUpload = "PK\x03\x04 a damaged upload " + std::string(200000, 'u');
const char kNote[] = "reason: damaged\n";

// A quarantine directory on another file system than the scratch
// directories: under /dev/shm where that is one, else a tmpfs mounted in
// the scratch directory; path "" when there is neither.
struct OtherFileSystem {
  ScratchDir scratch;
  std::string path;
  bool mounted = false;
  OtherFileSystem() {
    struct stat here {}, shm {};
    char name[] = "/dev/shm/purgex-quarantine-XXXXXX";
    if (stat(scratch.path.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
        mkdtemp(name) != nullptr) {
      path = name;
      return;
    }
    if (mount("tmpfs", scratch.path.c_str(), "tmpfs", 0, "size=4m") == 0) path = scratch.path, mounted = true;
  }
  ~OtherFileSystem() {
    if (mounted) umount(path.c_str());
    else if (!path.empty()) run_command("rm -rf '" + path + "'");
  }
};

// An upload held as clean holds it, and a quarantine on the same file
// system or, with other, on another.
struct Upload {
  ScratchDir dir;
  std::unique_ptr<OtherFileSystem> other;
  std::string quarantine;
  HeldFile held;
  explicit Upload(bool across) {
    mkdir((dir / "up").c_str(), 0755);
    put_file(dir / "up/t.zip", kUpload, 0640);
    if (across) {
      other = std::make_unique<OtherFileSystem>();
      quarantine = other->path;
    } else {
      quarantine = dir / "q";
      mkdir(quarantine.c_str(), 0755);
    }
    int error = 0;
    EXPECT_EQ(hold_file(dir / "up/t.zip", &held, &error), HoldError::kNone);
  }
};

TEST(Quarantine, AFileTakesTheFirstOfItsNamesThatNothingHasAndItsNoteGoesBesideIt) {
  struct Case {
    const char* label;
    std::vector<const char*> there;  // names in the quarantine before
    const char* taken;
  };
  const Case cases[] = {
      {"none", {}, "t.zip"},
      {"the name", {"t.zip"}, "t.zip.1"},
      {"the name and its first number", {"t.zip", "t.zip.1"}, "t.zip.2"},
      {"a gap", {"t.zip", "t.zip.2"}, "t.zip.1"},
      {"a note whose file is gone", {"t.zip.why"}, "t.zip"},
  };
  for (const bool across : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (across ? ", across file systems" : ""));
      Upload s(across);
      if (s.quarantine.empty()) GTEST_SKIP() << "no other file system: /dev/shm is this one, no tmpfs mounts here";
      for (const char* name : c.there) put_file(s.quarantine + "/" + name, "there before");
      EXPECT_EQ(quarantine_path_free(s.quarantine, s.held), s.quarantine + "/" + c.taken);
      Quarantined moved;
      ASSERT_EQ(quarantine_held(s.held, s.quarantine, kNote, &moved), 0);
      EXPECT_EQ(moved.path, s.quarantine + "/" + c.taken);
      EXPECT_EQ(moved.note_error, 0);
      EXPECT_EQ(get_file(moved.path), kUpload);
      EXPECT_EQ(get_file(moved.path + ".why"), kNote);
      EXPECT_EQ(listing(s.dir / "up"), "");
      for (const char* name : c.there) {
        if (std::string(name).find(".why") == std::string::npos) {
          EXPECT_EQ(get_file(s.quarantine + "/" + name), "there before");
        }
      }
      // Renamed, the file keeps its mode; copied, its bytes are all that counts.
      struct stat st {};
      ASSERT_EQ(stat(moved.path.c_str(), &st), 0);
      if (!across) {
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
    }
  }
}

TEST(Quarantine, AFileThatChangedAfterItWasExaminedStaysWhereItIs) {
  struct Case {
    const char* label;
    void (*meanwhile)(const ScratchDir& dir, HeldFile* held);
    const char* left;  // the content under the upload's name after
  };
  const Case cases[] = {
      {"rewritten", [](const ScratchDir& dir, HeldFile*) { put_file(dir / "up/t.zip", "rewritten", 0640); },
       "rewritten"},
      {"another file in its place",
       [](const ScratchDir& dir, HeldFile*) {
         put_file(dir / "up/u.zip", "another upload");
         rename((dir / "up/u.zip").c_str(), (dir / "up/t.zip").c_str());
       },
       "another upload"},
      {"read at another change time", [](const ScratchDir&, HeldFile* held) { held->st.st_ctim.tv_nsec ^= 1; },
       nullptr},
  };
  for (const bool across : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (across ? ", across file systems" : ""));
      Upload s(across);
      if (s.quarantine.empty()) GTEST_SKIP() << "no other file system: /dev/shm is this one, no tmpfs mounts here";
      c.meanwhile(s.dir, &s.held);
      Quarantined moved;
      EXPECT_EQ(quarantine_held(s.held, s.quarantine, kNote, &moved), ESTALE);
      EXPECT_EQ(get_file(s.dir / "up/t.zip"), c.left != nullptr ? c.left : kUpload);
      EXPECT_EQ(listing(s.dir / "up"), "t.zip\n");
      EXPECT_EQ(listing(s.quarantine), "");
    }
  }
}

// Where the file is after a move that returned error: whole at its name
// and nothing in the quarantine, or (0) whole in the quarantine only.
void expect_not_lost(const Upload& s, int error, const Quarantined& moved, const std::string& trace) {
  if (error != 0) {
    EXPECT_EQ(get_file(s.dir / "up/t.zip"), kUpload) << trace;
    EXPECT_EQ(listing(s.dir / "up"), "t.zip\n") << trace;
    EXPECT_EQ(listing(s.quarantine), "") << trace;
    return;
  }
  EXPECT_EQ(get_file(moved.path), kUpload) << trace;
  EXPECT_EQ(listing(s.dir / "up"), "") << trace;
  EXPECT_EQ(listing(s.quarantine), moved.note_error == 0 ? "t.zip\nt.zip.why\n" : "t.zip\n") << trace;
}

TEST(Quarantine, WhicheverCallFailsTheUploadIsWholeWhereItWasOrInTheQuarantine) {
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "on one file system");
    long calls = 0;
    {
      Upload s(across);
      if (s.quarantine.empty()) GTEST_SKIP() << "no other file system: /dev/shm is this one, no tmpfs mounts here";
      Quarantined moved;
      fail_call(HostCall::kAnyCall, 0, 0);
      ASSERT_EQ(quarantine_held(s.held, s.quarantine, kNote, &moved), 0);
      calls = calls_counted(HostCall::kAnyCall);
      const std::vector<HostCall> made = calls_made();
      // The copy reads, writes, flushes, links or renames and removes: each is failed below.
      for (const HostCall kind : {HostCall::kRead, HostCall::kWrite, HostCall::kSync, HostCall::kRename,
                                  HostCall::kUnlink}) {
        if (!across && (kind == HostCall::kRead || kind == HostCall::kUnlink)) continue;
        EXPECT_NE(std::find(made.begin(), made.end(), kind), made.end()) << static_cast<int>(kind);
      }
    }
    for (long n = 1; n <= calls; ++n) {
      for (const int error : {EIO, ENOSPC}) {
        Upload s(across);
        Quarantined moved;
        fail_call(HostCall::kAnyCall, n, error);
        const int result = quarantine_held(s.held, s.quarantine, kNote, &moved);
        const HostCall failed = failed_call();
        fail_call(HostCall::kAnyCall, 0, 0);
        expect_not_lost(s, result, moved, "call " + std::to_string(n) + " of " + std::to_string(calls) + " (kind " +
                                              std::to_string(static_cast<int>(failed)) + ") failing with " +
                                              std::strerror(error) + ": " + std::to_string(result));
      }
    }
  }
}

TEST(Quarantine, APathIsTheDirectoryJoinedWithTheNameAndItsNumber) {
  EXPECT_EQ(quarantine_path("q", "t.zip", 0), "q/t.zip");
  EXPECT_EQ(quarantine_path("q/", "t.zip", 2), "q/t.zip.2");
  EXPECT_EQ(quarantine_path("/", "t.zip", 0), "/t.zip");
  EXPECT_EQ(quarantine_path("", "t.zip", 1), "t.zip.1");
}

}  // namespace
