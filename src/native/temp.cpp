/*
 * Takes a temporary file from creation to publication or removal. TempFile's descriptor carries
 * the state: open and locked while the file is pending, -1 afterwards. The written data is synced
 * before the rename and the directory after it.
 */
#include "native/temp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "hostfs/temp_file.h"
#include "hostpath/resolve.h"
#include "hostpath/sharing.h"

namespace {

void sync_directory_of(const std::string& path) {
  const int fd = open(host_dir_arg(host_dir_of(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure is not reported: the file already has its new name by now.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int create_temp_in(const std::string& dir, TempFile* temp) {
  const int fd = create_locked_temp(dir, 0666, &temp->path);
  if (fd < 0) return errno;
  // A new name of our own: the marks are for the opens of other programs.
  if (take_share_marks(fd, true, true, kShareDenyReadWrite) != 0) {
    close(fd);
    unlink(temp->path.c_str());
    return EBUSY;
  }
  temp->fd = fd;
  return 0;
}

int sync_temp(TempFile* temp) { return fsync(temp->fd) == 0 ? 0 : errno; }

int replace_with_temp(TempFile* temp, const std::string& target, int mode) {
  // A crash after the rename must not leave target naming unwritten data. The first error skips
  // the later steps and survives the cleanup.
  int error = sync_temp(temp);
  if (error == 0 && fchmod(temp->fd, static_cast<mode_t>(mode)) != 0) error = errno;
  if (error == 0 && rename(temp->path.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  finish_published(temp, target);
  return 0;
}

void discard_temp(TempFile* temp) {
  // A second call, or one after publication, does nothing: the path may by then belong to another
  // file.
  if (temp->fd < 0) return;
  unlink(temp->path.c_str());
  close(temp->fd);
  temp->fd = -1;
}

void finish_published(TempFile* temp, const std::string& target) {
  close(temp->fd);
  temp->fd = -1;
  sync_directory_of(target);
}
