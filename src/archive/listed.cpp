// RAR, 7z and tar through libarchive, in a reader process of our own
// (purgex-listed, listed_child.cpp): an upload drives libarchive to
// allocate, spin or decompress without end (a 125-byte RAR asks for
// 960 MB), and only a process of its own can be held to a memory bound (a
// thread shares the program's address space, a fork of a threaded program
// all of it and its locks). So the reader is a small program, started
// anew for each archive: the archive its standard input (read-only, no
// path), the frames of listed_wire.h on a pipe back, parsed here as
// hostile as the upload. It lists and decodes every member in one pass.
// Only the one format asked for is enabled, so a file is never read as
// another.
#include "archive/listed.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "archive/listed_wire.h"

using namespace archive_io;

namespace {

constexpr size_t kTarBlock = 512;  // a tar header, and what the probe reads
constexpr char kHelperName[] = "purgex-listed";

// The reader's path: beside the running program (the build directory's
// programs and tests), else where the package installs it.
const std::string& helper_path() {
  static const std::string path = [] {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string beside(self, static_cast<size_t>(n));
      beside = beside.substr(0, beside.rfind('/') + 1) + kHelperName;
      if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return std::string(PURGEX_LISTED_PATH);
  }();
  return path;
}

// A started reader: its process and the read end of its pipe. Killed (when
// it has not ended) and waited for however the reading ends.
struct Child {
  pid_t pid = -1;
  int out = -1;
  bool reaped = false;
  bool known = false;  // wait_status is the reader's: it was waited for
  int wait_status = 0;

  ~Child() {
    if (out >= 0) close(out);
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      reap();
    }
  }

