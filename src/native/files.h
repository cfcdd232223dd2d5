// Small file helpers of the native program: opens that take the target
// builds' sharing marks, whole-file reads, the reasons of failures, and the
// configuration files' text lines as the target builds read them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "hostpath/sharing.h"

// Opens host_path with flags (O_CLOEXEC added; a write-only access is
// opened read-write, as marks need a readable descriptor) and takes the
// marks of the access and sharing, trying a few times when another
// program's open conflicts. The descriptor, or -1 with errno (EBUSY for a
// conflict that stayed).
[[nodiscard]] int open_marked(const std::string& host_path, int flags, bool reads, bool writes, ShareMode sharing,
                int tries = 4);

// Reads everything from fd at its offset onward into *bytes. 0, or an errno.
[[nodiscard]] int read_all(int fd, std::string* bytes);

// Writes all size bytes to fd. 0, or an errno.
[[nodiscard]] int write_all(int fd, const void* data, size_t size);

// Reads up to size bytes of fd at offset, fewer only at the end of the
// file. The count, or -1 with errno.
ssize_t read_at(int fd, char* data, size_t size, off_t offset);

// Writes everything from fd from its start on to the descriptor to, at to's
// offset; from's offset stays. 0, or an errno.
[[nodiscard]] int copy_whole(int from, int to);

// True when now is the regular file that examined describes, unchanged:
// the same device, inode, size, modification time and change time (an edit
// that puts the modification time back still moves the change time).
bool same_file(const struct stat& now, const struct stat& examined);

// Removes name in the directory dir_fd only while it is the file examined
// describes: it is first moved to a hidden name of its own (never a
// temporary file's, so no sweep takes it), checked there and removed, or
// moved back when it is another file by now. 0, or an errno (ESTALE: another
// file stands there).
[[nodiscard]] int remove_if_same(int dir_fd, const char* name, const struct stat& examined);

// The system's reason for an errno, with the sharing conflict worded for it.
std::string reason_of(int error);

// A text file as the target builds read it: CR LF is a line feed.
struct TextLines {
  std::string bytes;  // the content, CR LF already turned into LF
  size_t position;    // the next byte to read
};

// Takes raw content into *lines, turning each CR LF into LF.
void set_text(const std::string& raw, TextLines* lines);

// The next read as fgets makes it: at most size - 1 bytes, up to and with a
// line feed, always ended. False at the end when nothing was read.
bool read_text_line(TextLines* lines, char* buffer, int size);
