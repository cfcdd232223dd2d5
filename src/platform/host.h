// Pieces shared by the host implementation files of the platform layer.
// Nothing outside src/platform includes this header.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "hostpath/resolve.h"
#include "platform/platform.h"

// The device, inode and size of each descriptor that open_host_file
// opened, so that asking which file a handle is costs no system call.
// Forgotten when the handle is closed.
void note_open_file(int fd, uint64_t device, uint64_t inode, int64_t size);
void forget_open_file(int fd);
// False when the descriptor is not known (then ask the system).
bool open_file_of(int fd, uint64_t* device, uint64_t* inode);
// The descriptor reads a file that no other open may write while it is open
// (it denies writes): its size at the open is its end, so a short read that
// reaches that size has met the end and the next read need not ask.
void seal_open_file(int fd);
// Tells the table that a read of size bytes on fd returned got.
void note_handle_read(int fd, int size, ssize_t got);
// True when fd is sealed and known to be at its end, so the next read
// returns 0.
bool open_file_at_end(int fd);

// Opens a host file (regular files only, close-on-exec). flags holds the
// access and O_APPEND; create makes a missing file (mode 0666 less umask),
// exclusive fails when it exists. *created tells whether this call made it.
// Returns the descriptor or -1.
// dir_fd is AT_FDCWD, or an open directory that host_path (a name in it)
// is relative to; create is false then.
int open_host_file(const std::string& host_path, int flags, bool create, bool exclusive,
                   bool* created, int dir_fd = AT_FDCWD);

// Marks fd with its access and sharing and checks them against every other
// open of the file. 0, or -1 on a conflict (the caller then closes fd).
int take_sharing(int fd, bool reads, bool writes, Sharing sharing);

// Opens a host file as open_host_file does and takes its sharing marks as
// take_sharing does; on a conflict it closes it (removing a file it made)
// and, after a short random pause, opens the path again, a few times, so
// that of two opens racing each other one wins. Returns the descriptor or -1.
int open_shared(const std::string& host_path, int flags, bool create, bool exclusive, bool reads,
                bool writes, Sharing sharing, bool* created, int dir_fd = AT_FDCWD);

// Opens a stream on a host path (mode and sharing as open_stream).
Stream* open_host_stream(const std::string& host_path, const char* mode, Sharing sharing,
                         bool exclusive);

// A binary stream (mode "wb" or "r+b") over fd, an open read-write
// descriptor that open_host_file's table and the sharing marks know already.
Stream* stream_on_descriptor(int fd, const char* mode);

// write(2); the logic tests link a version that can fail the n-th call
// (fail_writes_after, platform/test_hooks.h).
ssize_t host_write(int fd, const void* data, size_t size);

// The bytes take_memory has handed out, counted against kHeapBudget.
extern size_t g_memory_taken;
