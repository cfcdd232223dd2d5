// The progress line: its text within the width, its cut on whole UTF-8
// sequences, and its redraws and erasure on a pseudo-terminal.
#include "native/progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

// True when text is valid UTF-8 (every sequence whole).
bool whole_utf8(const std::string& text) {
  // Steps from lead byte to lead byte, so a sequence cut at either end shows up as a wrong lead or
  // a missing continuation.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes 80 to C1 cannot start a sequence and give length 0, which fails the text.
    const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Checked before the inner loop so that text[i + k] stays within the text.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The cases sit on both sides of U+1100, where the count goes from one column to two.
TEST(Progress, ColumnsCountWideCharactersTwice) {
  const struct {
    std::string text;
    int columns;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},            // é: U+00E9
      {"\xE0\xA4\x95", 1},           // U+0915, below U+1100
      {"\xE1\x83\xBF", 1},           // U+10FF
      {"\xE1\x84\x80", 2},           // U+1100, a wide Hangul letter
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // two CJK ideographs
      {"\xF0\x9F\x98\x80", 2},       // an emoji
  };
  for (const auto& c : cases) EXPECT_EQ(text_columns(c.text), c.columns) << c.text;
}

// The counts "12 files, 3 ads" take 15 columns and ": " two, so "up/a.txt" just fits in 25. At 24
// the tail gets 24 - 15 - 5 = 4 columns, ".txt", after the three dots. With the ideographs, 26
// columns leave 6, enough for one of them and ".txt"; 25 leave 5, and the ideograph is dropped
// whole.
TEST(Progress, TextFitsOrKeepsThePathsTail) {
  const struct {
    long files, ads;
    std::string path;
    int columns;
    std::string text;
  } cases[] = {
      {1, 0, "up/a.txt", 80, "1 file, 0 ads: up/a.txt"},
      {12, 1, "up/a.txt", 80, "12 files, 1 ad: up/a.txt"},
      {12, 3, "up/a.txt", 25, "12 files, 3 ads: up/a.txt"},
      {12, 3, "up/a.txt", 24, "12 files, 3 ads: ....txt"},
      {12, 3, "up/a.txt", 23, "12 files, 3 ads"},
      {12, 3, "up/long/name.txt", 28, "12 files, 3 ads: ...name.txt"},
      {12, 3, "up/\xE6\x97\xA5\xE6\x9C\xAC.txt", 26, "12 files, 3 ads: ...\xE6\x9C\xAC.txt"},
      {12, 3, "up/\xE6\x97\xA5\xE6\x9C\xAC.txt", 25, "12 files, 3 ads: ....txt"},
      {12, 3, "up/a-long-name.txt", 20, "12 files, 3 ads"},  // no room for a path piece
      {12, 3, "up/a-long-name.txt", 10, "12 files, "},
      {12, 3, "x", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text(c.files, c.ads, c.path, c.columns), c.text) << c.path << " in " << c.columns;
  }
}

TEST(Progress, NoWidthSplitsASequenceOrOverflows) {
  // Two-, three- and four-byte characters in one path, at every width.
  const std::string path = "up/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80-\xD0\x96.txt";
  // The whole line takes 16 + 2 + 20 = 38 columns. Widths 25 to 37 therefore cut the path, and
  // narrower ones show the counts alone.
  for (int columns = 0; columns <= 60; ++columns) {
    const std::string text = progress_text(123, 4, path, columns);
    EXPECT_LE(text_columns(text), columns) << text;
    EXPECT_TRUE(whole_utf8(text)) << text;
  }
}

// A pseudo-terminal of the given width, read from its other side.
struct Pty {
  // The code under test writes to slave, and the test reads the same bytes from master. If the
  // setup fails early slave stays null, which each test asserts against before using it.
  int master = -1;
  FILE* slave = nullptr;
  explicit Pty(int columns) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ioctl(fd, TIOCSWINSZ, &size);
    slave = fdopen(fd, "w");
  }
  ~Pty() {
    if (slave != nullptr) std::fclose(slave);
    if (master >= 0) close(master);
  }
  // Takes what was written since the last drain. Non-blocking mode makes read fail once nothing is
  // waiting, where it would otherwise hang; the old flags are put back afterwards.
  std::string drain() {
    std::string bytes;
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while ((got = read(master, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    fcntl(master, F_SETFL, flags);
    return bytes;
  }
};

TEST(Progress, WidthComesFromTheTerminalAndColumns) {
  Pty pty(50);
  ASSERT_NE(pty.slave, nullptr);
  const int fd = fileno(pty.slave);
  // The terminal is 50 columns wide, so 49 is the answer wherever the variable is absent, larger,
  // zero or no number.
  const struct {
    const char* variable;
    int columns;
  } cases[] = {{nullptr, 49}, {"30", 29}, {"80", 49}, {"0", 49}, {"x", 49}, {"", 49}};
  for (const auto& c : cases) EXPECT_EQ(progress_columns(fd, c.variable), c.columns) << c.variable;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(progress_columns(pipe_fds[1], nullptr), 0);  // not a terminal
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Progress, RedrawsAreThrottledAndTheLineIsErased) {
  Pty pty(40);
  ASSERT_NE(pty.slave, nullptr);
  Progress p{pty.slave, nullptr, -1, 0};
  const int64_t ms = 1'000'000;
  // The first call draws because drawn_at is -1, even at time 0. The third comes exactly 100 ms
  // later and is drawn too, as only a shorter gap is throttled.
  progress_update(&p, 1, 0, "up/first-file.txt", 0);
  progress_update(&p, 2, 0, "up/skipped.txt", 40 * ms);   // within 100 ms: not drawn
  progress_update(&p, 3, 1, "up/c.txt", 100 * ms);
  // The first line is 32 columns wide and the second 23, so 9 blanks cover the rest.
  EXPECT_EQ(pty.drain(), "\r1 file, 0 ads: up/first-file.txt\r3 files, 1 ad: up/c.txt" + std::string(9, ' '));
  progress_clear(&p);
  // 32 blanks, not 23: the padding of the last redraw belongs to the line.
  EXPECT_EQ(pty.drain(), "\r" + std::string(32, ' ') + "\r");
  progress_clear(&p);  // nothing on screen: nothing written
  // The last redraw was at 100 ms and clearing did not reset it, so 150 ms is too early and 200 ms
  // is not.
  progress_update(&p, 4, 1, "up/d\xFF.txt", 150 * ms);  // throttled still
  progress_update(&p, 4, 1, "up/d\xFF.txt", 200 * ms);
  // No blanks follow, since the cleared line left nothing to cover, and the stray byte is shown as
  // four printable characters.
  EXPECT_EQ(pty.drain(), "\r4 files, 1 ad: up/d\\xFF.txt");
}

TEST(Progress, NoLineWhenQuietJsonOrNotATerminal) {
  Pty pty(80);
  ASSERT_NE(pty.slave, nullptr);
  EXPECT_NE(start_progress(pty.slave, false, false).out, nullptr);
  EXPECT_EQ(start_progress(pty.slave, true, false).out, nullptr);
  EXPECT_EQ(start_progress(pty.slave, false, true).out, nullptr);
  // A regular file has no terminal width, so neither flag is needed to turn the line off.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(start_progress(file, false, false).out, nullptr);
  std::fclose(file);
}

}  // namespace
