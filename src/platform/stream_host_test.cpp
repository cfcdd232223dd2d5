/*
 * Runs streams, handles and sharing marks against real files, then compares the bytes on disk with
 * what the calls returned. A stream holds up to 8192 bytes in memory, so a failing write shows
 * only when the buffer fills or at a flush or close, and the failure tests time their faults
 * around that. The fault counter and the registry of open streams are shared by the whole process,
 * so a test has to switch the counter off and close its streams before the next one runs. Sharing
 * is tried against a forked child, between bare descriptors and inside one process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"
#include "platform/host.h"
#include "scratch.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

TEST(TextStream, WritesLineFeedsAsCrLf) {
  ScratchDir dir;
  Stream* s = open_stream((dir / "out.txt").c_str(), "wt", kDenyNone);
  ASSERT_NE(s, nullptr);
  // The result counts characters before translation: 4 for "one\n", 3 for "two" and 2 for "\r\n"
  // make 9, though 11 bytes reach the file. A CR already in the text is not merged with the added
  // one, so "\r\n" is stored as CR CR LF.
  EXPECT_EQ(print_to(s, "one\n%s\r\n", "two"), 9);
  EXPECT_EQ(write_bytes(s, "\n3", 2), 2u);
  EXPECT_EQ(close_stream(s), 0);
  EXPECT_EQ(get_file(dir / "out.txt"), "one\r\ntwo\r\r\n\r\n3");
}

TEST(TextStream, AppendsAndCreates) {
  ScratchDir dir;
  for (const char* text : {"a\n", "b\n"}) {
    // The first round creates the file and the second finds it. Deny-write also shuts out a second
    // appender, so the stream must be closed before the next round opens it.
    Stream* s = open_stream((dir / "log.txt").c_str(), "at", kDenyWrite);
    ASSERT_NE(s, nullptr);
    print_to(s, "%s", text);
    EXPECT_EQ(close_stream(s), 0);
  }
  EXPECT_EQ(get_file(dir / "log.txt"), "a\r\nb\r\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "log.txt").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// Writes longer than the buffer: the bytes are the same as written one by
// one (CR before each LF in text streams, wherever the buffer ends), and a
// write that fails part way reports the bytes taken before the failing one.
TEST(TextStream, LongWritesCrossTheBuffer) {
  ScratchDir dir;
  std::string text;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // Multiples of 97 scatter line feeds through the text; 8191 and 8192 add a pair on both sides
    // of the input offset that equals the buffer size.
    char c = (i % 97 == 0 || i == 8191 || i == 8192) ? '\n' : static_cast<char>('a' + i % 26);
    text += c;
    expected += c == '\n' ? "\r\n" : std::string(1, c);
  }
  for (const char* mode : {"wt", "wb"}) {
    Stream* s = open_stream((dir / "long").c_str(), mode, kDenyNone);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(write_bytes(s, text.data(), text.size()), text.size());
    EXPECT_EQ(close_stream(s), 0);
    EXPECT_EQ(get_file(dir / "long"), mode[1] == 't' ? expected : text) << mode;
  }
  Stream* s = open_stream((dir / "long").c_str(), "wb", kDenyNone);
  fail_writes_after(2);
  // Bytes 0 to 8191 go out as write 1. The next 8192 are taken into the buffer, and write 2 fails
  // when room is needed for more, so 16384 are reported as taken while only 8192 are on disk.
  EXPECT_EQ(write_bytes(s, text.data(), text.size()), 16384u);
  fail_writes_after(0);
  // The failed flush emptied the buffer and the stream stays failed, so closing adds nothing to
  // the file even with the fault switched off.
  close_stream(s);
  EXPECT_EQ(get_file(dir / "long"), text.substr(0, 8192));
}

TEST(TextStream, ReadLineTranslatesAndLimits) {
  ScratchDir dir;
  // A CR LF split across the 8192-byte buffer edge must still read as LF.
  std::string big(8191, 'x');
  put_file(dir / "in.txt", "ab\r\ncd\r\xE9\r\r\nlonger line\r\nlast" + std::string("\r\n") + big + "\r\nz");
  Stream* s = open_stream((dir / "in.txt").c_str(), "rt", kDenyWrite);
  ASSERT_NE(s, nullptr);
  char line[6];
  // Six bytes of room give at most five characters and the terminator, so "longer line" arrives in
  // three pieces. A CR not followed by LF is kept: of the two CRs after \xE9, the first ends the
  // second piece and the other joins the LF.
  const char* expected[] = {"ab\n", "cd\r\xE9\r", "\n", "longe", "r lin", "e\n", "last\n"};
  for (const char* want : expected) {
    ASSERT_TRUE(read_line(s, line, sizeof line));
    EXPECT_STREQ(line, want);
  }
  std::string rest;
  char chunk[4096];
  while (read_line(s, chunk, sizeof chunk)) rest += chunk;
  // The run of x comes as 4095, 4095 and then one x with the line feed. The final "z" has no line
  // end and is still returned as a line.
  EXPECT_EQ(rest, big + "\nz");
  EXPECT_FALSE(read_line(s, line, sizeof line));
  // Seeking discards the read-ahead and works after the end was reached.
  ASSERT_EQ(seek_stream(s, 0), 0);
  char bytes[5] = {};
  // The size counts translated bytes: these four use up five bytes of the file.
  EXPECT_EQ(read_bytes(s, bytes, 4), 4u);
  EXPECT_STREQ(bytes, "ab\nc");
  EXPECT_EQ(close_stream(s), 0);
}

TEST(BinaryStream, NoTranslationAndUpdate) {
  ScratchDir dir;
  Stream* s = open_stream((dir / "db").c_str(), "wb", kDenyReadWrite);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(write_bytes(s, "AD02\n\r\n", 7), 7u);
  EXPECT_EQ(close_stream(s), 0);
  EXPECT_EQ(get_file(dir / "db"), "AD02\n\r\n");
  s = open_stream((dir / "db").c_str(), "r+b", kDenyReadWrite);
  ASSERT_NE(s, nullptr);
  char head[2];
  // This read pulls all seven bytes into the buffer. The write that follows first moves the file
  // position back by the five unread ones, from 7 to 2.
  EXPECT_EQ(read_bytes(s, head, 2), 2u);
  EXPECT_EQ(write_bytes(s, "XY", 2), 2u);  // lands right after what was read
  // A negative offset means the end of the file; "XY" is flushed before the position moves.
  EXPECT_EQ(seek_stream(s, -1), 0);
  EXPECT_EQ(write_bytes(s, "!", 1), 1u);
  EXPECT_EQ(close_stream(s), 0);
  EXPECT_EQ(get_file(dir / "db"), "ADXY\n\r\n!");
  EXPECT_EQ(open_stream((dir / "none").c_str(), "rb", kDenyNone), nullptr);
  EXPECT_EQ(open_stream(dir.path.c_str(), "rb", kDenyNone), nullptr);  // a directory
  // "wb" empties the file.
  s = open_stream((dir / "db").c_str(), "wb", kDenyNone);
  EXPECT_EQ(close_stream(s), 0);
  EXPECT_EQ(get_file(dir / "db"), "");
}

TEST(Console, BufferedTextUntilFlushed) {
  start_capture();
  console_print("%d\n", 42);
  console_line("line");
  EXPECT_EQ(end_capture(), "42\r\nline\r\n");
}

TEST(CloseAll, ClosesEveryStreamAndReportsFailure) {
  ScratchDir dir;
  // Holds only if the tests run before this one closed their streams.
  EXPECT_EQ(close_all_streams(), 0);
  // The returned pointers can be dropped because the registry still reaches the streams.
  open_stream((dir / "a").c_str(), "wb", kDenyNone);
  open_stream((dir / "b").c_str(), "at", kDenyNone);
  EXPECT_EQ(close_all_streams(), 2);
  EXPECT_EQ(close_all_streams(), 0);
  Stream* s = open_stream((dir / "c").c_str(), "wt", kDenyNone);
  print_to(s, "pending\n");
  // Set after the print, which only filled the buffer; the first real write comes from the close.
  fail_writes_after(1);
  EXPECT_EQ(close_all_streams(), -1);
  fail_writes_after(0);
}

TEST(FaultSeam, NthWriteAndAllAfterFail) {
  ScratchDir dir;
  int h = open_handle((dir / "h").c_str(), kReadWrite, kDenyNone);
  ASSERT_GE(h, 0);
  fail_writes_after(3);
  EXPECT_EQ(write_handle(h, "1", 1), 1);
  EXPECT_EQ(write_handle(h, "2", 1), 1);
  EXPECT_EQ(write_handle(h, "3", 1), -1);
  EXPECT_EQ(write_handle(h, "4", 1), -1);
  fail_writes_after(0);
  // Failed writes did not move the file position, so "5" lands right after "12".
  EXPECT_EQ(write_handle(h, "5", 1), 1);
  close_handle(h);
  EXPECT_EQ(get_file(dir / "h"), "125");

  Stream* s = open_stream((dir / "s").c_str(), "wb", kDenyNone);
  fail_writes_after(2);
  EXPECT_EQ(write_bytes(s, "first", 5), 5u);
  EXPECT_EQ(flush_stream(s, false), 0);  // write 1
  // Accepted in full because it is only buffered; the loss shows at the flush.
  EXPECT_EQ(write_bytes(s, "second", 6), 6u);
  EXPECT_EQ(flush_stream(s, false), -1);  // write 2 fails
  EXPECT_EQ(write_bytes(s, "more", 4), 0u);
  EXPECT_EQ(print_to(s, "x"), -1);
  // Nothing is left to write, but the earlier failure sticks to the stream and is reported again
  // here.
  EXPECT_EQ(close_stream(s), -1);
  fail_writes_after(0);
  EXPECT_EQ(get_file(dir / "s"), "first");
}

// Opens the file in a child process and holds it until the parent is done.
struct Holder {
  pid_t pid = -1;
  int go = -1;  // the parent closes it to let the child end
};

// Returns only after the child has reported its open, so the caller's own open surely comes
// second.
Holder hold_in_child(const std::string& path, const char* mode, Sharing sharing) {
  int ready[2];
  int release[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The child must drop its copy of the write end, or its read below would never see the end of
    // the pipe.
    close(release[1]);
    Stream* s = open_stream(path.c_str(), mode, sharing);
    char ok = s != nullptr ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &ok, 1);
    // Blocks until the parent closes its end; no byte is ever sent.
    ignored = read(release[0], &ok, 1);
    (void)ignored;
    // Skips the exit handlers and buffered output inherited from the parent; the kernel closes the
    // held file.
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 'n';
  EXPECT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  close(ready[0]);
  return Holder{pid, release[1]};
}

// Closing the pipe must come before the wait, or both processes would wait for each other. After
// the wait the child's marks are gone and the next open cannot meet them.
void let_go(const Holder& holder) {
  close(holder.go);
  int status = 0;
  waitpid(holder.pid, &status, 0);
}

TEST(Sharing, BetweenTwoProcesses) {
  ScratchDir dir;
  std::string path = dir / "shared";
  put_file(path, "data");
  struct Case {
    const char* held_mode;
    Sharing held;
    const char* mode;
    Sharing sharing;
    bool opens;
  } cases[] = {
      {"rb", kDenyNone, "rb", kDenyNone, true},
      {"rb", kDenyNone, "r+b", kDenyNone, true},
      {"rb", kDenyNone, "rb", kDenyWrite, true},
      {"rb", kDenyNone, "rb", kDenyReadWrite, false},
      {"r+b", kDenyNone, "rb", kDenyWrite, false},
      {"rb", kDenyWrite, "rb", kDenyNone, true},
      {"rb", kDenyWrite, "rb", kDenyWrite, true},
      {"rb", kDenyWrite, "r+b", kDenyNone, false},
      {"rb", kDenyWrite, "at", kDenyNone, false},
      {"at", kDenyWrite, "at", kDenyWrite, false},
      {"at", kDenyWrite, "rt", kDenyNone, true},
      {"at", kDenyWrite, "rt", kDenyWrite, false},
      {"rb", kDenyReadWrite, "rb", kDenyNone, false},
      {"wb", kDenyReadWrite, "rb", kDenyNone, false},
      {"wb", kDenyNone, "wb", kDenyNone, true},
      {"wb", kDenyNone, "rb", kDenyNone, true},
  };
  for (const Case& c : cases) {
    Holder holder = hold_in_child(path, c.held_mode, c.held);
    Stream* s = open_stream(path.c_str(), c.mode, c.sharing);
    EXPECT_EQ(s != nullptr, c.opens) << c.held_mode << "/" << c.held << " then " << c.mode << "/"
                                     << c.sharing;
    // Closed first, so the handle below meets only the child's marks.
    if (s != nullptr) close_stream(s);
    int h = open_handle(path.c_str(), c.mode[0] == 'r' && c.mode[1] != '+' ? kReadOnly : kReadWrite,
                        c.sharing);
    EXPECT_EQ(h >= 0, c.opens) << "handle " << c.held_mode << " then " << c.mode;
    if (h >= 0) close_handle(h);
    let_go(holder);
  }
  // Marks vanish with the holder; a refused "wb" leaves the data alone.
  put_file(path, "data");
  Holder holder = hold_in_child(path, "rb", kDenyWrite);
  // Refused by the sharing check, which comes before the file is emptied.
  EXPECT_EQ(open_stream(path.c_str(), "wb", kDenyNone), nullptr);
  EXPECT_EQ(get_file(path), "data");
  let_go(holder);
  // Denying everything would fail against any remaining reader, so success shows that the child's
  // marks are gone.
  Stream* s = open_stream(path.c_str(), "rb", kDenyReadWrite);
  EXPECT_NE(s, nullptr);
  close_stream(s);
}

// Every pair of kinds of open (access and sharing) on one file: the second
// is refused exactly when one reads and the other denies reading, or one
// writes and the other denies writing.
TEST(Sharing, EveryPairOfKindsFollowsTheRule) {
  ScratchDir dir;
  std::string path = dir / "marks";
  put_file(path, "data");
  struct Kind {
    bool reads;
    bool writes;
    Sharing sharing;
  };
  // Three sharing modes with three kinds of access make 9 kinds and 81 ordered pairs.
  std::vector<Kind> kinds;
  for (Sharing sharing : {kDenyNone, kDenyWrite, kDenyReadWrite}) {
    kinds.push_back({true, false, sharing});
    kinds.push_back({false, true, sharing});
    kinds.push_back({true, true, sharing});
  }
  auto denies_read = [](const Kind& k) { return k.sharing == kDenyReadWrite; };
  auto denies_write = [](const Kind& k) { return k.sharing != kDenyNone; };
  for (const Kind& held : kinds) {
    for (const Kind& next : kinds) {
      bool conflict = (held.reads && denies_read(next)) || (next.reads && denies_read(held)) ||
                      (held.writes && denies_write(next)) || (next.writes && denies_write(held));
      // Both are opened read-write whatever the kind, since the access to be marked is passed to
      // take_sharing separately. Calling it directly also avoids the retries of open_shared.
      int first = open(path.c_str(), O_RDWR | O_CLOEXEC);
      int second = open(path.c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_EQ(take_sharing(first, held.reads, held.writes, held.sharing), 0);
      EXPECT_EQ(take_sharing(second, next.reads, next.writes, next.sharing), conflict ? -1 : 0)
          << held.reads << held.writes << held.sharing << " then " << next.reads << next.writes
          << next.sharing;
      // Closing both drops their marks, so the first take of the next pair meets none.
      close(second);
      close(first);
    }
  }
}

TEST(Sharing, WithinOneProcess) {
  ScratchDir dir;
  Stream* log = open_stream((dir / "log").c_str(), "at", kDenyWrite);
  ASSERT_NE(log, nullptr);
  // Marks also conflict between two opens of one process. The reader below gets in because it does
  // not write and tolerates a writer.
  EXPECT_EQ(open_stream((dir / "log").c_str(), "at", kDenyWrite), nullptr);
  Stream* reader = open_stream((dir / "log").c_str(), "rt", kDenyNone);
  EXPECT_NE(reader, nullptr);
  close_stream(reader);
  close_stream(log);
}

}  // namespace
