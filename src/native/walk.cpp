#include "native/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "hostio/calls.h"

namespace {

struct Walk {
  bool recursive;
  dev_t device;  // the file system of the PATH
  const OwnFiles* own;
  const WalkHandler* handler;
};

std::string joined(const std::string& prefix, const char* name) {
  if (prefix.empty() || prefix.back() == '/') return prefix + name;
  return prefix + "/" + name;
}

// A directory's names, each ended by a NUL, packed in blocks of a fixed
// size that are never moved: the listing holds its names once and the
// offsets once, where a string that doubles as it grows holds up to three
// times the names while it is copied, with a directory buffer of 32 KB
// beside them. A block's names end at an empty one or at its end.
constexpr int kBlockBits = 14;
constexpr size_t kBlockBytes = size_t{1} << kBlockBits;

struct Listing {
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = kBlockBytes;      // bytes taken in the last block
  size_t count = 0;               // names kept
  std::vector<uint32_t> starts;   // block << kBlockBits | offset of each name, sorted by the names' bytes
  const char* name(size_t i) const {
    return blocks[starts[i] >> kBlockBits].get() + (starts[i] & (kBlockBytes - 1));
  }
};

void keep_name(Listing* names, const char* name) {
  const size_t bytes = std::strlen(name) + 1;  // at most 256: a name has at most 255 bytes
  if (names->used + bytes > kBlockBytes) {
    if (!names->blocks.empty() && names->used < kBlockBytes) names->blocks.back()[names->used] = '\0';
    names->blocks.emplace_back(new char[kBlockBytes]);
    names->used = 0;
  }
  std::memcpy(names->blocks.back().get() + names->used, name, bytes);
  names->used += bytes;
  ++names->count;
}

// The offsets of the kept names, taken once their number is known, sorted
// by the names' bytes.
void sort_names(Listing* names) {
  if (!names->blocks.empty() && names->used < kBlockBytes) names->blocks.back()[names->used] = '\0';
  names->starts.reserve(names->count);
  for (size_t b = 0; b < names->blocks.size(); ++b) {
    const char* block = names->blocks[b].get();
    for (size_t at = 0; at < kBlockBytes && block[at] != '\0'; at += std::strlen(block + at) + 1)
      names->starts.push_back(static_cast<uint32_t>(b << kBlockBits | at));
  }
  // strcmp compares the bytes as unsigned char: the order of the names' bytes.
  std::sort(names->starts.begin(), names->starts.end(),
            [names](uint32_t a, uint32_t b) {
              return std::strcmp(names->blocks[a >> kBlockBits].get() + (a & (kBlockBytes - 1)),
                                 names->blocks[b >> kBlockBits].get() + (b & (kBlockBytes - 1))) < 0;
            });
}

// The names in the directory, sorted by their bytes, read from dir_fd's
// offset on through a buffer of 8 KB; false when it cannot be read (errno
// kept, the names read until then listed).
bool list_names(int dir_fd, Listing* names) {
  alignas(struct dirent64) char buffer[8192];
  int error = 0;
  for (;;) {
    const ssize_t got = getdents64(dir_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (e->d_ino == 0 || name == "." || name == ".." || name.empty()) continue;
      keep_name(names, e->d_name);
    }
  }
  sort_names(names);
  errno = error;
  return error == 0;
}

void walk_directory(const Walk& walk, int dir_fd, const struct stat& dir, const std::string& prefix);

// Enters a subdirectory found in the listing, only while it is the one
// listed, and only on the PATH's file system.
void enter(const Walk& walk, int dir_fd, const char* name, const std::string& path, const struct stat& listed) {
  const WalkHandler& h = *walk.handler;
  if (listed.st_dev != walk.device) {
    h.skipped(h.context, path, "on another file system");
    return;
  }
  const int fd = hostio::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    h.failed(h.context, path, "cannot open directory", errno);
    return;
  }
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != listed.st_dev || now.st_ino != listed.st_ino)
    h.skipped(h.context, path, "replaced while it was listed");
  else
    walk_directory(walk, fd, now, path);
  close(fd);
}

// Why a regular file is the run's own, or null: the files by identity,
// and in the storage directory the stored copies by name.
const char* own_reason(const Walk& walk, bool in_storage, const char* name, const struct stat& st) {
  const char* reason = own_file_reason(*walk.own, st);
  if (reason == nullptr && in_storage && is_stored_copy_name(*walk.own, name)) reason = kStoredCopyReason;
  return reason;
}

void visit(const Walk& walk, int dir_fd, bool in_storage, const char* name, const std::string& path) {
  const WalkHandler& h = *walk.handler;
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the listing: nothing is left to examine.
    if (errno != ENOENT) h.failed(h.context, path, "cannot look at", errno);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (const char* reason = own_reason(walk, in_storage, name, st)) h.skipped(h.context, path, reason);
    else h.file(h.context, FoundFile{dir_fd, name, &path, &st});
  } else if (S_ISDIR(st.st_mode)) {
    if (walk.recursive) enter(walk, dir_fd, name, path, st);
    else h.skipped(h.context, path, "directory (use -r)");
  } else {
    h.skipped(h.context, path, skip_reason(st.st_mode));
  }
}

// Visits the entries of the open directory that dir describes.
void walk_directory(const Walk& walk, int dir_fd, const struct stat& dir, const std::string& prefix) {
  Listing names;
  if (!list_names(dir_fd, &names)) walk.handler->failed(walk.handler->context, prefix, "cannot list", errno);
  const bool in_storage = is_storage_dir(*walk.own, dir);
  for (size_t i = 0; i < names.starts.size(); ++i) {
    // A name the directory gave twice (it changed while it was read) is
    // looked at once.
    if (i > 0 && std::strcmp(names.name(i - 1), names.name(i)) == 0) continue;
    visit(walk, dir_fd, in_storage, names.name(i), joined(prefix, names.name(i)));
  }
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A PATH that is no directory: the one entry of its parent.
void walk_file(const Walk& walk, const std::string& path) {
  const int dir_fd = hostio::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat dir {};
  if (dir_fd < 0 || fstat(dir_fd, &dir) != 0) {
    walk.handler->failed(walk.handler->context, path, "cannot open", errno);
    if (dir_fd >= 0) close(dir_fd);
    return;
  }
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  visit(walk, dir_fd, is_storage_dir(*walk.own, dir), name.c_str(), path);
  close(dir_fd);
}

}  // namespace

const char* skip_reason(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  if (S_ISSOCK(mode)) return "socket";
  return "not a regular file";
}

void walk_path(const std::string& path, bool recursive, const OwnFiles& own, const WalkHandler& handler) {
  const int fd = hostio::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) {
    walk_directory(Walk{recursive, st.st_dev, &own, &handler}, fd, st, path);
    close(fd);
    return;
  }
  const int error = errno;
  if (fd >= 0) close(fd);
  struct stat any {};
  if (error == ENOTDIR || (error != ENOENT && lstat(path.c_str(), &any) == 0 && !S_ISDIR(any.st_mode))) {
    walk_file(Walk{recursive, any.st_dev, &own, &handler}, path);
    return;
  }
  handler.failed(handler.context, path, "cannot open", error);
}