  void reap() {
    pid_t got = -1;
    while ((got = waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    reaped = true;
    known = got == pid;
  }
};

// A new descriptor of the file in fd that the reader may only read,
// numbered 3 or more (the moves to 0, 1 and 2 do not meet it); -1 when
// none can be had.
int readable_fd(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  int copy = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY
                 ? fcntl(fd, F_DUPFD_CLOEXEC, 3)
                 : open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (copy >= 0 && copy < 3) {
    const int moved = fcntl(copy, F_DUPFD_CLOEXEC, 3);
    close(copy);
    copy = moved;
  }
  return copy;
}

// A program started with SIGCHLD ignored (a BBS that ignores it passes
// that on) has its children reaped by the system as they end: how a reader
// ended could not be told, and its process id could be another process's
// when it is killed. So the reader's end is kept for it to be waited for.
void keep_children_waitable() {
  struct sigaction now {};
  if (sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) return;
  struct sigaction waitable {};
  waitable.sa_handler = SIG_DFL;
  sigemptyset(&waitable.sa_mask);
  sigaction(SIGCHLD, &waitable, nullptr);
}

// Starts the reader with args over the archive in fd, in the program's
// environment (the libraries it loads are the ones the program would).
ArchiveStatus start(ArchiveFile fd, const std::vector<std::string>& args, Child* child, std::string* reason) {
  const std::string what = "the archive's reader cannot be started";
  // The reader takes a whole file: a part of one is held in a file of its own by the caller.
  if (!fd.whole()) return fail(reason, kArchiveUnsupported, "a part of a file is not read through libarchive");
  keep_children_waitable();
  const int input = readable_fd(fd.fd);
  if (input < 0) return fail(reason, kArchiveIoError, "cannot pass the archive to its reader");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(input);
    return fail(reason, kArchiveIoError, what + ": " + strerror(errno));
  }
  int write_end = pipe_fds[1] >= 3 ? pipe_fds[1] : fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 3);
  if (write_end != pipe_fds[1]) close(pipe_fds[1]);
  child->out = pipe_fds[0];
  std::vector<char*> argv;
  std::string path = helper_path();
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXCPU, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int error = write_end < 0 ? errno : posix_spawn(&child->pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(input);
  if (write_end >= 0) close(write_end);
  if (error != 0) {
    child->pid = -1;
    return fail(reason, kArchiveUnsupported, what + " (" + path + "): " + strerror(error));
  }
  return kArchiveOk;
}

// The reader's frames, read from its pipe within a deadline on the wall
// clock (a reader that stops without ending is killed); or, without a
// child, the bytes of an answer given whole.
struct Frames {
  Child* child;  // null: buffer holds the whole answer
  int64_t deadline_ms;
  std::string buffer;
  size_t at = 0;
};

// The monotonic clock in milliseconds.
int64_t now_ms() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// At least n bytes in the buffer from at: false at the pipe's end, *late
// when the deadline passed.
bool fill(Frames* f, size_t n, bool* late) {
  if (f->at > 0 && f->at == f->buffer.size()) f->buffer.clear(), f->at = 0;
  while (f->buffer.size() - f->at < n) {
    if (f->child == nullptr) return false;
    const int64_t left = f->deadline_ms - now_ms();
    if (left <= 0) return *late = true, false;
    struct pollfd p = {f->child->out, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char block[65536];
    const ssize_t got = read(f->child->out, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (f->at > 0) f->buffer.erase(0, f->at), f->at = 0;
    f->buffer.append(block, static_cast<size_t>(got));
  }
  return true;
}

// The next frame's kind and payload: kArchiveOk, or why there is none.
ArchiveStatus next_frame(Frames* f, listed_wire::Kind* kind, std::string_view* payload, std::string* reason) {
  bool late = false;
  if (fill(f, listed_wire::kFrameHeader, &late)) {
    listed_wire::Cursor c{std::string_view(f->buffer).substr(f->at, listed_wire::kFrameHeader)};
    *kind = static_cast<listed_wire::Kind>(c.number(1));
    const uint64_t length = c.number(4);
    if (length > listed_wire::kMaxFrame) return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
    if (fill(f, listed_wire::kFrameHeader + length, &late)) {
      *payload = std::string_view(f->buffer).substr(f->at + listed_wire::kFrameHeader, length);
      f->at += listed_wire::kFrameHeader + length;
      return kArchiveOk;
    }
  }
  if (late) return fail(reason, kArchiveUnsafe, "too costly to examine: time");
  if (f->child == nullptr) return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
  // The pipe ended before the end frame: the process ended, and how tells why.
  f->child->reap();
  if (!f->child->known) return fail(reason, kArchiveUnsafe, "the archive's reader ended without an answer");
  const int w = f->child->wait_status;
  if (WIFSIGNALED(w) && WTERMSIG(w) == SIGXCPU) return fail(reason, kArchiveUnsafe, "too costly to examine: CPU time");
  if (WIFSIGNALED(w) && WTERMSIG(w) == SIGKILL) return fail(reason, kArchiveUnsafe, "too costly to examine: memory");
  if (WIFSIGNALED(w))
    return fail(reason, kArchiveUnsafe, "the archive's reader stopped on signal " + num(static_cast<uint64_t>(WTERMSIG(w))));
  return fail(reason, kArchiveUnsupported,
              "the archive's reader " + helper_path() + " ended without an answer (exit code " +
                  num(static_cast<uint64_t>(WEXITSTATUS(w))) + ")");
}

// The reader's text for a message: printable ASCII and printable UTF-8
// characters as they are (a member's name in it reads as the listing shows
// it), other bytes as \xNN (a name in it may hold anything).
std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t utf8 = printable_utf8(text.substr(i));
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (utf8 != 0) {
      out.append(text.substr(i, utf8));
      i += utf8;
      continue;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    ++i;
  }
  return out;
}

// The end frame's status and reason; only the statuses a reading gives,
// a refusal with its reason.
ArchiveStatus end_of(std::string_view payload, std::string* reason) {
  listed_wire::Cursor c{payload};
  const uint64_t status = c.number(4);
  const std::string_view text = c.text(listed_wire::kMaxReason);
  if (!c.done() || status > kArchiveBadArgument || (status != kArchiveOk && text.empty()))
    return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
  if (status == kArchiveOk) return kArchiveOk;
  return fail(reason, static_cast<ArchiveStatus>(status), printable(text));
}

// A member frame's fields.
struct Entry {
  ArchiveMember member;
  listed_wire::Type type = listed_wire::kRegular;
  bool decoded = false;
  MemberTest test;
};

// True when s is UTF-8 (overlong forms not told apart); *wide when it
// holds a character beyond ASCII.
bool valid_utf8(std::string_view s, bool* wide) {
  *wide = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    *wide = *wide || n > 1;
    i += n;
  }
  return true;
}

// The member frame's fields into *e, each bounded; links, special files
// and unsafe names refused as a reader of the format refuses them.
ArchiveStatus entry_of(std::string_view payload, Entry* e, std::string* reason) {
  using namespace listed_wire;
  Cursor c{payload};
  ArchiveMember& m = e->member;
  m.entry_index = static_cast<uint32_t>(c.number(4));
  const uint64_t type = c.number(1), flags = c.number(1), mode = c.number(4);
  const uint64_t header_size = c.number(8);
  e->test.size = c.number(8);
  e->test.crc32 = static_cast<uint32_t>(c.number(4));
  m.name = std::string(c.text(kMaxName));
  m.undecodable = std::string(c.text(kMaxReason));
  e->test.head = std::string(c.text(kMaxHead));
  if (!c.done() || type > kSpecial || e->test.head.size() > e->test.size)
    return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
  e->type = static_cast<Type>(type);
  e->decoded = (flags & kDecoded) != 0;
  m.has_crc32 = false;
  m.uncompressed_size = (flags & kSizeSet) != 0 ? header_size : 0;
  m.encrypted = (flags & kEncrypted) != 0;
  m.is_directory = e->type == kDirectory;
  m.is_symlink = e->type == kSymlink;
  m.external_attributes = static_cast<uint32_t>(mode) << 16;
  bool wide = false;
  m.utf8 = valid_utf8(m.name, &wide) && wide;
  std::string_view trimmed(m.name);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.find_last_of("/\\");
  m.base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  if (e->type == kSymlink || e->type == kHardlink)
    return fail(reason, kArchiveUnsafe, "member " + quoted(m.name) + " is a link");
  if (e->type == kSpecial) return fail(reason, kArchiveUnsafe, "member " + quoted(m.name) + " is a special file");
  return check_member_name(m.name, reason);
}

// The reader's arguments for mode over format, the archive from offset
// start of the file on.
std::vector<std::string> arguments(const char* mode, ArchiveFormat format, const ArchiveLimits& limits,
                                   const ListedBounds& bounds, uint64_t start) {
  return {mode, num(static_cast<uint64_t>(format)), num(limits.max_memory_bytes), num(bounds.cpu_seconds),
          num(bounds.decoded_bytes), listed_wire::wanted_argument(limits.wanted_sizes), num(start)};
}

// The wall-clock time a reader is given: its CPU time and some more for a
// busy host.
int64_t deadline_for(const ListedBounds& bounds) { return now_ms() + (2 * int64_t{bounds.cpu_seconds} + 30) * 1000; }

// A member frame after the others: in order, within the limits.
ArchiveStatus take_member(const Entry& e, const ArchiveLimits& limits, uint64_t* names, uint64_t* heads,
                          Archive* archive, std::string* reason) {
  if (e.member.entry_index != archive->members.size())
    return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
  if (archive->members.size() >= limits.max_members)
    return fail(reason, kArchiveUnsafe, "more members than the limit of " + num(limits.max_members));
  *names += e.member.name.size() + e.member.undecodable.size() + sizeof(ArchiveMember);
  if (*names > limits.max_directory_bytes)
    return fail(reason, kArchiveUnsafe, "the directory is larger than the limit of " + num(limits.max_directory_bytes));
  *heads += e.test.head.size();
  if (*heads > listed_wire::kMaxHeads) return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
  archive->members.push_back(e.member);
  archive->tested.push_back(e.decoded ? e.test : MemberTest{});
  return kArchiveOk;
}

// Every member frame up to the end frame into *archive.
ArchiveStatus read_listing(Frames* frames, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  uint64_t names = 0, heads = 0;
  for (;;) {
    listed_wire::Kind kind{};
    std::string_view payload;
    ArchiveStatus status = next_frame(frames, &kind, &payload, reason);
    if (status != kArchiveOk) return status;
    if (kind == listed_wire::kEnd) return end_of(payload, reason);
    if (kind != listed_wire::kMember) return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
    Entry e;
    status = entry_of(payload, &e, reason);
    if (status == kArchiveOk) status = take_member(e, limits, &names, &heads, archive, reason);
    if (status != kArchiveOk) return status;
  }
}

// The magic bytes at the file's start.
bool starts(std::string_view head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

// True when head starts with a whole tar header whose checksum field (octal,
// at 148) is the sum of its bytes with that field taken as spaces, as
// unsigned or (as old tars summed) signed bytes.
bool tar_sum_holds(std::string_view head) {
  if (head.size() < kTarBlock) return false;
  uint64_t stored = 0;
  size_t at = 148;
  while (at < 156 && head[at] == ' ') ++at;
  const size_t digits = at;
  for (; at < 156 && head[at] >= '0' && head[at] <= '7'; ++at)
    stored = stored * 8 + static_cast<uint64_t>(head[at] - '0');
  if (at == digits) return false;
  int64_t sum_unsigned = 0, sum_signed = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : head[i];
    sum_unsigned += static_cast<unsigned char>(c);
    sum_signed += static_cast<signed char>(c);
  }
  return static_cast<int64_t>(stored) == sum_unsigned || static_cast<int64_t>(stored) == sum_signed;
}

// The format that the magic bytes in head, the file's first bytes, name:
// RAR, 7z, tar (a ustar header, a v7 header whose checksum holds, or
// gzip, bzip2 or xz data that may hold one), else kArchiveFormatUnknown.
ArchiveFormat format_by_magic(std::string_view head) {
  if (starts(head, std::string_view("Rar!\x1a\x07\x00", 7)) || starts(head, std::string_view("Rar!\x1a\x07\x01\x00", 8)))
    return kArchiveFormatRar;
  if (starts(head, std::string_view("7z\xbc\xaf\x27\x1c", 6))) return kArchiveFormatSevenZip;
  if (starts(head, "\x1f\x8b") || starts(head, "BZh") || starts(head, std::string_view("\xfd" "7zXZ\0", 6)) ||
      starts(head, "ustar", 257) || (!head.empty() && head[0] != '\0' && tar_sum_holds(head)))
    return kArchiveFormatTar;
  return kArchiveFormatUnknown;
}

// A self-extractor (a DOS, Windows or ELF program) holds its RAR or 7z
// archive after its code, at an offset that depends on the program (its
// own search finds it; libarchive's looks only in some windows): the
// search looks through the first MiB, and the reader is given the archive
// from its signature on.
constexpr size_t kStubScan = 1u << 20;
constexpr size_t kSignatureCheck = 64;  // bytes after a signature that its check reads

bool is_program(std::string_view head) { return starts(head, "MZ") || starts(head, "\x7f" "ELF"); }

// RAR 5's variable-length number at p (at most 4 bytes here), or false.
bool vint_at(std::string_view bytes, size_t at, uint64_t* value, size_t* length) {
  *value = 0;
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[at + i]);
    *value |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) return *length = i + 1, true;
  }
  return false;
}

