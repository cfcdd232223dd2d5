// Buffered streams over file descriptors, the console, the sharing modes and
// the write fault seam.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostpath/sharing.h"
#include "platform/host.h"

struct Stream {
  int fd = -1;
  bool text = false;       // LF <-> CR LF
  bool can_read = false;
  bool can_write = false;
  bool failed = false;     // a write has failed; later writes are refused
  bool console = false;    // standard output: not counted by the fault seam
  size_t read_pos = 0;     // next unread byte of the read-ahead
  size_t read_end = 0;     // end of the read-ahead
  size_t write_end = 0;    // bytes waiting to be written
  Stream* prev = nullptr;  // registry of open streams
  Stream* next = nullptr;
  char buffer[8192];
};

namespace {

Stream console_stream = [] {
  Stream s;
  s.fd = 1;
  s.text = true;
  s.can_write = true;
  s.console = true;
  return s;
}();
bool console_exit_hook = false;
Stream* open_streams = nullptr;

// Tries of an open that meets a conflicting one (the marks: hostpath/sharing).
constexpr int kSharingTries = 4;

}  // namespace

static_assert(static_cast<int>(kDenyNone) == kShareDenyNone && static_cast<int>(kDenyWrite) == kShareDenyWrite &&
                  static_cast<int>(kDenyReadWrite) == kShareDenyReadWrite,
              "the platform's sharing modes are the shared marks' modes");

int take_sharing(int fd, bool reads, bool writes, Sharing sharing) {
  return take_share_marks(fd, reads, writes, static_cast<ShareMode>(sharing));
}

int open_shared(const std::string& host_path, int flags, bool create, bool exclusive, bool reads,
                bool writes, Sharing sharing, bool* created, int dir_fd) {
  for (int attempt = 1;; ++attempt) {
    int fd = open_host_file(host_path, flags, create, exclusive, created, dir_fd);
    if (fd < 0) return -1;
    if (take_sharing(fd, reads, writes, sharing) == 0) {
      if (!writes && (sharing == kDenyWrite || sharing == kDenyReadWrite)) seal_open_file(fd);
      return fd;
    }
    forget_open_file(fd);
    close(fd);
    if (*created) remove_host_file(host_path);
    // The path is opened afresh each time: the file that held it off may
    // have been replaced by a new one meanwhile.
    if (attempt == kSharingTries) return -1;
    share_back_off();
  }
}

int open_host_file(const std::string& host_path, int flags, bool create, bool exclusive,
                   bool* created, int dir_fd) {
  // O_NONBLOCK keeps a fifo from hanging the open; it means nothing for the
  // regular files that are accepted.
  int base = flags | O_CLOEXEC | O_NONBLOCK;
  *created = false;
  int fd = -1;
  bool fresh = false;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    if (!exclusive) {
      fd = openat(dir_fd, host_path.c_str(), base);
      if (fd >= 0 || errno != ENOENT || !create) break;
    }
    fresh = listing_is_fresh(host_path);
    fd = open(host_path.c_str(), base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) *created = true;
    if (fd >= 0 || errno != EEXIST || exclusive) break;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  note_open_file(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size));
  if (*created) note_entry_added(host_path, fresh);
  return fd;
}

namespace {

struct OpenFile {
  bool known;
  uint64_t device;
  uint64_t inode;
  int64_t size;    // at the open
  int64_t offset;  // bytes read so far
  bool sealed;     // nobody else may write it: size is its end
  bool at_end;     // sealed, and a short read reached size
};

// The program holds few files open at once; descriptors past the table are
// simply not remembered.
OpenFile open_files[64];
int noted_below = 0;  // no descriptor from here on has been noted

}  // namespace

void note_open_file(int fd, uint64_t device, uint64_t inode, int64_t size) {
  if (fd < 0 || fd >= 64) return;
  open_files[fd] = OpenFile{true, device, inode, size, 0, false, false};
  if (fd >= noted_below) noted_below = fd + 1;
}

void seal_open_file(int fd) {
  if (fd >= 0 && fd < 64 && open_files[fd].known) open_files[fd].sealed = true;
}

void note_handle_read(int fd, int size, ssize_t got) {
  if (fd < 0 || fd >= 64 || !open_files[fd].sealed) return;
  OpenFile& file = open_files[fd];
  if (got < 0) {
    file.sealed = false;
    return;
  }
  file.offset += got;
  file.at_end = got < size && file.offset == file.size;
}

bool open_file_at_end(int fd) { return fd >= 0 && fd < 64 && open_files[fd].sealed && open_files[fd].at_end; }

void forget_open_file(int fd) {
  if (fd >= 0 && fd < 64) open_files[fd] = OpenFile{};
}

