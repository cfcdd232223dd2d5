// The file-system calls of the native program and of the layers below it
// (archive/, hostfs/), in one table so that a test can make any of them
// fail. The programs link calls_host.cpp, where each goes straight to the
// system; the fault tests link calls_fault.cpp in its place, where the one
// call that a test names fails (hostio/fault.h). No virtual dispatch: the
// build chooses. Each behaves as the system call of its name: its result,
// or -1 with errno set.
#pragma once

#include <sys/types.h>

namespace hostio {

// open(2) and openat(2); mode counts only with O_CREAT.
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir_fd, const char* path, int flags, mode_t mode = 0);

// read(2) and pread(2).
ssize_t read(int fd, void* buffer, size_t size);
ssize_t pread(int fd, void* buffer, size_t size, off_t offset);

// write(2) and pwrite(2).
ssize_t write(int fd, const void* data, size_t size);
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);

// copy_file_range(2) without flags.
ssize_t copy_file_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t size);

// fsync(2), fdatasync(2) and sync_file_range(2).
int fsync(int fd);
int fdatasync(int fd);
int sync_file_range(int fd, off_t offset, off_t size, unsigned flags);

// renameat(2), and renameat2(2) with its flags (RENAME_NOREPLACE).
int renameat(int from_dir, const char* from, int to_dir, const char* to);
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);

// linkat(2) and unlinkat(2).
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int unlinkat(int dir_fd, const char* path, int flags);

// fchown(2) and fchmod(2).
int fchown(int fd, uid_t owner, gid_t group);
int fchmod(int fd, mode_t mode);

// flistxattr(2), fgetxattr(2), fsetxattr(2) and fremovexattr(2): the
// extended attributes of an open file (its access ACL among them).
ssize_t flistxattr(int fd, char* names, size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int fremovexattr(int fd, const char* name);

}  // namespace hostio