// True when a signature of format at at in bytes is followed by a first
// header whose CRC holds: RAR 4's main header, RAR 5's main header, 7z's
// start header.
bool signature_checks(std::string_view bytes, size_t at, ArchiveFormat format) {
  const std::string_view w = bytes.substr(at);
  const auto crc = [&](size_t from, size_t length) { return crc32_of(w.data() + from, length); };
  const auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(w[i])); };
  if (format == kArchiveFormatSevenZip)
    return starts(w, std::string_view("7z\xbc\xaf\x27\x1c", 6)) && w.size() >= 32 &&
           crc(12, 20) == (u(8) | u(9) << 8 | u(10) << 16 | u(11) << 24);
  if (starts(w, std::string_view("Rar!\x1a\x07\x00", 7)) && w.size() >= 20) {
    const size_t size = u(12) | u(13) << 8;
    return u(9) == 0x73 && size >= 7 && 7 + size <= w.size() && (crc(9, size - 2) & 0xFFFF) == (u(7) | u(8) << 8);
  }
  uint64_t size = 0, type = 0;
  size_t n = 0, m = 0;
  if (!starts(w, std::string_view("Rar!\x1a\x07\x01\x00", 8)) || !vint_at(w, 12, &size, &n)) return false;
  if (12 + n + size > w.size() || !vint_at(w, 12 + n, &type, &m) || type != 1) return false;
  return crc(12, n + static_cast<size_t>(size)) == (u(8) | u(9) << 8 | u(10) << 16 | u(11) << 24);
}

