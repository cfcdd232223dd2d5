// Temporary files that are published whole or removed.
#include "native/temp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "scratch.h"

namespace {

// A temporary file in dir holding bytes.
TempFile written_temp(const std::string& dir, const std::string& bytes) {
  // The caller becomes the one owner: the descriptor comes back still open and locked, and nothing
  // is removed here.
  TempFile temp;
  EXPECT_EQ(create_temp_in(dir, &temp), 0);
  EXPECT_EQ(write(temp.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return temp;
}

TEST(TempFile, OneNotPublishedIsRemovedAtTheEndOfTheScopeOfItsLastOwner) {
  ScratchDir dir;
  // Declared outside the block so that it outlives temp: the file has to survive the end of the
  // scope it was created in.
  TempFile kept;
  {
    TempFile temp = written_temp(dir.path, "half");
    kept = std::move(temp);
    // The move leaves -1 behind, which marks temp as holding nothing, so its destructor at the
    // brace below leaves the file to kept.
    EXPECT_EQ(temp.fd, -1);
  }
  EXPECT_EQ(listing(dir.path), std::filesystem::path(kept.path).filename().string() + "\n");
  // Assigning an empty TempFile removes the file held until then, with no call to discard_temp.
  kept = TempFile{};
  EXPECT_EQ(listing(dir.path), "");
}

TEST(TempFile, PublishAtPutsTheWholeFileInPlaceWithTheModeGivenOrNothing) {
  struct Case {
    const char* label;
    bool existing;   // a file is at the target before
    bool directory;  // the target is a directory that holds a file: the rename fails
    int error;
  };
  const Case cases[] = {
      {"new", false, false, 0},
      {"over a file", true, false, 0},
      {"over a directory", false, true, ENOTEMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    // The old mode 0600 differs from the 0640 passed below, so the last check shows that the
    // argument decides, not the file replaced.
    if (c.existing) put_file(dir / "ADS.DB", "old", 0600);
    if (c.directory) {
      ASSERT_EQ(mkdir((dir / "ADS.DB").c_str(), 0755), 0);
      put_file(dir / "ADS.DB/x", "x");
    }
    TempFile temp = written_temp(dir.path, "new bytes");
    const int error = publish_at(&temp, dir / "ADS.DB", 0640);
    // Either errno passes as the failed rename, since a file renamed over a directory may give
    // EISDIR instead of the table's ENOTEMPTY.
    EXPECT_TRUE(error == c.error || (c.directory && error == EISDIR)) << error;
    EXPECT_EQ(temp.fd, -1);
    // ADS.DB alone in the listing shows the temporary name gone after success and failure alike.
    EXPECT_EQ(listing(dir.path), "ADS.DB\n");
    if (c.directory) continue;
    EXPECT_EQ(get_file(dir / "ADS.DB"), "new bytes");
    struct stat st {};
    ASSERT_EQ(stat((dir / "ADS.DB").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// The context is the path's prefix, so number 2 gives "COPY.2" in the scratch directory.
bool copy_path(int number, void* context, std::string* host_path) {
  *host_path = *static_cast<std::string*>(context) + std::to_string(number);
  return true;
}

TEST(TempFile, PublishNumberedTakesTheFirstFreeNumberAndNeverReplaces) {
  ScratchDir dir;
  put_file(dir / "COPY.1", "taken");
  std::string prefix = dir / "COPY.";
  TempFile temp = written_temp(dir.path, "the ad");
  int number = 0;
  EXPECT_EQ(publish_numbered(&temp, 1, 3, copy_path, &prefix, &number), 0);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(get_file(dir / "COPY.1"), "taken");
  EXPECT_EQ(get_file(dir / "COPY.2"), "the ad");
  // With 1 taken from the start and 2 just published, this fills the range 1..3.
  put_file(dir / "COPY.3", "taken");
  // Every number taken: nothing is published and the temporary file is gone.
  temp = written_temp(dir.path, "another ad");
  EXPECT_EQ(publish_numbered(&temp, 1, 3, copy_path, &prefix, &number), EEXIST);
  EXPECT_EQ(listing(dir.path), "COPY.1\nCOPY.2\nCOPY.3\n");
}

}  // namespace
