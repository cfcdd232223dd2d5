// The run's own files: their reads at and past the limit, the kinds of file
// never read, and the names of the stored copies.
#include "native/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch.h"

namespace {

// Sizes sit at the limit and one byte past it, for both choices of PastLimit: exactly 10 bytes of
// 10 are read whole either way, while 11 of 10 give nothing under kRefused and the first 10 under
// kUnread.
TEST(OwnFiles, AReadStopsAtItsLimitOrRefusesWhatPassesIt) {
  struct Case {
    size_t size;
    size_t limit;
    PastLimit past;
    OwnStatus status;
    size_t read;  // bytes given back
  };
  const Case cases[] = {
      {0, 10, PastLimit::kRefused, OwnStatus::kRead, 0},
      {10, 10, PastLimit::kRefused, OwnStatus::kRead, 10},
      {11, 10, PastLimit::kRefused, OwnStatus::kTooLarge, 0},
      {10, 10, PastLimit::kUnread, OwnStatus::kRead, 10},
      {11, 10, PastLimit::kUnread, OwnStatus::kRead, 10},
      {200000, 196608, PastLimit::kUnread, OwnStatus::kRead, 196608},  // past several steps of the read
      {200000, 300000, PastLimit::kRefused, OwnStatus::kRead, 200000},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string content(c.size, '\0');
    // The letters repeat every 26 bytes, which divides no power of two, so a block of such a size
    // that is lost or put in the wrong place changes the text compared below.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    put_file(dir / "f", content);
    // Filled beforehand so that a read which appends, or a refusal which leaves the old text,
    // fails the comparison: the refused case expects an empty string.
    std::string bytes = "left from before";
    const OwnRead read = read_own_file(dir / "f", c.limit, c.past, &bytes);
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(bytes, content.substr(0, c.read));
  }
}

TEST(OwnFiles, WhatIsNoRegularFileIsNeverRead) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  struct Case {
    std::string path;
    OwnStatus status;
    std::string words;
  };
  const Case cases[] = {
      {dir / "fifo", OwnStatus::kNotRegular, "a fifo, not a regular file"},  // no writer: an open would wait
      {"/dev/zero", OwnStatus::kNotRegular, "a device, not a regular file"},  // no end
      {dir / "dir", OwnStatus::kNotRegular, "a directory, not a regular file"},
      {dir / "none", OwnStatus::kFailed, "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string bytes;
    const OwnRead read = read_own_file(c.path, 1000, PastLimit::kUnread, &bytes);
    EXPECT_EQ(read.status, c.status) << c.path;
    // The words come from the mode for kNotRegular and from the errno for kFailed, so this checks
    // those fields of the result too.
    EXPECT_EQ(own_read_failure(read), c.words) << c.path;
    EXPECT_EQ(bytes, "") << c.path;
  }
}

TEST(OwnFiles, StoredCopiesAreTheStemInAnyCaseAndDigits) {
  OwnFiles own;
  // The stem is set by hand in upper case, as the field requires; no storage directory is needed,
  // since only the name is judged.
  own.storage_stem = "BBS_AD.";
  struct Case {
    const char* name;
    bool copy;
  };
  // At least one digit must follow the stem, in any number, up to the very end of the name.
  const Case cases[] = {{"BBS_AD.001", true},  {"bbs_ad.7", true},      {"BBS_AD.1000", true},
                        {"BBS_AD.", false},    {"BBS_AD.ZIP", false},   {"BBS_AD.001.TXT", false},
                        {"XBBS_AD.001", false}, {"BBS_AD.00x", false}, {"BBS_AD", false}};
  for (const Case& c : cases) EXPECT_EQ(is_stored_copy_name(own, c.name), c.copy) << c.name;
}

TEST(OwnFiles, TheRunsFilesAreKnownByIdentityWhateverPathNamesThem) {
  ScratchDir dir;
  put_file(dir / "p.cfg", "x");
  put_file(dir / "ads.db", "x");
  put_file(dir / "real.log", "x");
  ASSERT_EQ(symlink("real.log", (dir / "scan.log").c_str()), 0);
  ASSERT_EQ(link((dir / "ads.db").c_str(), (dir / "db.hard").c_str()), 0);
  Settings settings;
  settings.file = dir / "p.cfg";
  settings.ads_db = dir / "./ads.db";
  settings.log_file = dir / "scan.log";  // a link: the link itself, never what it names
  settings.name_list = dir / "missing.lst";
  // Identities are taken at this call, so the files and links above must exist first; the missing
  // name list must not disturb the others.
  const OwnFiles own = own_files_of(settings);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {{dir / "p.cfg", "the run's own configuration"},
                        {dir / "db.hard", "the run's own database"},
                        {dir / "real.log", nullptr}};
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    const char* reason = own_file_reason(own, st);
    // Compares text and also accepts null against null, which real.log needs: the log's entry is
    // the link's own inode, not its target's.
    EXPECT_STREQ(reason, c.reason) << c.path;
  }
}

}  // namespace