// The offset of format's archive after a program's stub in the file, or
// false; *status is kArchiveIoError when the file cannot be read.
bool find_after_stub(ArchiveFile fd, uint64_t size, std::string_view head, ArchiveFormat format, uint64_t* offset,
                     ArchiveStatus* status) {
  *status = kArchiveOk;
  if (!is_program(head) || (format != kArchiveFormatRar && format != kArchiveFormatSevenZip)) return false;
  std::string window;
  *status = read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kStubScan + kSignatureCheck)), &window,
                        nullptr);
  if (*status != kArchiveOk) return false;
  const std::string_view all(window);
  const std::string_view needle = format == kArchiveFormatRar ? "Rar!\x1a\x07" : "7z\xbc\xaf";
  for (size_t at = all.find(needle, 1); at != std::string_view::npos && at < kStubScan; at = all.find(needle, at + 1)) {
    if (!signature_checks(all.substr(0, std::min(all.size(), at + kSignatureCheck)), at, format)) continue;
    *offset = at;
    return true;
  }
  return false;
}

// True when the gzip data that head starts with inflates, within head, to
// a tar header whose checksum holds.
bool gzip_holds_tar(std::string_view head) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  unsigned char block[kTarBlock];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = block;
  z.avail_out = sizeof block;
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0 && z.avail_in > 0) rc = inflate(&z, Z_NO_FLUSH);
  const bool whole = z.avail_out == 0;
  inflateEnd(&z);
  return whole && tar_sum_holds(std::string_view(reinterpret_cast<const char*>(block), sizeof block));
}

