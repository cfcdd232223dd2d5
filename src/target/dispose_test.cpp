/*
 * Runs disposal against real scratch directories and checks the report line, the files left behind
 * and the storage number together. Most cases set up storage, put an ad in dir, preset
 * state.storage_number as the last number counted, and call the fixture's dispose, whose returned
 * text holds the whole detection line. Others call store_ad_copy or next_storage_number directly.
 * Where a list stream is open it must be closed before the list file is read back.
 */
#include "target/dispose.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "core/detect.h"
#include "target/scan_test_util.h"

namespace {

namespace fs = std::filesystem;

using DisposeTest = DisposeFixture;

TEST_F(DisposeTest, NextStorageNumberIsTheHighestNumberAfterTheFirstDot) {
  EXPECT_EQ(next_storage_number((storage.prefix() + "BBS_AD.*").c_str()), 0);
  for (const char* name : {"BBS_AD.002", "BBS_AD.010", "BBS_AD.TXT", "BBS_AD.12A", "BBS_AD", "BBS_AD.-50"})
    put_file(storage / name, "x");
  // Number reading stops at the first non-digit, so "12A" counts as 12 and beats 010. "TXT" and
  // the name without a dot give 0, and -50 never exceeds the starting 0.
  EXPECT_EQ(next_storage_number((storage.prefix() + "BBS_AD.*").c_str()), 12);
  fs::remove(storage / "BBS_AD.12A");
  EXPECT_EQ(next_storage_number((storage.prefix() + "BBS_AD.*").c_str()), 10);
  // A directory that does not exist ends the search at find_first, which leaves the highest number
  // at its initial 0.
  EXPECT_EQ(next_storage_number((storage.prefix() + "NOWHERE\\BBS_AD.*").c_str()), 0);
}

TEST_F(DisposeTest, StoredCopyHasTheAdsTimeAndIsWritable) {
  put_file(dir / "AD.TXT", std::string(9000, 'q'));  // more than one buffer
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(dir / "AD.TXT", when);
  // The source is made read-only to show that the copy takes over the time but not this attribute.
  fs::permissions(dir / "AD.TXT", fs::perms::owner_write, fs::perm_options::remove);
  ASSERT_EQ(store_ad_copy((dir / "AD.TXT").c_str(), (storage / "BBS_AD.001").c_str()), 0);
  EXPECT_EQ(get_file(storage / "BBS_AD.001"), std::string(9000, 'q'));
  EXPECT_EQ(fs::last_write_time(storage / "BBS_AD.001"), when);
  EXPECT_FALSE(is_read_only((storage / "BBS_AD.001").c_str()));
}

TEST_F(DisposeTest, CopyNeverOverwritesAndLeavesNoPartialFile) {
  put_file(dir / "AD.TXT", "new content of the ad");
  put_file(storage / "BBS_AD.001", "an earlier stored ad");
  // The copy itself succeeds under its temporary name; publish_file then refuses the taken name,
  // which gives -1 and not -2.
  EXPECT_EQ(store_ad_copy((dir / "AD.TXT").c_str(), (storage / "BBS_AD.001").c_str()), -1);
  EXPECT_EQ(get_file(storage / "BBS_AD.001"), "an earlier stored ad");
  // A source that cannot be opened creates no destination.
  EXPECT_EQ(store_ad_copy((dir / "NONE.TXT").c_str(), (storage / "BBS_AD.002").c_str()), -1);
  EXPECT_FALSE(fs::exists(storage / "BBS_AD.002"));
  // A write that fails part-way removes the destination.
  fail_writes_after(1);
  // The source fits in one buffer, so its single write is the one that fails. That counts as
  // part-way, hence -2.
  EXPECT_EQ(store_ad_copy((dir / "AD.TXT").c_str(), (storage / "BBS_AD.003").c_str()), -2);
  fail_writes_after(0);
  EXPECT_FALSE(fs::exists(storage / "BBS_AD.003"));
}

TEST_F(DisposeTest, StoredAdIsDeletedEvenWhenReadOnly) {
  set_storage(storage.prefix());
  put_file(dir / "AD.TXT", "ad text");
  // remove_or_list calls set_writable before it deletes, and this permission makes the test depend
  // on that step.
  fs::permissions(dir / "AD.TXT", fs::perms::owner_write, fs::perm_options::remove);
  ScanState state{};
  state.storage_number = 6;
  EXPECT_EQ(dispose("AD.TXT", &state), "\r\n      Keyword set #1 match:  AD.TXT stored as BBS_AD.007\r\n");
  EXPECT_FALSE(fs::exists(dir / "AD.TXT"));
  EXPECT_EQ(get_file(storage / "BBS_AD.007"), "ad text");
  EXPECT_EQ(state.storage_number, 7);
}

// Another run sharing the storage directory took numbers after this scan
// counted them: the copy goes to the next free number, over nothing.
TEST_F(DisposeTest, ANumberTakenMeanwhileGoesToTheNextFreeOne) {
  // Numbers are tried upwards from last_counted + 1. In the second case 5, 6 and 7 are taken, the
  // last under a lower-case name, so 8 is used. In the third, 1 to 4 are free but are not gone
  // back to.
  const struct {
    std::vector<const char*> taken;
    StorageNumber last_counted;
    const char* line;
    StorageNumber after;
  } cases[] = {
      {{"BBS_AD.001"}, 0, "stored as BBS_AD.002", 2},
      {{"BBS_AD.005", "BBS_AD.006", "bbs_ad.007"}, 4, "stored as BBS_AD.008", 8},
      {{}, 4, "stored as BBS_AD.005", 5},
  };
  for (const auto& c : cases) {
    ScratchDir fresh_storage;
    set_storage(fresh_storage.prefix());
    for (const char* name : c.taken) put_file(fresh_storage / name, "other run's ad");
    put_file(dir / "AD.TXT", "ad text");
    ScanState state{};
    state.storage_number = c.last_counted;
    EXPECT_EQ(dispose("AD.TXT", &state), std::string("\r\n      Keyword set #1 match:  AD.TXT ") + c.line + "\r\n");
    EXPECT_FALSE(fs::exists(dir / "AD.TXT"));
    EXPECT_EQ(state.storage_number, c.after);
    char stored[16];
    std::snprintf(stored, sizeof stored, "BBS_AD.%03d", static_cast<int>(c.after));
    EXPECT_EQ(get_file(fresh_storage / stored), "ad text");
    for (const char* name : c.taken) EXPECT_EQ(get_file(fresh_storage / name), "other run's ad") << name;
  }
}

TEST_F(DisposeTest, WhenEveryLaterNumberIsTakenTheAdIsKept) {
  if (kMaxStorageNumber > 999) GTEST_SKIP() << "too many numbers to fill";
  set_storage(storage.prefix());
  put_file(dir / "AD.TXT", "ad text");
  put_file(storage / "BBS_AD.998", "x");
  put_file(storage / "BBS_AD.999", "x");
  ScanState state{};
  // The first number tried is 998, then 999; both are taken, so publishing fails with EEXIST and
  // store_ad sets the state to the maximum. The next ad is then refused without a copy being
  // tried.
  state.storage_number = 997;
  EXPECT_EQ(dispose("AD.TXT", &state),
            "\r\n      Keyword set #1 match:  AD.TXT kept, no storage number left after BBS_AD.999\r\n");
  EXPECT_EQ(get_file(dir / "AD.TXT"), "ad text");
  EXPECT_EQ(state.storage_number, 999);
  // Two entries means that the temporary copy made before the numbers ran out is gone as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(storage.path), fs::directory_iterator{}), 2);
}

// A directory whose entries cannot be removed (a read-only mount here, as
// root passes over permission bits): the ad stays and its line says so.
TEST_F(DisposeTest, AFailedDeleteReportsTheAdKept) {
  const std::string mounted = dir / "RO";
  fs::create_directory(mounted);
  if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs mount here";
  put_file(mounted + "/AD.TXT", "ad text");
  // The ad has to be written while the mount still accepts writes, so it becomes read-only only
  // afterwards.
  ASSERT_EQ(mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const struct {
    bool stored;
    std::string line;
  } cases[] = {
      {false, "  RO/AD.TXT kept, delete failed"},
      {true, "  RO/AD.TXT stored as BBS_AD.001, kept, delete failed"},
  };
  for (const auto& c : cases) {
    // An empty prefix turns storing off, so the first case goes straight to the delete. In the
    // second the copy is made in storage, outside the mount, and only the delete fails.
    set_storage(c.stored ? storage.prefix() : "");
    ScanState state{};
    EXPECT_EQ(dispose("RO/AD.TXT", &state), "\r\n      Keyword set #1 match:" + c.line + "\r\n");
    EXPECT_EQ(get_file(mounted + "/AD.TXT"), "ad text");
  }
  EXPECT_EQ(get_file(storage / "BBS_AD.001"), "ad text");
  // The mount lies inside the scratch directory, so it has to be detached before that directory
  // can be removed.
  umount2(mounted.c_str(), MNT_DETACH);
}

TEST_F(DisposeTest, AFailedCopyKeepsTheAdAndUsesUpTheNumber) {
  // The storage directory does not exist, so no temporary file can be created there and the copy
  // fails at once.
  set_storage(storage.prefix() + "MISSING/");
  put_file(dir / "AD.TXT", "ad text");
  ScanState state{};
  state.storage_number = 0;
  const std::string list = dir / "LIST.TXT";
  state.list_stream = open_stream(list.c_str(), "at", kDenyReadWrite);
  EXPECT_EQ(dispose("AD.TXT", &state), "\r\n      Keyword set #1 match:  AD.TXT kept, copy to BBS_AD.001 failed\r\n");
  close_stream(state.list_stream);
  EXPECT_EQ(get_file(dir / "AD.TXT"), "ad text");
  // A failed copy makes store_ad return false, so remove_or_list is not called and the name does
  // not reach the list.
  EXPECT_EQ(get_file(list), "");
  // store_ad advances the state from 0 to 1 before it copies, and a failure does not give the
  // number back.
  EXPECT_EQ(state.storage_number, 1);
}

TEST_F(DisposeTest, NoStorageNumberLeftKeepsTheAd) {
  set_storage(storage.prefix());
  put_file(dir / "AD.TXT", "ad text");
  ScanState state{};
  // The limit is tested before the number is advanced, so it neither passes the maximum nor leads
  // to a copy.
  state.storage_number = static_cast<StorageNumber>(kMaxStorageNumber);
  const std::string expected = "\r\n      Keyword set #1 match:  AD.TXT kept, no storage number left after BBS_AD." +
                               std::to_string(kMaxStorageNumber) + "\r\n";
  EXPECT_EQ(dispose("AD.TXT", &state), expected);
  EXPECT_EQ(get_file(dir / "AD.TXT"), "ad text");
  EXPECT_EQ(state.storage_number, kMaxStorageNumber);
  EXPECT_TRUE(fs::is_empty(storage.path));
}

TEST_F(DisposeTest, WithAListFileTheAdStaysAndItsNameIsListed) {
  put_file(dir / "AD.TXT", "ad text");
  ScanState state{};
  const std::string list = dir / "LIST.TXT";
  state.list_stream = open_stream(list.c_str(), "at", kDenyReadWrite);
  // The result text is chosen before remove_or_list looks at list_stream, so a listed ad gets the
  // same "deleted" line as one that is removed.
  EXPECT_EQ(dispose("AD.TXT", &state), "\r\n      Keyword set #1 match:  AD.TXT deleted\r\n");
  close_stream(state.list_stream);
  EXPECT_EQ(get_file(dir / "AD.TXT"), "ad text");
  EXPECT_EQ(get_file(list), "AD.TXT\r\n");
}

TEST_F(DisposeTest, ALongNameIsNeverCut) {
  if (kShortNamesOnly) GTEST_SKIP() << "8.3 names only";
  // Four characters are left for ".TXT", which makes the longest name the platform's limit allows.
  const std::string name(kFileNameChars - 4, 'L');
  const std::string file = name + ".TXT";
  put_file(dir / file, "ad text");
  ScanState state{};
  EXPECT_EQ(dispose(file.c_str(), &state), "\r\n      Keyword set #1 match:  " + file + " deleted\r\n");
  EXPECT_FALSE(fs::exists(dir / file));
}

}  // namespace
