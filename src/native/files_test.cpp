// The delete that removes only the file examined.
#include "native/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "scratch.h"

namespace {

// Each case gets a fresh scratch directory, where AD.TXT is written and examined with lstat. The
// case's step then alters either the file or the examined record, and remove_if_same is called
// with that record. Its result, the directory listing and any content left are checked against the
// case's row.
TEST(RemoveIfSame, RemovesTheFileExaminedAndNothingElse) {
  struct Case {
    const char* label;
    // What happens between the examination (*examined) and the delete.
    void (*meanwhile)(const ScratchDir& dir, struct stat* examined);
    int error;
    const char* left;  // the content under the name after, "" when it is gone
  };
  const Case cases[] = {
      {"unchanged", [](const ScratchDir&, struct stat*) {}, 0, ""},
      {"grown", [](const ScratchDir& dir, struct stat*) { put_file(dir / "AD.TXT", "the ad and more"); }, ESTALE,
       "the ad and more"},
      {"another file in its place",
       [](const ScratchDir& dir, struct stat*) {
         // Made while AD.TXT still exists, so the two files cannot share an inode number; a file
         // created after a removal might be given the old one again.
         put_file(dir / "other", "a new upload");
         rename((dir / "other").c_str(), (dir / "AD.TXT").c_str());
       },
       ESTALE, "a new upload"},
      {"edited in place, its times put back",
       [](const ScratchDir& dir, struct stat*) { ASSERT_TRUE(edit_in_place(dir / "AD.TXT", "THE AD")); }, ESTALE,
       "THE AD"},
      {"examined at another time", [](const ScratchDir&, struct stat* examined) { examined->st_mtim.tv_nsec ^= 1; },
       ESTALE, "the ad"},
      {"examined at another change time",
       [](const ScratchDir&, struct stat* examined) { examined->st_ctim.tv_nsec ^= 1; }, ESTALE, "the ad"},
      {"examined at another size", [](const ScratchDir&, struct stat* examined) { ++examined->st_size; }, ESTALE,
       "the ad"},
      {"examined as another inode", [](const ScratchDir&, struct stat* examined) { ++examined->st_ino; }, ESTALE,
       "the ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    put_file(dir / "AD.TXT", "the ad");
    struct stat examined {};
    // lstat does not follow a symbolic link, matching the AT_SYMLINK_NOFOLLOW lookups in
    // remove_if_same.
    ASSERT_EQ(lstat((dir / "AD.TXT").c_str(), &examined), 0);
    c.meanwhile(dir, &examined);
    const Fd dir_fd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The step has finished by now, so each ESTALE comes from the comparison before the rename,
    // and the move back is not reached.
    EXPECT_EQ(remove_if_same(dir_fd.fd, "AD.TXT", examined), c.error);
    // Only the name stays, or nothing: no hidden name of the delete is left.
    EXPECT_EQ(listing(dir.path), c.error == 0 ? "" : "AD.TXT\n");
    if (c.error != 0) {
      EXPECT_EQ(get_file(dir / "AD.TXT"), c.left);
    }
  }
}

}  // namespace
