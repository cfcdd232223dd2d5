#include "native/temp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "hostfs/temp_file.h"
#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "hostpath/sharing.h"
#include "native/files.h"
#include "native/replace.h"

namespace {

// Best effort: the new name is in place whatever this gives, as for every
// other rewrite.
void sync_directory_of(const std::string& path) {
  const int fd = hostio::open(host_dir_arg(host_dir_of(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  hostio::fsync(fd);
  close(fd);
}

[[nodiscard]] int sync_temp(const TempFile& temp) { return hostio::fsync(temp.fd) == 0 ? 0 : errno; }

// Closes a published file's descriptor (its lock with it) and makes the
// directory of path durable.
void finish_published(TempFile* temp, const std::string& path) {
  close(temp->fd);
  temp->fd = -1;
  sync_directory_of(path);
}

// Owner and group first: a change of owner clears the set-id bits that the
// mode then gives back.
[[nodiscard]] int give_identity(int fd, const struct stat& original) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return errno;
  if ((now.st_uid != original.st_uid || now.st_gid != original.st_gid) &&
      hostio::fchown(fd, original.st_uid, original.st_gid) != 0)
    return errno;
  return hostio::fchmod(fd, original.st_mode & 07777) == 0 ? 0 : errno;
}

[[nodiscard]] int put_in_place(const TempFile& temp, const HeldFile& held) {
  if (hostio::fsync(temp.fd) != 0) return errno;
  int error = give_identity(temp.fd, held.st);
  if (error != 0) return error;
  struct stat now {};
  if (fstatat(held.dir_fd, held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!same_file(now, held.st)) return ESTALE;
  const std::string name = host_name_of(temp.path);
  if (hostio::renameat(held.dir_fd, name.c_str(), held.dir_fd, held.name.c_str()) != 0) return errno;
  return 0;
}

[[nodiscard]] int rename_exclusive(const std::string& from, const std::string& to) {
  if (hostio::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (hostio::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  hostio::unlinkat(AT_FDCWD, from.c_str(), 0);
  return 0;
}

}  // namespace

TempFile::~TempFile() { discard_temp(this); }

TempFile::TempFile(TempFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard_temp(this);
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

int create_temp_in(const std::string& dir, TempFile* temp) {
  discard_temp(temp);
  const int fd = create_locked_temp(dir, 0666, &temp->path);
  if (fd < 0) return errno;
  temp->fd = fd;
  // A new name of our own: the marks are for the opens of other programs.
  if (take_share_marks(fd, true, true, kShareDenyReadWrite) != 0) {
    discard_temp(temp);
    return EBUSY;
  }
  return 0;
}

int create_temp_beside(const HeldFile& held, TempFile* temp) {
  discard_temp(temp);
  const int fd = create_locked_temp(held.dir, 0600, &temp->path);
  if (fd < 0) return errno;
  temp->fd = fd;
  return 0;
}

int publish_at(TempFile* temp, const std::string& target, int mode) {
  int error = sync_temp(*temp);
  if (error == 0 && hostio::fchmod(temp->fd, static_cast<mode_t>(mode)) != 0) error = errno;
  if (error == 0 && hostio::renameat(AT_FDCWD, temp->path.c_str(), AT_FDCWD, target.c_str()) != 0) error = errno;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  finish_published(temp, target);
  return 0;
}

int publish_new(TempFile* temp, const std::string& target) {
  int error = sync_temp(*temp);
  if (error == 0) error = rename_exclusive(temp->path, target);
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  finish_published(temp, target);
  return 0;
}

int publish_over(TempFile* temp, const HeldFile& held) {
  const int error = put_in_place(*temp, held);
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  close(temp->fd);
  temp->fd = -1;
  // The new file is in place whatever this gives, as for every other rewrite.
  hostio::fsync(held.dir_fd);
  return 0;
}

int publish_numbered(TempFile* temp, int first, int last, NumberedPath path_of, void* context, int* number) {
  int error = sync_temp(*temp);
  if (error == 0 && publish_numbered(temp->path, first, last, path_of, context, number) != 0) error = errno;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  finish_published(temp, temp->path);
  return 0;
}

void discard_temp(TempFile* temp) {
  if (temp->fd < 0) return;
  hostio::unlinkat(AT_FDCWD, temp->path.c_str(), 0);
  close(temp->fd);
  temp->fd = -1;
}