// True when head starts with a header that more than magic bytes prove:
// RAR's or 7z's first header whose CRC holds; a tar header whose checksum
// holds, plain or inflated from gzip; a bzip2 stream's header with its
// first block's (or its end's) 48-bit mark; an xz stream header whose
// CRC-32 holds. Another format's stub or directory beside such a start
// is a second reading of the file.
bool start_checks(std::string_view head, ArchiveFormat format) {
  if (format != kArchiveFormatTar) return signature_checks(head, 0, format);
  if (tar_sum_holds(head.substr(0, kTarBlock))) return true;
  if (starts(head, "\x1f\x8b")) return gzip_holds_tar(head);
  if (starts(head, "BZh") && head.size() >= 10 && head[3] >= '1' && head[3] <= '9')
    return head.substr(4, 6) == "1AY&SY" || head.substr(4, 6) == std::string_view("\x17\x72\x45\x38\x50\x90", 6);
  if (starts(head, std::string_view("\xfd" "7zXZ\0", 6)) && head.size() >= 12)
    return crc32_of(head.data() + 6, 2) == le32(reinterpret_cast<const unsigned char*>(head.data()) + 8);
  return false;
}

}  // namespace

ProbeBid listed_probe(const ProbeInput& file, ArchiveFormat format, ProbeReach reach) {
  static_assert(kProbeHead >= kTarBlock, "the probe's head holds a tar header");
  const std::string_view head = file.head.substr(0, kTarBlock);
  if (format_by_magic(head) == format)
    return ProbeBid{kProbeAtStart, 0, start_checks(file.head, format) ? kProbeChecked : kProbeMagic};
  if (reach != kProbeWhole) return ProbeBid{};
  uint64_t offset = 0;
  ArchiveStatus status = kArchiveOk;
  if (!find_after_stub(file.fd, file.size, head, format, &offset, &status)) return no_bid(status);
  return ProbeBid{kProbeAfterStub, offset, kProbeChecked};
}

namespace {

// The bytes of a self-extractor's stub before the archive, 0 for none.
ArchiveStatus stub_of(ArchiveFile fd, uint64_t size, ArchiveFormat format, uint64_t* stub, std::string* reason) {
  std::string head;
  ArchiveStatus status = read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kTarBlock)), &head, reason);
  *stub = 0;
  if (status == kArchiveOk && format_by_magic(head) != format) find_after_stub(fd, size, head, format, stub, &status);
  return status == kArchiveOk ? kArchiveOk : fail(reason, status, "cannot read the archive");
}

}  // namespace

ArchiveStatus listed_read(ArchiveFile fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                          std::string* reason) {
  return listed_read_bounded(fd, format, limits, ListedBounds{}, archive, reason);
}

