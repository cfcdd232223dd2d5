// The table's calls with fault injection: each call counted by its kind,
// the one that fail_call named failing with its errno, every other one
// going to the system. Linked by the fault tests in place of calls_host.cpp.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "hostio/calls.h"
#include "hostio/fault.h"

namespace {

constexpr int kKinds = static_cast<int>(HostCall::kCallKinds);

// What fail_call asked for and what was counted since, under lock: the
// calls arrive from several threads (the write-back thread, the parts of a
// large archive).
struct Faults {
  std::mutex lock;
  long counted[kKinds] = {};
  HostCall kind = HostCall::kAnyCall;  // the kind counted for the failure
  long at = 0;                         // the count of that kind that fails; 0: none
  int error = 0;
  HostCall failed = HostCall::kAnyCall;
  std::vector<HostCall> made;          // every call's kind in order
};

Faults& faults() {
  static Faults f;
  return f;
}

// Counts a call of kind: the errno it fails with, or 0 to make it.
int fault(HostCall kind) {
  Faults& f = faults();
  std::lock_guard<std::mutex> hold(f.lock);
  f.made.push_back(kind);
  const long any = ++f.counted[0];
  const long mine = ++f.counted[static_cast<int>(kind)];
  const long n = f.kind == HostCall::kAnyCall ? any : f.kind == kind ? mine : 0;
  if (f.at == 0 || n != f.at) return 0;
  f.failed = kind;
  return f.error;
}

// A call's failure: -1 with errno set.
int failing(int error) {
  errno = error;
  return -1;
}

}  // namespace

void fail_call(HostCall kind, long n, int error) {
  Faults& f = faults();
  std::lock_guard<std::mutex> hold(f.lock);
  for (long& c : f.counted) c = 0;
  f.kind = kind;
  f.at = n > 0 ? n : 0;
  f.error = error;
  f.failed = HostCall::kAnyCall;
  f.made.clear();
}

long calls_counted(HostCall kind) {
  Faults& f = faults();
  std::lock_guard<std::mutex> hold(f.lock);
  return f.counted[static_cast<int>(kind)];
}

HostCall failed_call() {
  Faults& f = faults();
  std::lock_guard<std::mutex> hold(f.lock);
  return f.failed;
}

std::vector<HostCall> calls_made() {
  Faults& f = faults();
  std::lock_guard<std::mutex> hold(f.lock);
  return f.made;
}

namespace hostio {

int open(const char* path, int flags, mode_t mode) {
  if (const int e = fault(HostCall::kOpen)) return failing(e);
  return ::open(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, mode_t mode) {
  if (const int e = fault(HostCall::kOpen)) return failing(e);
  return ::openat(dir_fd, path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (const int e = fault(HostCall::kRead)) return failing(e);
  return ::read(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (const int e = fault(HostCall::kRead)) return failing(e);
  return ::pread(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (const int e = fault(HostCall::kWrite)) return failing(e);
  return ::write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (const int e = fault(HostCall::kWrite)) return failing(e);
  return ::pwrite(fd, data, size, offset);
}

ssize_t copy_file_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, size_t size) {
  if (const int e = fault(HostCall::kCopyRange)) return failing(e);
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, size, 0);
}

int fsync(int fd) {
  if (const int e = fault(HostCall::kSync)) return failing(e);
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (const int e = fault(HostCall::kDataSync)) return failing(e);
  return ::fdatasync(fd);
}

int sync_file_range(int fd, off_t offset, off_t size, unsigned flags) {
  if (const int e = fault(HostCall::kSyncRange)) return failing(e);
  return ::sync_file_range(fd, offset, size, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (const int e = fault(HostCall::kRename)) return failing(e);
  return ::renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (const int e = fault(HostCall::kRename)) return failing(e);
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (const int e = fault(HostCall::kLink)) return failing(e);
  return ::linkat(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir_fd, const char* path, int flags) {
  if (const int e = fault(HostCall::kUnlink)) return failing(e);
  return ::unlinkat(dir_fd, path, flags);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (const int e = fault(HostCall::kChown)) return failing(e);
  return ::fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  if (const int e = fault(HostCall::kChmod)) return failing(e);
  return ::fchmod(fd, mode);
}

ssize_t flistxattr(int fd, char* names, size_t size) {
  if (const int e = fault(HostCall::kListXattr)) return failing(e);
  return ::flistxattr(fd, names, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (const int e = fault(HostCall::kGetXattr)) return failing(e);
  return ::fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (const int e = fault(HostCall::kSetXattr)) return failing(e);
  return ::fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
  if (const int e = fault(HostCall::kDropXattr)) return failing(e);
  return ::fremovexattr(fd, name);
}

}  // namespace hostio
