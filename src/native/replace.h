// An archive held from its open to its replacement in place: opened without
// following a link, rewritten into a locked temporary file beside it
// (native/temp.h), and renamed over it only while its name still names the
// file that was read (publish_over).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "native/temp.h"

// The archive being cleaned: its directory, its name there, the descriptor
// read, and what fstat gave once it was open. Owned (move-only): what is
// open is closed at the end of its scope.
struct HeldFile {
  std::string path;  // as given
  std::string dir;   // host directory of path ("" for the current one)
  std::string name;  // its last component
  int dir_fd = -1;
  int fd = -1;       // read-only
  struct stat st {};

  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
};

// Why hold_file holds nothing.
enum class [[nodiscard]] HoldError {
  kNone,            // held
  kSymbolicLink,    // the name is a symbolic link (the open gave ELOOP)
  kNotRegularFile,  // a directory, device, fifo or socket
  kSystem,          // another failure, its errno in *error
};

// Opens path for reading, relative to its directory, without following a
// link in its last component (what held held before is closed first);
// *error gets the errno of a failure (ELOOP for a symbolic link), else 0.
// On failure nothing stays open.
HoldError hold_file(const std::string& path, HeldFile* held, int* error);

// Removes the held file only while its name still names the file read: it
// is moved to a hidden name of its own first, so what is removed is exactly
// what was examined; a file put in its place meanwhile is moved back. 0, or
// an errno (ESTALE: the name holds another file or the file changed).
[[nodiscard]] int remove_held(const HeldFile& held);

// Removes the temporary files beside the held file that no live run holds
// (a killed run's), as far as it can: one that cannot be removed stays.
void sweep_beside(const HeldFile& held);

// Bytes of a file: offset and length.
struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

// On a thread of its own while the caller reads the new file back: the held
// file's cached pages in released dropped (it is read there no more, and
// the last close would drop them when it is replaced), then the new file's
// pages written to disk, so that the fsync that makes it durable
// (publish_over) has little left to do. Its owner declares it after the
// TempFile it flushes, so that the thread is joined (at the end of its
// scope at the latest) before the file is closed.
struct Writeback {
  std::thread thread;
  int error = 0;  // the errno of the new file's flush, once joined

  Writeback() = default;
  ~Writeback();
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
};

void start_writeback(const HeldFile& held, const TempFile& file, std::vector<ByteRange> released,
                     Writeback* writeback);

// Waits for start_writeback's thread. 0, or the errno of its flush of the
// new file: then the file must not be published, as a later fsync of it
// need not report the error again.
[[nodiscard]] int wait_writeback(Writeback* writeback);
