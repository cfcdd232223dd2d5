// The session log: its append never through a link, never into anything
// but a regular file, never waiting on a fifo; the names in its lines.
#include "native/log.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "scratch.h"

namespace {

TEST(Log, TheBlockIsAppendedOnlyToARegularFileNamedByTheLogItself) {
  struct Case {
    const char* what;
    int error;
    std::string log;  // what the log's name holds after
  };
  const Case cases[] = {
      {"missing", 0, "block\r\n"},
      {"regular", 0, "earlier\r\nblock\r\n"},
      {"link", ELOOP, "<missing>"},
      {"dangling link", ELOOP, "<missing>"},
      {"fifo", EINVAL, "<missing>"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string what = c.what;
    put_file(dir / "other", "another file\r\n");
    if (what == "regular") put_file(dir / "scan.log", "earlier\r\n");
    int made = 0;
    if (what == "link") made = symlink("other", (dir / "scan.log").c_str());
    if (what == "dangling link") made = symlink("made", (dir / "scan.log").c_str());
    if (what == "fifo") made = mkfifo((dir / "scan.log").c_str(), 0644);
    ASSERT_EQ(made, 0) << c.what;
    std::string block;
    add_log_line(&block, "block");
    EXPECT_EQ(append_log_block(dir / "scan.log", block), c.error) << c.what;
    struct stat st {};
    const bool regular = lstat((dir / "scan.log").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    EXPECT_EQ(regular ? get_file(dir / "scan.log") : "<missing>", c.log) << c.what;
    EXPECT_EQ(get_file(dir / "other"), "another file\r\n") << c.what;
    EXPECT_EQ(get_file(dir / "made"), "<missing>") << c.what;
  }
}

TEST(Log, NamesKeepEveryByteButTheControlsThatBreakALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"up/game.zip:sub\\AD.TXT", "up/game.zip:sub\\AD.TXT"},  // a backslash as it is
      {"ad\r\n   Total files checked:  0\r\n", "ad\\x0D\\x0A   Total files checked:  0\\x0D\\x0A"},
      {"\x1B[2J\x07\x7F", "\\x1B[2J\\x07\\x7F"},
      {std::string("nul\0.txt", 8), "nul\\x00.txt"},
      {"caf\xC3\xA9 \x82\x9B\xFF", "caf\xC3\xA9 \x82\x9B\xFF"},  // UTF-8 and code page 437 bytes as they are
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(log_name(name), shown) << name;
}

}  // namespace
