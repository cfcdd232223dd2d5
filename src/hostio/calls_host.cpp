// The table's calls straight to the system: what the programs link.
#include "hostio/calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace hostio {

// The leading :: matters throughout: an unqualified open would find hostio::open and call itself.
// A signature changed here must change in calls.h and calls_fault.cpp too, or one of the two
// builds breaks.
int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int openat(int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }

// A short count or an EINTR comes back as it is; nothing here loops or retries.
ssize_t read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }

ssize_t write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); }

// The system call's flags argument is fixed at 0, so callers of the table cannot pass any.
ssize_t copy_file_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t size) {
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, size, 0);
}

int fsync(int fd) { return ::fsync(fd); }

int fdatasync(int fd) { return ::fdatasync(fd); }

int sync_file_range(int fd, off_t offset, off_t size, unsigned flags) {
  return ::sync_file_range(fd, offset, size, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}

// errno must reach the caller unchanged: rename_no_replace reads EINVAL or ENOSYS as a missing
// flag and falls back to linkat, and EEXIST as a taken name.
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}

// With flags 0, as hostfs passes, this removes a file's name and refuses a directory.
int unlinkat(int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); }

int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }

int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

// A size of 0 asks for the length needed without writing to names; fgetxattr treats its value
// buffer the same way.
ssize_t flistxattr(int fd, char* names, size_t size) { return ::flistxattr(fd, names, size); }

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) { return ::fgetxattr(fd, name, value, size); }

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }

}  // namespace hostio
