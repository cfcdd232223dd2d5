// Disposal when the file changes under it or the disk fills: only the file
// that was examined is copied or deleted, and no partial copy is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "capture.h"
#include "core/detect.h"
#include "target/dispose.h"
#include "target/scan_test_util.h"

namespace {

namespace fs = std::filesystem;

// Gives disposal an entry that no longer fits the file on disk, or a disk that refuses a write,
// and checks what is left in both directories. A test takes the entry with listed while the
// examined file is still in place, then makes the change, then disposes with the old entry. SetUp
// switches storing on, so a copy made by mistake would show up in storage.
class DisposeFaultTest : public DisposeFixture {
 protected:
  void SetUp() override {
    DisposeFixture::SetUp();
    set_storage(storage.prefix());
  }
  // The listed entry of a file that must be there.
  FileEntry listed(const char* name) {
    // This lookup only proves that the file is there; its entry is dropped and the base's listed
    // supplies the one returned.
    FindState* find = nullptr;
    FileEntry entry{};
    EXPECT_EQ(find_first((dir / name).c_str(), &entry, &find), 0);
    find_close(find);
    return DisposeFixture::listed(name);
  }
};

TEST_F(DisposeFaultTest, AFileChangedAfterItWasExaminedIsNeitherCopiedNorDeleted) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
  };
  const Case cases[] = {
      {"replaced", [](const std::string& p) { put_file(p + ".new", "not an ad at all");
                                              fs::rename(p + ".new", p); }},
      {"rewritten", [](const std::string& p) { put_file(p, "an ad no more"); }},
      {"removed", [](const std::string& p) { fs::remove(p); }},
  };
  for (const Case& c : cases) {
    put_file(dir / "AD.TXT", "ad text");
    const FileEntry entry = listed("AD.TXT");
    c.change(dir / "AD.TXT");
    const std::string after = fs::exists(dir / "AD.TXT") ? get_file(dir / "AD.TXT") : "";
    ScanState state{};
    EXPECT_EQ(dispose(entry, &state), "\r\n      Keyword set #1 match:  AD.TXT kept, changed after it was checked\r\n")
        << c.what;
    EXPECT_EQ(fs::exists(dir / "AD.TXT") ? get_file(dir / "AD.TXT") : "", after) << c.what;
    EXPECT_TRUE(fs::is_empty(storage.path)) << c.what;
    // dispose_ad compares the file's identity before it calls store_ad, which is where a number is
    // taken, so none is used up.
    EXPECT_EQ(state.storage_number, 0) << c.what;
  }
}

TEST_F(DisposeFaultTest, ACopyOfAnotherFileThanTheExaminedOneIsRefused) {
  put_file(dir / "AD.TXT", "ad text");
  const FileEntry entry = listed("AD.TXT");
  put_file(dir / "AD.NEW", "a newcomer");
  fs::rename(dir / "AD.NEW", dir / "AD.TXT");
  // The source opens, but its identity differs from entry.id, so copy_to_temp gives up before it
  // creates a temporary file.
  EXPECT_EQ(store_ad_copy((dir / "AD.TXT").c_str(), (storage / "BBS_AD.001").c_str(), &entry.id), -1);
  EXPECT_TRUE(fs::is_empty(storage.path));
}

TEST_F(DisposeFaultTest, AFullDiskLeavesNoPartialCopyUnderAnyNameAndKeepsTheAd) {
  put_file(dir / "AD.TXT", std::string(20000, 'a'));  // three buffers
  // The three values move the failure across the three writes that the copy needs.
  for (long n : {1L, 2L, 3L}) {
    fail_writes_after(n);
    ScanState state{};
    const std::string out = dispose(listed("AD.TXT"), &state);
    fail_writes_after(0);
    EXPECT_EQ(out, "\r\n      Keyword set #1 match:  AD.TXT kept, copy to BBS_AD.001 failed\r\n") << n;
    EXPECT_EQ(get_file(dir / "AD.TXT"), std::string(20000, 'a'));
    EXPECT_TRUE(fs::is_empty(storage.path)) << n;
  }
}

}  // namespace
