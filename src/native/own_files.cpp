#include "native/own_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "native/files.h"

namespace {

// Adds the file at host_path (followed through links when follow) when it
// exists.
void add_named(OwnFiles* own, const std::string& host_path, bool follow, const char* reason) {
  if (host_path.empty()) return;
  struct stat st {};
  if ((follow ? stat(host_path.c_str(), &st) : lstat(host_path.c_str(), &st)) == 0) add_own_file(own, st, reason);
}

// The storage directory's identity and the stem of its copies' names, as
// highest_storage_number reads them.
void add_storage(OwnFiles* own, const std::string& storage_prefix) {
  if (storage_prefix.empty()) return;
  struct stat st {};
  if (stat(host_dir_arg(host_dir_of(storage_prefix + "X")), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  own->has_storage = true;
  own->storage_device = st.st_dev;
  own->storage_inode = st.st_ino;
  const std::string last = fold_name(host_name_of(storage_prefix + "X"));
  own->storage_stem = last.substr(0, last.size() - 1);
}

// Reads fd from its start until its end or limit bytes; *more tells whether
// a byte lay past the limit. Grows the string as the file goes on, so that
// a large limit takes no memory of its own. 0, or an errno.
int read_up_to(int fd, size_t limit, std::string* bytes, bool* more) {
  constexpr size_t kStep = 65536;
  size_t used = 0;
  *more = false;
  for (;;) {
    // At the limit one byte more is asked for, only to know whether there is one.
    const size_t room = used < limit ? std::min(kStep, limit - used) : 1;
    bytes->resize(used + room);
    const ssize_t got = hostio::read(fd, bytes->data() + used, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || used == limit) {
      *more = got > 0;
      bytes->resize(used);
      return got < 0 ? errno : 0;
    }
    used += static_cast<size_t>(got);
  }
}

}  // namespace

OwnFiles own_files_of(const Settings& settings) {
  OwnFiles own;
  add_named(&own, settings.file, true, "the run's own configuration");
  add_named(&own, settings.ads_db, true, "the run's own database");
  add_named(&own, settings.name_list, true, "the run's own name list");
  // The log is never followed: a link there is refused, never written through.
  add_named(&own, settings.log_file, false, "the run's own log");
  add_storage(&own, settings.storage);
  return own;
}

void add_own_file(OwnFiles* own, const struct stat& st, const char* reason) {
  own->files.push_back(OwnFile{st.st_dev, st.st_ino, reason});
}

const char* own_file_reason(const OwnFiles& own, const struct stat& st) {
  for (const OwnFile& f : own.files)
    if (f.device == st.st_dev && f.inode == st.st_ino) return f.reason;
  return nullptr;
}

bool is_storage_dir(const OwnFiles& own, const struct stat& st) {
  return own.has_storage && st.st_dev == own.storage_device && st.st_ino == own.storage_inode;
}

bool is_stored_copy_name(const OwnFiles& own, const char* name) {
  const std::string folded = fold_name(name);
  const std::string& stem = own.storage_stem;
  if (folded.size() <= stem.size() || folded.compare(0, stem.size(), stem) != 0) return false;
  return std::all_of(folded.begin() + static_cast<std::ptrdiff_t>(stem.size()), folded.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

OwnRead read_own_file(const std::string& host_path, size_t limit, PastLimit past, std::string* bytes) {
  bytes->clear();
  // O_NONBLOCK: the open of a fifo with no writer returns at once, and the
  // file's type is known before anything is read.
  const int fd = open_marked(host_path, O_RDONLY | O_NONBLOCK | O_NOCTTY, true, false, kShareDenyWrite);
  if (fd < 0) return OwnRead{OwnStatus::kFailed, errno, 0};
  struct stat st {};
  OwnRead read;
  if (fstat(fd, &st) != 0) read = OwnRead{OwnStatus::kFailed, errno, 0};
  else if (!S_ISREG(st.st_mode)) read = OwnRead{OwnStatus::kNotRegular, 0, st.st_mode};
  else if (past == PastLimit::kRefused && static_cast<uint64_t>(st.st_size) > limit) read.status = OwnStatus::kTooLarge;
  bool more = false;
  const int error = read.status == OwnStatus::kRead ? read_up_to(fd, limit, bytes, &more) : 0;
  close(fd);
  if (error != 0) return OwnRead{OwnStatus::kFailed, error, 0};
  // Grown past the limit since its size was taken.
  if (more && past == PastLimit::kRefused) {
    bytes->clear();
    read.status = OwnStatus::kTooLarge;
  }
  return read;
}

std::string own_read_failure(const OwnRead& read) {
  switch (read.status) {
    case OwnStatus::kRead: return "";
    case OwnStatus::kTooLarge: return "larger than its format allows";
    case OwnStatus::kNotRegular: return not_regular_words(read.mode);
    case OwnStatus::kFailed: return reason_of(read.error);
  }
  return "";
}

std::string not_regular_words(mode_t mode) {
  const char* what = S_ISDIR(mode)                    ? "a directory"
                     : S_ISFIFO(mode)                 ? "a fifo"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISLNK(mode)                  ? "a symbolic link"
                                                      : "a special file";
  return std::string(what) + ", not a regular file";
}
