/*
 * Passes each write straight to write(2), with no fault injection.
 */
#include <unistd.h>

#include "platform/host.h"

ssize_t host_write(int fd, const void* data, size_t size) { return write(fd, data, size); }
