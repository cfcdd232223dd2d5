#include "native/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

struct Walk {
  bool recursive;
  dev_t device;  // the file system of the PATH
  const WalkHandler* handler;
};

std::string joined(const std::string& prefix, const char* name) {
  if (prefix.empty() || prefix.back() == '/') return prefix + name;
  return prefix + "/" + name;
}

// A directory's names, each ended by a NUL in one buffer: a large
// directory costs its names' bytes and an offset each, not a string each.
struct Listing {
  std::string bytes;
  std::vector<uint32_t> starts;  // offsets of the names in bytes, sorted by the names' bytes
  const char* name(size_t i) const { return bytes.data() + starts[i]; }
};

// The names in the directory, sorted by their bytes; false when it cannot
// be read (errno kept).
bool list_names(int dir_fd, Listing* names) {
  const int fd = dup(dir_fd);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return false;
  }
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    names->starts.push_back(static_cast<uint32_t>(names->bytes.size()));
    names->bytes.append(e->d_name, std::strlen(e->d_name) + 1);
  }
  const int error = errno;
  closedir(dir);
  // strcmp compares the bytes as unsigned char: the order of the names' bytes.
  const char* base = names->bytes.data();
  std::sort(names->starts.begin(), names->starts.end(),
            [base](uint32_t a, uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
  errno = error;
  return error == 0;
}

void walk_directory(const Walk& walk, int dir_fd, const std::string& prefix);

// Enters a subdirectory found in the listing, only while it is the one
// listed, and only on the PATH's file system.
void enter(const Walk& walk, int dir_fd, const char* name, const std::string& path, const struct stat& listed) {
  const WalkHandler& h = *walk.handler;
  if (listed.st_dev != walk.device) {
    h.skipped(h.context, path, "on another file system");
    return;
  }
  const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    h.failed(h.context, path, "cannot open directory", errno);
    return;
  }
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != listed.st_dev || now.st_ino != listed.st_ino)
    h.skipped(h.context, path, "replaced while it was listed");
  else
    walk_directory(walk, fd, path);
  close(fd);
}

void visit(const Walk& walk, int dir_fd, const char* name, const std::string& path) {
  const WalkHandler& h = *walk.handler;
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the listing: nothing is left to examine.
    if (errno != ENOENT) h.failed(h.context, path, "cannot look at", errno);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    h.file(h.context, FoundFile{dir_fd, name, &path, &st});
  } else if (S_ISDIR(st.st_mode)) {
    if (walk.recursive) enter(walk, dir_fd, name, path, st);
    else h.skipped(h.context, path, "directory (use -r)");
  } else {
    h.skipped(h.context, path, skip_reason(st.st_mode));
  }
}

void walk_directory(const Walk& walk, int dir_fd, const std::string& prefix) {
  Listing names;
  if (!list_names(dir_fd, &names)) walk.handler->failed(walk.handler->context, prefix, "cannot list", errno);
  for (size_t i = 0; i < names.starts.size(); ++i) visit(walk, dir_fd, names.name(i), joined(prefix, names.name(i)));
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A PATH that is no directory: the one entry of its parent.
void walk_file(const Walk& walk, const std::string& path) {
  const int dir_fd = open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    walk.handler->failed(walk.handler->context, path, "cannot open", errno);
    return;
  }
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  visit(walk, dir_fd, name.c_str(), path);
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

void walk_path(const std::string& path, bool recursive, const WalkHandler& handler) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) {
    walk_directory(Walk{recursive, st.st_dev, &handler}, fd, path);
    close(fd);
    return;
  }
  const int error = errno;
  if (fd >= 0) close(fd);
  struct stat any {};
  if (error == ENOTDIR || (error != ENOENT && lstat(path.c_str(), &any) == 0 && !S_ISDIR(any.st_mode))) {
    walk_file(Walk{recursive, any.st_dev, &handler}, path);
    return;
  }
  handler.failed(handler.context, path, "cannot open", error);
}
