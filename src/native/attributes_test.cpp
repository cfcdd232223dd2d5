// A new file put in place of an original grants exactly what the original
// granted: its mode, its access ACL and every extended attribute, through
// both ways of replacing a file (publish_over for an archive, publish_at
// for the master), as getfacl and getfattr show them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "grants.h"
#include "native/replace.h"
#include "native/temp.h"
#include "scratch.h"

namespace {

// A way to put a written temporary file in place of the file at path.
struct Publisher {
  const char* name;
  int (*publish)(const std::string& path, const std::string& bytes);  // 0, or an errno
};

// As a clean puts a new archive in place.
int over_held(const std::string& path, const std::string& bytes) {
  HeldFile held;
  int error = 0;
  if (hold_file(path, &held, &error) != HoldError::kNone) return error;
  TempFile temp;
  if ((error = create_temp_beside(held, &temp)) != 0) return error;
  if (write(temp.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  return publish_over(&temp, held);
}

// As a rewrite of the master: the mode from a stat of the path.
int at_path(const std::string& path, const std::string& bytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  TempFile temp;
  if (const int error = create_temp_in(std::filesystem::path(path).parent_path(), &temp); error != 0) return error;
  if (write(temp.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  return publish_at(&temp, path, static_cast<int>(st.st_mode & 07777));
}

TEST(Attributes, ANewFileInPlaceOfAnOriginalGrantsWhatTheOriginalGranted) {
  const std::string why = why_no_attributes();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* label;
    mode_t mode;
    const char* commands;  // run on the original, "$f", in its directory "$d", once it is written
  };
  const Case cases[] = {
      {"a named user, the owning group reading only", 0640,
       "setfacl -m u:nobody:rw-,g::r--,m::rw- \"$f\" && setfattr -n user.x -v 1 \"$f\""},
      {"read-only, with attributes, one of them empty", 0444,
       "setfattr -n user.x -v 1 \"$f\" && setfattr -n user.empty \"$f\""},
      {"set-group-id, with an ACL", 02750, "setfacl -m u:nobody:r-x \"$f\""},
      {"no ACL, in a directory whose default ACL a new file takes", 0640, "setfacl -d -m u:nobody:rwx \"$d\""},
  };
  const Publisher publishers[] = {{"publish_over", over_held}, {"publish_at", at_path}};
  for (const Publisher& p : publishers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.label);
      ScratchDir dir;
      const std::string path = dir / "a.zip";
      put_file(path, "the upload", c.mode);
      std::string said;
      ASSERT_EQ(run_command("f=" + single_quoted(path) + " d=" + single_quoted(dir.path) + "; " + c.commands + " 2>&1", &said), 0)
          << said;
      const std::string before = grants_of(path);
      ASSERT_EQ(p.publish(path, "the new archive"), 0);
      EXPECT_EQ(get_file(path), "the new archive");
      EXPECT_EQ(grants_of(path), before);
    }
  }
}

}  // namespace
