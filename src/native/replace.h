// An archive held from its open to its replacement in place: opened without
// following a link, rewritten into a locked temporary file beside it, and
// renamed over it only while its name still names the file that was read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// hold_file's answer for a name that is no regular file (beside the errnos;
// ELOOP: a symbolic link).
inline constexpr int kNotRegularFile = -2;

// The archive being cleaned: its directory, its name there, the descriptor
// read, and what fstat gave once it was open.
struct HeldFile {
  std::string path;  // as given
  std::string dir;   // host directory of path ("" for the current one)
  std::string name;  // its last component
  int dir_fd = -1;
  int fd = -1;       // read-only
  struct stat st {};
};

// Opens path for reading, relative to its directory, without following a
// link in its last component. 0, kNotRegularFile, or an errno (ELOOP for a
// symbolic link); on failure nothing stays open.
int hold_file(const std::string& path, HeldFile* held);

// Removes the held file only while its name still names the file read: it
// is moved to a hidden name of its own first, so what is removed is exactly
// what was examined; a file put in its place meanwhile is moved back. 0, or
// an errno (ESTALE: the name holds another file or the file changed).
int remove_held(const HeldFile& held);

// Closes what hold_file opened.
void release_file(HeldFile* held);

// Removes the temporary files beside the held file that no live run holds
// (a killed run's). The count removed, or -1.
int sweep_beside(const HeldFile& held);

// The new file being written beside the held one.
struct Replacement {
  int fd = -1;       // read-write, locked as in use
  std::string path;  // its host path
  std::string name;  // its last component
};

// Creates the locked temporary file beside the held file. 0, or an errno.
int start_replacement(const HeldFile& held, Replacement* replacement);

// Bytes of a file: offset and length.
struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

// On a thread of its own while the caller reads the new file back: the held
// file's cached pages in released dropped (it is read there no more, and
// the last close would drop them when it is replaced), then the new file's
// pages written to disk, so that the fsync that makes it durable
// (finish_replacement) has little left to do. Nothing depends on it.
struct Writeback {
  std::thread thread;
};

void start_writeback(const HeldFile& held, const Replacement& replacement, std::vector<ByteRange> released,
                     Writeback* writeback);

// Waits for start_writeback's thread; before the file is closed or removed.
void wait_writeback(Writeback* writeback);

// Makes the written file durable, gives it the held file's owner, group
// and mode, renames it over the held file while that name still names the
// file read (same device, inode, size and modification time: else ESTALE),
// and makes the directory durable. 0, or an errno with the temporary file
// removed and the held file in place.
int finish_replacement(const HeldFile& held, Replacement* replacement);

// Removes an unfinished temporary file.
void abandon_replacement(Replacement* replacement);
