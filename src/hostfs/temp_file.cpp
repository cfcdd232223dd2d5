#include "hostfs/temp_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/seed.h"
#include "hostio/calls.h"

namespace {

constexpr int kNameLetters = 6;
constexpr int kCreateTries = 100;
constexpr char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A candidate name, another on every call, in every thread and every
// process. Each thread has a generator of its own, so that the workers of
// one run never share its state.
std::string candidate_name() {
  thread_local uint64_t state = random_seed();
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  std::string name = kTempPrefix;
  uint64_t bits = state >> 16;
  for (int i = 0; i < kNameLetters; ++i) {
    name += kLetters[bits % 62];
    bits /= 62;
  }
  return name;
}

// Takes the lock of a temporary file without waiting. False when another
// open holds it (or it cannot be taken).
bool take_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kTempLockByte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary file name in the directory dir_fd when its lock is
// free. True when it was removed.
bool remove_if_stale(int dir_fd, const char* name) {
  const int fd = hostio::openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat opened {};
  struct stat named {};
  bool removed = false;
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && take_lock(fd) &&
      fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
    removed = hostio::unlinkat(dir_fd, name, 0) == 0;
  }
  close(fd);
  return removed;
}

}  // namespace

bool is_temp_name(const char* name) {
  const size_t prefix = sizeof kTempPrefix - 1;
  if (std::strncmp(name, kTempPrefix, prefix) != 0 || std::strlen(name) != prefix + kNameLetters) return false;
  for (const char* c = name + prefix; *c != '\0'; ++c) {
    if (std::strchr(kLetters, *c) == nullptr) return false;
  }
  return true;
}

int create_locked_temp(const std::string& dir, mode_t mode, std::string* temp_path) {
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    const std::string path = join(dir, candidate_name());
    const int fd = hostio::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // A sweep may have taken the new file for a stale one before the lock
    // was taken: then its name is gone or going, and another one is made.
    struct stat opened {};
    struct stat named {};
    if (take_lock(fd) && fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
        same_file(opened, named)) {
      *temp_path = path;
      return fd;
    }
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

int sweep_stale_temps(const std::string& dir) {
  DIR* handle = opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return -1;
  int removed = 0;
  while (struct dirent* e = readdir(handle)) {
    if (!is_temp_name(e->d_name) || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
    if (remove_if_stale(dirfd(handle), e->d_name)) ++removed;
  }
  closedir(handle);
  return removed;
}
