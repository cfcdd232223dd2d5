#include "native/temp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "hostpath/resolve.h"
#include "hostpath/sharing.h"

namespace {

std::string candidate_in(const std::string& dir) {
  static unsigned long counter = 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
  char name[32];
  std::snprintf(name, sizeof name, ".purgex-%06lx", (seed + ++counter * 7919) & 0xFFFFFF);
  return host_join(dir, name);
}

void sync_directory_of(const std::string& path) {
  const int fd = open(host_dir_arg(host_dir_of(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int move_without_replacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a second link never replaces either.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

int create_temp_in(const std::string& dir, TempFile* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = candidate_in(dir);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno;
    // A new name of our own: no other open can hold it yet.
    take_share_marks(fd, true, true, kShareDenyReadWrite);
    temp->fd = fd;
    temp->path = path;
    return 0;
  }
  return EEXIST;
}

int publish_temp(TempFile* temp, const std::string& target, int mode) {
  int error = fsync(temp->fd) == 0 ? 0 : errno;
  if (error == 0 && mode != -1 && fchmod(temp->fd, static_cast<mode_t>(mode)) != 0) error = errno;
  if (error == 0) {
    if (mode != -1) error = rename(temp->path.c_str(), target.c_str()) == 0 ? 0 : errno;
    else error = move_without_replacing(temp->path, target);
  }
  if (error == EEXIST) return error;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  close(temp->fd);
  temp->fd = -1;
  sync_directory_of(target);
  return 0;
}

void discard_temp(TempFile* temp) {
  if (temp->fd < 0) return;
  close(temp->fd);
  unlink(temp->path.c_str());
  temp->fd = -1;
}
