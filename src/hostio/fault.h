// Fault injection over the table of hostio/calls.h, for the tests. Only the
// test programs link calls_fault.cpp, which defines these and the table's
// calls: each call is counted by its kind and, when it is the one a test
// named, fails with the test's errno instead of reaching the system.
#pragma once

#include <vector>

// The kinds of call in the table; kAnyCall counts every call.
enum class HostCall : int {
  kAnyCall,
  kOpen,       // open, openat
  kRead,       // read, pread
  kWrite,      // write, pwrite
  kCopyRange,  // copy_file_range
  kSync,       // fsync
  kDataSync,   // fdatasync
  kSyncRange,  // sync_file_range
  kRename,     // renameat, renameat2
  kLink,       // linkat
  kUnlink,     // unlinkat
  kChown,      // fchown
  kChmod,      // fchmod
  kListXattr,  // flistxattr
  kGetXattr,   // fgetxattr
  kSetXattr,   // fsetxattr
  kDropXattr,  // fremovexattr
  kCallKinds,  // the count of the above
};

// Counts the calls from zero again and makes the nth call of kind from now
// (n from 1; kAnyCall: the nth call of any kind) fail with error, that call
// only; n 0 makes none fail. Calls from several threads are counted in the
// order they arrive.
void fail_call(HostCall kind, long n, int error);

// The calls of kind counted since the last fail_call.
long calls_counted(HostCall kind);

// The kind of the call that was made to fail since the last fail_call;
// kAnyCall while none has.
HostCall failed_call();

// The kinds of the calls counted since the last fail_call, in the order
// they were made.
std::vector<HostCall> calls_made();
