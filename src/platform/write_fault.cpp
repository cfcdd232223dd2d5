// write(2) with the fault seam of the logic tests.
#include <errno.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/test_hooks.h"

namespace {
long fault_at = 0;
long writes_seen = 0;
}  // namespace

ssize_t host_write(int fd, const void* data, size_t size) {
  if (fault_at > 0 && ++writes_seen >= fault_at) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, data, size);
}

void fail_writes_after(long n) {
  fault_at = n > 0 ? n : 0;
  writes_seen = 0;
}
