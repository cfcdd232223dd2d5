/*
 * Replaces a file by filling a temporary one beside it and renaming that over the original.
 * hold_file comes first and records the identity that later steps compare with; start_replacement
 * gives the descriptor the caller writes to, and finish_replacement or abandon_replacement ends
 * it. A write-back thread uses both descriptors, so wait_writeback has to come before either is
 * closed.
 */
#include "native/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "hostfs/temp_file.h"
#include "hostpath/resolve.h"
#include "native/files.h"

namespace {

// Owner and group first: a change of owner clears the set-id bits that the
// mode then gives back.
int give_identity(int fd, const struct stat& original) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return errno;
  // The owner is changed only when it differs, so a user without the right to change owners can
  // still rewrite their own file.
  if ((now.st_uid != original.st_uid || now.st_gid != original.st_gid) &&
      fchown(fd, original.st_uid, original.st_gid) != 0)
    return errno;
  return fchmod(fd, original.st_mode & 07777) == 0 ? 0 : errno;
}

int put_in_place(const HeldFile& held, const Replacement& r) {
  if (fsync(r.fd) != 0) return errno;
  int error = give_identity(r.fd, held.st);
  if (error != 0) return error;
  struct stat now {};
  // Without following links, a symbolic link put at the name is compared as itself and gives
  // ESTALE.
  if (fstatat(held.dir_fd, held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!same_file(now, held.st)) return ESTALE;
  if (renameat(held.dir_fd, r.name.c_str(), held.dir_fd, held.name.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

int hold_file(const std::string& path, HeldFile* held) {
  held->path = path;
  held->dir = host_dir_of(path);
  held->name = host_name_of(path);
  held->dir_fd = open(host_dir_arg(held->dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held->dir_fd < 0) return errno;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type check below then
  // turns it away.
  held->fd = openat(held->dir_fd, held->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error = held->fd < 0 ? errno : fstat(held->fd, &held->st) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(held->st.st_mode)) error = kNotRegularFile;
  // The errno is already saved in error, so the closes in here cannot change the answer.
  if (error != 0) release_file(held);
  return error;
}

int remove_held(const HeldFile& held) { return remove_if_same(held.dir_fd, held.name.c_str(), held.st); }

void release_file(HeldFile* held) {
  if (held->fd >= 0) close(held->fd);
  if (held->dir_fd >= 0) close(held->dir_fd);
  held->fd = held->dir_fd = -1;
}

int sweep_beside(const HeldFile& held) { return sweep_stale_temps(held.dir); }

int start_replacement(const HeldFile& held, Replacement* r) {
  // Mode 0600 keeps the contents private until give_identity sets the original mode.
  r->fd = create_locked_temp(held.dir, 0600, &r->path);
  if (r->fd < 0) return errno;
  r->name = host_name_of(r->path);
  return 0;
}

void start_writeback(const HeldFile& held, const Replacement& r, std::vector<ByteRange> released,
                     Writeback* writeback) {
  const int original = held.fd, fd = r.fd;
  auto work = [original, fd, released = std::move(released)] {
    for (const ByteRange& range : released)
      posix_fadvise(original, static_cast<off_t>(range.offset), static_cast<off_t>(range.length), POSIX_FADV_DONTNEED);
    fdatasync(fd);
  };
  try {
    // Assigning to a thread that is still joinable ends the program, so a Writeback must be waited
    // for before it is used again or destroyed.
    writeback->thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    // No thread: the fsync does all the writing, the last close the dropping.
  }
}

void wait_writeback(Writeback* writeback) {
  if (writeback->thread.joinable()) writeback->thread.join();
}

int finish_replacement(const HeldFile& held, Replacement* r) {
  const int error = put_in_place(held, *r);
  if (error != 0) {
    abandon_replacement(r);
    return error;
  }
  close(r->fd);
  // With fd at -1 a later abandon_replacement does nothing.
  r->fd = -1;
  // The new file is in place whatever this gives, as for every other rewrite.
  fsync(held.dir_fd);
  return 0;
}

void abandon_replacement(Replacement* r) {
  if (r->fd < 0) return;
  // Unlinked before the close, while the descriptor still holds the lock.
  unlinkat(AT_FDCWD, r->path.c_str(), 0);
  close(r->fd);
  r->fd = -1;
}
