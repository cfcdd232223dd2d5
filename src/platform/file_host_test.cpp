/*
 * Exercises the platform layer's file calls on real files in fresh scratch directories, setting up
 * and checking many of them with plain POSIX calls so that the layer is not its own witness.
 * Handles are opened, read to their end and matched with listed entries; then come attributes,
 * modification times and replacement through a temporary file. Several tests name a file in
 * another case than it has on disk, so they also rely on the layer's path lookup. Order matters
 * within a test, since later checks use the files, modes and open handles left by earlier steps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/platform.h"

namespace {

// Follows links, and keeps the permission bits with set-id and sticky. The zeroed struct makes a
// failed stat come out as mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Handles, AccessModes) {
  ScratchDir dir;
  std::string path = dir / "copy.001";
  // Nothing exists under the name yet, and a read-only open must not make it.
  EXPECT_EQ(open_handle(path.c_str(), kReadOnly, kDenyNone), -1);
  int h = open_handle(path.c_str(), kReadWriteNew, kDenyReadWrite);
  ASSERT_GE(h, 0);
  EXPECT_EQ(write_handle(h, "abc", 3), 3);
  EXPECT_EQ(close_handle(h), 0);
  EXPECT_EQ(open_handle(path.c_str(), kReadWriteNew, kDenyNone), -1);  // exists
  h = open_handle(path.c_str(), kReadWrite, kDenyNone);                // not emptied
  ASSERT_GE(h, 0);
  char buffer[8];
  EXPECT_EQ(read_handle(h, buffer, sizeof buffer), 3);
  EXPECT_EQ(read_handle(h, buffer, sizeof buffer), 0);
  close_handle(h);
  EXPECT_EQ(get_file(path), "abc");
  h = open_handle((dir / "made").c_str(), kReadWrite, kDenyNone);  // created when missing
  EXPECT_GE(h, 0);
  close_handle(h);
  // umask can only be read by setting it, so it is put back at once. With a mask of 022 the new
  // file must have mode 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(dir / "made"), 0666u & ~mask);
}

// A handle that denies writes takes its size at the open as its end: after a
// read that reached it, an outside writer's append is not read, as on the
// targets where nobody could write the file then. A deny-none handle reads
// what is there.
TEST(Handles, EndOfAHandleThatDeniesWrites) {
  struct Case {
    Sharing sharing;
    const char* expected;
  };
  const Case cases[] = {{kDenyWrite, "abc"}, {kDenyReadWrite, "abc"}, {kDenyNone, "abcdef"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "f", "abc");
    int h = open_handle((dir / "f").c_str(), kReadOnly, c.sharing);
    ASSERT_GE(h, 0);
    std::string got;
    // Larger than the 3 bytes in the file, so the first read is short and reaches the size noted
    // at the open. The append then makes the file 6 bytes long, and only the deny-none handle goes
    // on to read "def".
    char buffer[8];
    int n = read_handle(h, buffer, sizeof buffer);
    got.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // A plain open goes round the layer's sharing check, which lets the write happen even while
    // the handle denies it.
    int outside = open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(write(outside, "def", 3), 3);
    close(outside);
    while ((n = read_handle(h, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, c.expected) << c.sharing;
    close_handle(h);
    // The descriptor's next owner reads the file afresh.
    int again = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // The system hands out the lowest free descriptor, normally the number h just had. An end mark
    // surviving close_handle would make this read return 0 instead of 6.
    EXPECT_EQ(read_handle(again, buffer, sizeof buffer), 6);
    close(again);
  }
}

// The listed entry is opened in the listing's directory, under the name it
// has on disk, with the sharing asked for; a file that replaced it is opened
// then, and it is not the listed file.
TEST(Handles, OpenTheEntryJustListed) {
  ScratchDir dir;
  put_file(dir / "Odd.Txt", "listed");
  FileEntry entry{};
  FindState* find = nullptr;
  ASSERT_EQ(find_first((dir / "*.*").c_str(), &entry, &find), 0);
  EXPECT_STREQ(entry.name, "Odd.Txt");
  int h = open_listed_handle(find, kDenyReadWrite);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(handle_is_file(h, entry.id));
  // The upper-case name resolves to Odd.Txt, which the handle still open holds with
  // kDenyReadWrite.
  EXPECT_EQ(open_handle((dir / "ODD.TXT").c_str(), kReadOnly, kDenyNone), -1);  // denied
  char buffer[16];
  EXPECT_EQ(read_handle(h, buffer, sizeof buffer), 6);
  close_handle(h);
  // Made while the listed file still exists, so the two cannot share an inode and the identity
  // check after the rename has a real difference to find.
  put_file(dir / "new", "other");
  ASSERT_EQ(rename((dir / "new").c_str(), (dir / "Odd.Txt").c_str()), 0);
  h = open_listed_handle(find, kDenyReadWrite);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(handle_is_file(h, entry.id));
  close_handle(h);
  ASSERT_EQ(unlink((dir / "Odd.Txt").c_str()), 0);
  EXPECT_EQ(open_listed_handle(find, kDenyReadWrite), -1);
  find_close(find);
  EXPECT_EQ(open_listed_handle(nullptr, kDenyNone), -1);
}

TEST(Files, ReadOnlyAttributeAndDelete) {
  ScratchDir dir;
  put_file(dir / "ro.txt", "x", 0444);
  put_file(dir / "rw.txt", "x", 0640);
  EXPECT_TRUE(is_read_only((dir / "RO.TXT").c_str()));
  EXPECT_FALSE(is_read_only((dir / "RW.TXT").c_str()));
  EXPECT_EQ(set_writable((dir / "RO.TXT").c_str()), 0);
  EXPECT_FALSE(is_read_only((dir / "ro.txt").c_str()));
  // Only the owner's write bit is added: 0444 becomes 0644, while group and others stay read-only.
  EXPECT_EQ(mode_of(dir / "ro.txt"), 0644u);
  EXPECT_EQ(set_writable((dir / "none").c_str()), -1);
  EXPECT_EQ(delete_file((dir / "RO.TXT").c_str()), 0);
  EXPECT_EQ(get_file(dir / "ro.txt"), "<missing>");
  EXPECT_EQ(delete_file((dir / "RO.TXT").c_str()), -1);
}

// Only the file the name itself holds is made writable: a link, even to a
// read-only file, is refused and its target keeps its mode.
TEST(Files, ReadOnlyIsNeverClearedThroughALink) {
  ScratchDir dir;
  ScratchDir elsewhere;
  put_file(elsewhere / "TARGET", "x", 0444);
  ASSERT_EQ(symlink((elsewhere / "TARGET").c_str(), (dir / "AD.TXT").c_str()), 0);
  // A directory without write permission is refused as well, not only a link.
  mkdir((dir / "SUB").c_str(), 0555);
  for (const char* name : {"AD.TXT", "SUB"}) EXPECT_EQ(set_writable((dir / name).c_str()), -1) << name;
  EXPECT_EQ(mode_of(elsewhere / "TARGET"), 0444u);
  EXPECT_EQ(mode_of(dir / "SUB"), 0555u);
  put_file(dir / "PLAIN.TXT", "x", 0440);
  EXPECT_EQ(set_writable((dir / "PLAIN.TXT").c_str()), 0);
  EXPECT_EQ(mode_of(dir / "PLAIN.TXT"), 0640u);
}

TEST(Files, TimeCarriedFromOneFileToAnother) {
  ScratchDir dir;
  put_file(dir / "src", "x");
  put_file(dir / "dst", "y");
  int source = open_handle((dir / "src").c_str(), kReadOnly, kDenyWrite);
  int dest = open_handle((dir / "dst").c_str(), kReadWrite, kDenyReadWrite);
  ASSERT_GE(source, 0);
  ASSERT_GE(dest, 0);
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time, the one carried over.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
  ASSERT_EQ(futimens(source, times), 0);
  FileTime time{};
  ASSERT_EQ(get_file_time(source, &time), 0);
  EXPECT_EQ(time.seconds, 1234567890);
  EXPECT_EQ(time.nanoseconds, 123456789);
  // Writing updates the modification time, so the write has to come before set_file_time. The
  // final stat follows both closes, to show that closing does not disturb the time either.
  EXPECT_EQ(write_handle(dest, "z", 1), 1);
  ASSERT_EQ(set_file_time(dest, time), 0);
  close_handle(source);
  close_handle(dest);
  struct stat st {};
  ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

// Runs the whole replacement and names the step that failed. The stream is closed before the
// replace so that its buffered bytes are in the file when it takes the target's name. The
// temporary path goes back through temp, letting callers check where it was and whether it is
// gone.
std::string rewrite(const std::string& target, const std::string& bytes, std::string* temp) {
  Stream* s = create_temp_beside(target.c_str(), temp);
  if (s == nullptr) return "no temp";
  write_bytes(s, bytes.data(), bytes.size());
  if (close_stream(s) != 0) return "close failed";
  return replace_file(*temp, target.c_str()) == 0 ? "ok" : "replace failed";
}

TEST(Replace, KeepsPermissionsAndHidesTemp) {
  ScratchDir dir;
  put_file(dir / "ads.db", "old", 0640);
  std::string temp;
  Stream* s = create_temp_beside((dir / "ADS.DB").c_str(), &temp);
  ASSERT_NE(s, nullptr);
  // rfind from position 0 is a prefix test: the temporary file is in the target's own directory
  // under a dot name, which the listing below must skip while the stream is open.
  EXPECT_EQ(temp.rfind(dir.path + "/.", 0), 0u) << temp;
  FileEntry entry{};
  FindState* state = nullptr;
  ASSERT_EQ(find_first((dir / "*.*").c_str(), &entry, &state), 0);
  EXPECT_STREQ(entry.name, "ads.db");
  EXPECT_NE(find_next(state, &entry), 0);
  find_close(state);
  write_bytes(s, "new", 3);
  ASSERT_EQ(close_stream(s), 0);
  ASSERT_EQ(replace_file(temp, (dir / "ADS.DB").c_str()), 0);
  EXPECT_EQ(get_file(dir / "ads.db"), "new");
  EXPECT_EQ(mode_of(dir / "ads.db"), 0640u);
  EXPECT_EQ(get_file(temp), "<missing>");
  // A missing target is created.
  EXPECT_EQ(rewrite(dir / "FRESH.DB", "f", &temp), "ok");
  EXPECT_EQ(get_file(dir / "FRESH.DB"), "f");
}

TEST(Replace, FollowsSymbolicLinks) {
  ScratchDir dir;
  mkdir((dir / "real").c_str(), 0755);
  put_file(dir / "real/ads.db", "old", 0600);
  symlink("real/ads.db", (dir / "hop").c_str());
  // Two links in a row: link.db leads to hop, and hop to real/ads.db. The temporary file must be
  // made in real, beside the final file, and the replacement must leave the links standing.
  symlink("hop", (dir / "link.db").c_str());
  std::string temp;
  EXPECT_EQ(rewrite(dir / "LINK.DB", "new", &temp), "ok");
  EXPECT_EQ(temp.rfind(dir.path + "/real/.", 0), 0u) << temp;
  struct stat st {};
  ASSERT_EQ(lstat((dir / "link.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get_file(dir / "real/ads.db"), "new");
  EXPECT_EQ(mode_of(dir / "real/ads.db"), 0600u);
}

TEST(Replace, FailureRemovesTemp) {
  ScratchDir dir;
  mkdir((dir / "target").c_str(), 0755);
  put_file(dir / "target/inside", "x");
  std::string temp;
  EXPECT_EQ(rewrite(dir / "target", "new", &temp), "replace failed");  // a full directory
  // The temporary path was filled in before the replace failed, so it can still be looked up here.
  EXPECT_EQ(get_file(temp), "<missing>");
  EXPECT_EQ(create_temp_beside((dir / "no/such/dir/x").c_str(), &temp), nullptr);
}

}  // namespace