bool held_by_this_process(const FileId& id) {
  for (int fd = 0; fd < noted_below; ++fd) {
    const OpenFile& file = open_files[fd];
    if (file.known && file.device == id.device && file.inode == id.inode) return true;
  }
  return false;
}

bool open_file_of(int fd, uint64_t* device, uint64_t* inode) {
  if (fd < 0 || fd >= 64 || !open_files[fd].known) return false;
  *device = open_files[fd].device;
  *inode = open_files[fd].inode;
  return true;
}

namespace {

// ---- Buffer handling ------------------------------------------------------

int flush_output(Stream* s) {
  size_t done = 0;
  while (done < s->write_end && !s->failed) {
    ssize_t n = s->console ? write(s->fd, s->buffer + done, s->write_end - done)
                           : host_write(s->fd, s->buffer + done, s->write_end - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->failed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  s->write_end = 0;
  return s->failed ? -1 : 0;
}

// Gives back the unread read-ahead so the file position is the logical one.
void drop_read_ahead(Stream* s) {
  if (s->read_end > s->read_pos) {
    lseek(s->fd, -static_cast<off_t>(s->read_end - s->read_pos), SEEK_CUR);
  }
  s->read_pos = s->read_end = 0;
}

bool fill(Stream* s) {
  if (s->write_end > 0) flush_output(s);
  ssize_t n;
  do {
    n = read(s->fd, s->buffer, sizeof s->buffer);
  } while (n < 0 && errno == EINTR);
  s->read_pos = 0;
  s->read_end = n > 0 ? static_cast<size_t>(n) : 0;
  return n > 0;
}

int raw_byte(Stream* s) {
  if (s->read_pos == s->read_end && !fill(s)) return -1;
  return static_cast<unsigned char>(s->buffer[s->read_pos++]);
}

// The next byte as the program sees it: CR LF reads as LF in text streams.
int get_byte(Stream* s) {
  int c = raw_byte(s);
  if (c != '\r' || !s->text) return c;
  if (s->read_pos == s->read_end && !fill(s)) return c;
  if (s->buffer[s->read_pos] == '\n') {
    ++s->read_pos;
    return '\n';
  }
  return c;
}

bool put_byte(Stream* s, char c) {
  if (s->write_end == sizeof s->buffer && flush_output(s) != 0) return false;
  s->buffer[s->write_end++] = c;
  return true;
}

// Writes size bytes, LF as CR LF on text streams; returns the count taken.
// Runs of bytes without a line feed (all of them in binary streams) are
// copied whole; the buffer is written out only when full, as byte by byte.
size_t put_bytes(Stream* s, const char* data, size_t size) {
  if (!s->can_write || s->failed) return 0;
  if (s->read_end > 0) drop_read_ahead(s);
  size_t i = 0;
  while (i < size) {
    if (s->text && data[i] == '\n') {
      if (!put_byte(s, '\r') || !put_byte(s, '\n')) return i;
      ++i;
      continue;
    }
    size_t end = size;
    if (s->text) {
      const void* feed = std::memchr(data + i, '\n', size - i);
      if (feed != nullptr) end = static_cast<size_t>(static_cast<const char*>(feed) - data);
    }
    if (s->write_end == sizeof s->buffer && flush_output(s) != 0) return i;
    size_t chunk = end - i;
    if (chunk > sizeof s->buffer - s->write_end) chunk = sizeof s->buffer - s->write_end;
    std::memcpy(s->buffer + s->write_end, data + i, chunk);
    s->write_end += chunk;
    i += chunk;
  }
  return size;
}

int put_formatted(Stream* s, const char* format, va_list args) {
  char small[1024];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return -1;
  }
  const char* text = small;
  std::vector<char> large;
  if (static_cast<size_t>(length) >= sizeof small) {
    large.resize(static_cast<size_t>(length) + 1);
    vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  size_t taken = put_bytes(s, text, static_cast<size_t>(length));
  return taken == static_cast<size_t>(length) ? length : -1;
}

void register_stream(Stream* s) {
  s->next = open_streams;
  if (open_streams != nullptr) open_streams->prev = s;
  open_streams = s;
}

void unregister_stream(Stream* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  if (open_streams == s) open_streams = s->next;
}

void flush_console_at_exit() { console_flush(); }

Stream* console() {
  if (!console_exit_hook) {
    console_exit_hook = true;
    atexit(flush_console_at_exit);
  }
  return &console_stream;
}

}  // namespace

// ---- Streams --------------------------------------------------------------

Stream* open_host_stream(const std::string& host_path, const char* mode, Sharing sharing,
                         bool exclusive) {
  char kind = mode[0];
  bool update = std::strchr(mode, '+') != nullptr;
  if (kind != 'r' && kind != 'w' && kind != 'a') return nullptr;
  bool reads = kind == 'r' || update;
  bool writes = kind != 'r' || update;
  // Write-only modes open read-write too, so the sharing marks can be set.
  int flags = (kind == 'r' && !update) ? O_RDONLY : O_RDWR;
  if (kind == 'a') flags |= O_APPEND;
  bool created = false;
  int fd = open_shared(host_path, flags, kind != 'r', exclusive, reads, writes, sharing, &created);
  if (fd < 0) return nullptr;
  // "wb" empties the file only once the sharing check has let it in.
  if (kind == 'w' && ftruncate(fd, 0) != 0) {
    forget_open_file(fd);
    close(fd);
    if (created) remove_host_file(host_path);
    return nullptr;
  }
  Stream* s = new Stream;
  s->fd = fd;
  s->text = std::strchr(mode, 'b') == nullptr;
  s->can_read = reads;
  s->can_write = writes;
  register_stream(s);
  return s;
}

Stream* stream_on_descriptor(int fd, const char* mode) {
  Stream* s = new Stream;
  s->fd = fd;
  s->text = std::strchr(mode, 'b') == nullptr;
  s->can_read = mode[0] == 'r' || std::strchr(mode, '+') != nullptr;
  s->can_write = true;
  register_stream(s);
  return s;
}

bool stream_is_at(Stream* stream, const char* path) {
  std::string host;
  struct stat open_file {};
  struct stat named {};
  return resolve_path(path, &host) && fstat(stream->fd, &open_file) == 0 && stat(host.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

Stream* open_stream(const char* path, const char* mode, Sharing sharing) {
  std::string host;
  if (!resolve_path(path, &host)) return nullptr;
  return open_host_stream(host, mode, sharing, false);
}

bool read_line(Stream* stream, char* buffer, int size) {
  if (size <= 0 || !stream->can_read) return false;
  int count = 0;
  while (count < size - 1) {
    int c = get_byte(stream);
    if (c < 0) break;
    buffer[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[count] = '\0';
  return count > 0;
}

size_t read_bytes(Stream* stream, void* buffer, size_t size) {
  if (!stream->can_read) return 0;
  char* out = static_cast<char*>(buffer);
  size_t count = 0;
  while (count < size) {
    if (stream->text) {
      int c = get_byte(stream);
      if (c < 0) break;
      out[count++] = static_cast<char>(c);
      continue;
    }
    if (stream->read_pos == stream->read_end && !fill(stream)) break;
    size_t chunk = stream->read_end - stream->read_pos;
    if (chunk > size - count) chunk = size - count;
    std::memcpy(out + count, stream->buffer + stream->read_pos, chunk);
    stream->read_pos += chunk;
    count += chunk;
  }
  return count;
}

size_t write_bytes(Stream* stream, const void* data, size_t size) {
  return put_bytes(stream, static_cast<const char*>(data), size);
}

int print_to(Stream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = put_formatted(stream, format, args);
  va_end(args);
  return result;
}

int seek_stream(Stream* stream, long offset) {
  flush_output(stream);
  stream->read_pos = stream->read_end = 0;
  off_t to = offset < 0 ? lseek(stream->fd, 0, SEEK_END) : lseek(stream->fd, offset, SEEK_SET);
  return to < 0 ? -1 : 0;
}

int flush_stream(Stream* stream, bool durable) {
  flush_output(stream);
  if (durable && !stream->failed && fsync(stream->fd) != 0) stream->failed = true;
  return stream->failed ? -1 : 0;
}

int close_stream(Stream* stream) {
  if (stream == nullptr) return -1;
  int result = flush_stream(stream, false);
  forget_open_file(stream->fd);
  if (close(stream->fd) != 0) result = -1;
  unregister_stream(stream);
  delete stream;
  return result;
}

int close_all_streams() {
  int count = 0;
  bool failed = false;
  while (open_streams != nullptr) {
    if (close_stream(open_streams) != 0) failed = true;
    ++count;
  }
  return failed ? -1 : count;
}

// ---- Console --------------------------------------------------------------

void console_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  put_formatted(console(), format, args);
  va_end(args);
}

void console_text(const char* text) { put_bytes(console(), text, std::strlen(text)); }

void console_line(const char* text) {
  console_text(text);
  put_bytes(console(), "\n", 1);
}

void console_flush() {
  // A console that cannot be written (closed, a broken pipe) stays usable:
  // its output is dropped, as a full screen would not stop the program.
  flush_output(&console_stream);
  console_stream.failed = false;
}
