// The platform pieces that keep a scan from touching the wrong file: names
// that cannot be named back are not listed, a file's identity tells it from
// a replacement, and a copy appears under its name whole and never over
// another file.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "scratch.h"

#include <filesystem>
#include "platform/platform.h"

namespace {

std::set<std::string> listed(const std::string& dir) {
  std::set<std::string> names;
  FileEntry entry{};
  FindState* find = nullptr;
  for (int found = find_first((dir + "/*.*").c_str(), &entry, &find); found == 0; found = find_next(find, &entry))
    names.insert(entry.name);
  find_close(find);
  return names;
}

FileId id_of(const std::string& path) {
  FileEntry entry{};
  FindState* find = nullptr;
  EXPECT_EQ(find_first(path.c_str(), &entry, &find), 0) << path;
  find_close(find);
  return entry.id;
}

TEST(FileRobust, NamesTheTargetsForbidAreNeverListed) {
  ScratchDir dir;
  const char* forbidden[] = {"A\\B.TXT", "C:X.TXT", "A\nB.TXT", "A\x01.TXT", "Q?.TXT", "S*.TXT",
                             "L<.TXT",   "G>.TXT",  "P|.TXT",   "Q\".TXT",  "A\x1F.TXT"};
  for (const char* name : forbidden) put_file(dir / name, "x");
  put_file(dir / "OK.TXT", "x");
  put_file(dir / "\xFF\xFF.TXT", "x");
  EXPECT_EQ(listed(dir.path), (std::set<std::string>{"OK.TXT", "\xFF\xFF.TXT"}));
}

TEST(FileRobust, IdentityTellsTheFileFromAReplacement) {
  ScratchDir dir;
  const std::string path = dir / "AD.TXT";
  put_file(path, "the examined ad");
  const FileId examined = id_of(path);
  EXPECT_TRUE(is_same_file(path.c_str(), examined));
  int handle = open_handle(path.c_str(), kReadOnly, kDenyNone);
  EXPECT_TRUE(handle_is_same_file(handle, examined));
  close_handle(handle);

  // Put another file in its place: neither looked at nor removed as it.
  put_file(dir / "OTHER", "a different file");
  ASSERT_EQ(std::rename((dir / "OTHER").c_str(), path.c_str()), 0);
  EXPECT_FALSE(is_same_file(path.c_str(), examined));
  handle = open_handle(path.c_str(), kReadOnly, kDenyNone);
  EXPECT_FALSE(handle_is_same_file(handle, examined));
  close_handle(handle);
  EXPECT_EQ(delete_file_if_same(path.c_str(), examined), -1);
  EXPECT_EQ(get_file(path), "a different file");

  // Rewritten in place: the same inode, another size.
  const FileId second = id_of(path);
  put_file(path, "rewritten");
  EXPECT_EQ(delete_file_if_same(path.c_str(), second), -1);
  EXPECT_EQ(get_file(path), "rewritten");

  // Unchanged: removed, and nothing is left under another name.
  EXPECT_EQ(delete_file_if_same(path.c_str(), id_of(path)), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  EXPECT_EQ(delete_file_if_same(path.c_str(), second), -1);  // gone
}

// A listing is of the directory as it was when it began, each entry once:
// files made meanwhile are left out, one moved away and back is not listed
// again, a case twin made meanwhile is not listed in the place of the name
// that was there, and the case-twin rule holds among many names, by the
// names there were when it began.
TEST(FileRobust, AListingTakesEachEntryOfItsStartOnce) {
  ScratchDir dir;
  std::set<std::string> expected;
  char name[32];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(name, sizeof name, i % 3 == 0 ? "low%04d.txt" : "F%04d.TXT", i);
    put_file(dir / name, "x");
    expected.insert(name);
  }
  put_file(dir / "twin.txt", "x");  // its upper-case form exists: not listed
  put_file(dir / "TWIN.TXT", "x");
  put_file(dir / "Pair.txt", "x");  // two twins, neither upper-case: neither listed
  put_file(dir / "pAIR.txt", "x");
  put_file(dir / "dup.txt", "x");  // its twin goes during the listing: still not listed
  put_file(dir / "DUP.TXT", "x");
  expected.insert("TWIN.TXT");
  for (int i = 0; i < 20; ++i) {  // twins made during the listing never take their place
    std::snprintf(name, sizeof name, "UP%02d.TXT", i);
    put_file(dir / name, "x");
    expected.insert(name);
  }
  std::multiset<std::string> names;
  FileEntry entry{};
  FindState* find = nullptr;
  for (int found = find_first((dir.path + "/*.*").c_str(), &entry, &find); found == 0;
       found = find_next(find, &entry)) {
    if (names.empty()) {
      const std::string first = dir / entry.name;
      ASSERT_EQ(std::rename(first.c_str(), (dir / ".aside").c_str()), 0);
      ASSERT_EQ(std::rename((dir / ".aside").c_str(), first.c_str()), 0);
      std::remove((dir / "DUP.TXT").c_str());
      for (int i = 0; i < 50; ++i) {
        std::snprintf(name, sizeof name, "NEW%02d.TXT", i);
        put_file(dir / name, "x");
      }
      for (int i = 0; i < 20; ++i) {
        std::snprintf(name, sizeof name, "up%02d.txt", i);
        put_file(dir / name, "x");
      }
    }
    names.insert(entry.name);
  }
  find_close(find);
  names.erase("DUP.TXT");  // listed only when it came first
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

TEST(FileRobust, APublishedCopyAppearsWholeAndNeverOverAnotherFile) {
  ScratchDir dir;
  const std::string target = dir / "BBS_AD.001";
  std::string temp;
  int handle = create_temp_handle_beside(target.c_str(), &temp);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(write_handle(handle, "copy", 4), 4);
  // While it is written it has a hidden name and is not listed.
  EXPECT_EQ(temp.rfind(dir.path + "/.purgex-", 0), 0u) << temp;
  EXPECT_TRUE(listed(dir.path).empty());
  EXPECT_EQ(close_handle(handle), 0);
  EXPECT_EQ(publish_file(temp, target.c_str()), 0);
  EXPECT_EQ(get_file(target), "copy");

  // A second copy for the same name fails and leaves nothing behind.
  handle = create_temp_handle_beside(target.c_str(), &temp);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(write_handle(handle, "other", 5), 5);
  close_handle(handle);
  EXPECT_EQ(publish_file(temp, target.c_str()), -1);
  EXPECT_EQ(get_file(target), "copy");
  EXPECT_EQ(listed(dir.path), (std::set<std::string>{"BBS_AD.001"}));
  EXPECT_FALSE(std::filesystem::exists(temp));
  // A directory that does not exist takes no temporary file.
  EXPECT_EQ(create_temp_handle_beside((dir / "MISSING/BBS_AD.001").c_str(), &temp), -1);
}

}  // namespace
