/*
 * Opens a file through its directory's descriptor and keeps both descriptors with the fstat
 * result, so that later steps can tell whether the name still leads to the file opened. hold_file
 * fills the HeldFile that the other functions work from, and a move hands its descriptors on,
 * leaving -1 for none. start_writeback's thread borrows descriptors by number, so both files must
 * stay open until wait_writeback or the destructor has joined it.
 */
#include "native/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "hostfs/temp_file.h"
#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "native/files.h"

namespace {

void close_held(HeldFile* held) {
  if (held->fd >= 0) close(held->fd);
  if (held->dir_fd >= 0) close(held->dir_fd);
  held->fd = held->dir_fd = -1;
}

}  // namespace

HeldFile::~HeldFile() { close_held(this); }

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path(std::move(other.path)),
      dir(std::move(other.dir)),
      name(std::move(other.name)),
      dir_fd(std::exchange(other.dir_fd, -1)),
      fd(std::exchange(other.fd, -1)),
      st(other.st) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    close_held(this);
    path = std::move(other.path);
    dir = std::move(other.dir);
    name = std::move(other.name);
    dir_fd = std::exchange(other.dir_fd, -1);
    fd = std::exchange(other.fd, -1);
    st = other.st;
  }
  return *this;
}

HoldError hold_file(const std::string& path, HeldFile* held, int* error) {
  close_held(held);
  held->path = path;
  held->dir = host_dir_of(path);
  held->name = host_name_of(path);
  held->dir_fd = hostio::open(host_dir_arg(held->dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *error = held->dir_fd < 0 ? errno : 0;
  if (*error == 0) {
    // O_NONBLOCK keeps the open of a fifo that has no writer from waiting, as the type is checked
    // only after the open.
    held->fd =
        hostio::openat(held->dir_fd, held->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    *error = held->fd < 0 ? errno : fstat(held->fd, &held->st) != 0 ? errno : 0;
  }
  HoldError status = *error == ELOOP ? HoldError::kSymbolicLink : *error != 0 ? HoldError::kSystem : HoldError::kNone;
  // *error stays 0 here: a directory, say, opens and stats without failure, so only the status
  // tells the caller.
  if (status == HoldError::kNone && !S_ISREG(held->st.st_mode)) status = HoldError::kNotRegularFile;
  if (status != HoldError::kNone) close_held(held);
  return status;
}

int remove_held(const HeldFile& held) { return remove_if_same(held.dir_fd, held.name.c_str(), held.st); }

void sweep_beside(const HeldFile& held) { sweep_stale_temps(held.dir); }

// The join alone: the flush's error is for wait_writeback's caller, who
// publishes the file or not by it.
Writeback::~Writeback() {
  if (thread.joinable()) thread.join();
}

void start_writeback(const HeldFile& held, const TempFile& file, std::vector<ByteRange> released,
                     Writeback* writeback) {
  const int original = held.fd, fd = file.fd;
  int* error = &writeback->error;
  auto work = [original, fd, error, released = std::move(released)] {
    for (const ByteRange& range : released)
      posix_fadvise(original, static_cast<off_t>(range.offset), static_cast<off_t>(range.length), POSIX_FADV_DONTNEED);
    if (hostio::fdatasync(fd) != 0) *error = errno;
  };
  // Reset before the thread starts: done later, it could wipe the flush error.
  writeback->error = 0;
  try {
    writeback->thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    // No thread: the fsync does all the writing, the last close the dropping.
  }
}

// The join comes before the read of error, which the thread sets without a lock. With no thread to
// join, error is still 0.
int wait_writeback(Writeback* writeback) {
  if (writeback->thread.joinable()) writeback->thread.join();
  return writeback->error;
}
