#include "native/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hostio/calls.h"

int open_marked(const std::string& host_path, int flags, bool reads, bool writes, ShareMode sharing,
                int tries) {
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
  for (int attempt = 1;; ++attempt) {
    const int fd = hostio::open(host_path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (take_share_marks(fd, reads, writes, sharing) == 0) return fd;
    close(fd);
    if (attempt >= tries) {
      errno = EBUSY;
      return -1;
    }
    share_back_off();
  }
}

int read_all(int fd, std::string* bytes) {
  // Read straight into the string, growing it as the file goes on: no
  // buffer of its own on the stack.
  constexpr size_t kStep = 8192;
  size_t used = bytes->size();
  for (;;) {
    if (bytes->size() < used + kStep) bytes->resize(used + kStep);
    const ssize_t got = hostio::read(fd, bytes->data() + used, bytes->size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : 0;
      bytes->resize(used);
      return error;
    }
    used += static_cast<size_t>(got);
  }
}

int write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = hostio::write(fd, p, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    p += put;
    size -= static_cast<size_t>(put);
  }
  return 0;
}

ssize_t read_at(int fd, char* data, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = hostio::pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int copy_whole(int from, int to) {
  std::vector<char> buffer(1u << 16);
  for (off_t at = 0;;) {
    const ssize_t got = read_at(from, buffer.data(), buffer.size(), at);
    if (got < 0) return errno;
    if (got == 0) return 0;
    const int error = write_all(to, buffer.data(), static_cast<size_t>(got));
    if (error != 0) return error;
    at += got;
  }
}

std::string reason_of(int error) {
  if (error == EBUSY) return "in use by another program";
  return std::strerror(error);
}

void set_text(const std::string& raw, TextLines* lines) {
  lines->bytes.clear();
  lines->bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a CR directly before LF is dropped: "a\rb" keeps its CR, and "\r\r\n" becomes "\r\n".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    lines->bytes += raw[i];
  }
  lines->position = 0;
}

// A line longer than the buffer comes out in pieces: with size 5, "abcdef\n" gives "abcd", then
// "ef\n".
bool read_text_line(TextLines* lines, char* buffer, int size) {
  if (size <= 0) return false;
  int count = 0;
  while (count < size - 1 && lines->position < lines->bytes.size()) {
    const char c = lines->bytes[lines->position++];
    buffer[count++] = c;
    if (c == '\n') break;
  }
  buffer[count] = '\0';
  return count > 0;
}

namespace {

// The same regular file with the same size and modification time: all of
// same_file that a rename of the file leaves as it was (a rename sets the
// file's change time).
bool same_but_change_time(const struct stat& now, const struct stat& examined) {
  return S_ISREG(now.st_mode) && now.st_dev == examined.st_dev && now.st_ino == examined.st_ino &&
         now.st_size == examined.st_size && now.st_mtim.tv_sec == examined.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == examined.st_mtim.tv_nsec;
}

}  // namespace

bool same_file(const struct stat& now, const struct stat& examined) {
  return same_but_change_time(now, examined) && now.st_ctim.tv_sec == examined.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == examined.st_ctim.tv_nsec;
}

int remove_if_same(int dir_fd, const char* name, const struct stat& examined) {
  // Unique within the process too: several threads may remove at once.
  static std::atomic<unsigned> serial{0};
  char aside[48];
  std::snprintf(aside, sizeof aside, ".purgex-del-%d-%u", static_cast<int>(getpid()), serial++);
  // The change time is compared before the rename, which sets it; after it,
  // the file under the hidden name is compared with what the name held
  // just before.
  struct stat before {};
  if (fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!same_file(before, examined)) return ESTALE;
  if (hostio::renameat2(dir_fd, name, dir_fd, aside, RENAME_NOREPLACE) != 0) return errno;
  struct stat now {};
  int error = ESTALE;
  if (fstatat(dir_fd, aside, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_but_change_time(now, before))
    error = hostio::unlinkat(dir_fd, aside, 0) == 0 ? 0 : errno;
  if (error != 0) hostio::renameat2(dir_fd, aside, dir_fd, name, RENAME_NOREPLACE);
  return error;
}