ArchiveStatus listed_read_bounded(ArchiveFile fd, ArchiveFormat format, const ArchiveLimits& limits,
                                  const ListedBounds& bounds, Archive* archive, std::string* reason) {
  *archive = Archive{};
  uint64_t size = 0, stub = 0;
  ArchiveStatus status = file_size(fd, &size, reason);
  if (status == kArchiveOk) status = stub_of(fd, size, format, &stub, reason);
  Child child;
  if (status == kArchiveOk)
    status = start(fd, arguments(listed_wire::kModeList, format, limits, bounds, stub), &child, reason);
  if (status == kArchiveOk) {
    Frames frames{&child, deadline_for(bounds), {}};
    status = read_listing(&frames, limits, archive, reason);
  }
  if (status == kArchiveOk) status = check_duplicates(*archive, reason);
  if (status != kArchiveOk) {
    *archive = Archive{};
    return status;
  }
  archive->file_size = size;
  archive->stub_length = stub;
  return kArchiveOk;
}

ArchiveStatus listed_parse_listing(std::string_view answer, const ArchiveLimits& limits, Archive* archive,
                                   std::string* reason) {
  *archive = Archive{};
  Frames frames{nullptr, 0, std::string(answer)};
  ArchiveStatus status = read_listing(&frames, limits, archive, reason);
  if (status == kArchiveOk) status = check_duplicates(*archive, reason);
  if (status != kArchiveOk) *archive = Archive{};
  return status;
}

namespace {

// The one member's frame, then its data frames up to the end frame.
ArchiveStatus read_extract(Frames* frames, const ArchiveMember& m, size_t bound, std::string* data,
                           std::string* reason) {
  const std::string what = "member " + quoted(m.name) + ": ";
  bool seen = false;
  for (;;) {
    listed_wire::Kind kind{};
    std::string_view payload;
    ArchiveStatus status = next_frame(frames, &kind, &payload, reason);
    if (status != kArchiveOk) return status;
    if (kind == listed_wire::kEnd) {
      status = end_of(payload, reason);
      if (status != kArchiveOk && reason != nullptr) *reason = what + *reason;
      if (status == kArchiveOk && !seen) return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
      return status;
    }
    if (kind == listed_wire::kMember && !seen) {
      Entry e;
      status = entry_of(payload, &e, reason);
      if (status != kArchiveOk) return status;
      if (e.member.entry_index != m.entry_index || e.member.name != m.name)
        return fail(reason, kArchiveDamaged, what + "another member is in its place");
      seen = true;
    } else if (kind == listed_wire::kData && seen) {
      if (payload.size() > bound - data->size())
        return fail(reason, kArchiveTooBig, what + "more bytes than the bound of " + num(bound));
      data->append(payload);
    } else {
      return fail(reason, kArchiveUnsafe, "the archive's reader answered out of form");
    }
  }
}

}  // namespace

ArchiveStatus listed_extract(ArchiveFile fd, ArchiveFormat format, const ArchiveMember& m, size_t bound, std::string* data,
                             std::string* reason) {
  data->clear();
  const std::string what = "member " + quoted(m.name) + ": ";
  if (m.encrypted) return fail(reason, kArchiveUnsupported, what + "encrypted");
  if (!m.undecodable.empty()) return fail(reason, kArchiveUnsupported, what + m.undecodable);
  if (m.is_directory) return kArchiveOk;
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig, what + num(m.uncompressed_size) + " bytes, over the bound of " + num(bound));
  const ListedBounds bounds;
  uint64_t size = 0, stub = 0;
  ArchiveStatus status = file_size(fd, &size, reason);
  if (status == kArchiveOk) status = stub_of(fd, size, format, &stub, reason);
  if (status != kArchiveOk) return status;
  std::vector<std::string> args = arguments(listed_wire::kModeExtract, format, ArchiveLimits{}, bounds, stub);
  args.push_back(num(m.entry_index));
  args.push_back(num(bound));
  Child child;
  status = start(fd, args, &child, reason);
  if (status == kArchiveOk) {
    Frames frames{&child, deadline_for(bounds), {}};
    status = read_extract(&frames, m, bound, data, reason);
  }
  if (status == kArchiveOk && data->size() != m.uncompressed_size)
    status = fail(reason, kArchiveDamaged, what + "reads as " + num(data->size()) + " bytes, not " + num(m.uncompressed_size));
  if (status != kArchiveOk) data->clear();
  return status;
}
