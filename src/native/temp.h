// New files put in place whole, with hostfs's locked temporary files: the
// temporary file is made in the directory of its destination and locked
// while this process holds it (so no sweep of another run removes it);
// once written it is made durable and published, renamed into place. One
// that is not published is removed when it goes out of scope, so that no
// path leaves it behind.
#pragma once

#include <string>

#include "hostfs/numbered.h"

struct HeldFile;

// A temporary file being written: owned (move-only), removed at the end of
// its scope unless published.
struct TempFile {
  int fd = -1;       // read-write and locked until published or discarded; -1: none
  std::string path;  // its host path

  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Creates a fresh temporary file in the host directory dir ("" for the
// current one), permission bits 0666 less the umask, carrying the target
// builds' deny-read-write marks; a file temp held before is removed first.
// 0, or an errno.
[[nodiscard]] int create_temp_in(const std::string& dir, TempFile* temp);

// Creates a fresh temporary file beside the held file, permission bits
// 0600 (publish_over gives it the held file's), without marks; a file temp
// held before is removed first. 0, or an errno.
[[nodiscard]] int create_temp_beside(const HeldFile& held, TempFile* temp);

// Gives the written file the extended attributes (its access ACL among
// them) of the file at the host path target, if there is one, and the
// permission bits mode, makes it durable and puts it at target in place of
// what was there; then makes the directory durable. 0, or an errno (the
// temporary file removed, what was at target left there).
[[nodiscard]] int publish_at(TempFile* temp, const std::string& target, int mode);

// Makes the written file durable and gives it the host path target, never
// over an existing file: a rename that refuses to replace, or where the file
// system cannot do that, a hard link and the removal of the temporary name;
// then makes the directory durable. 0, or an errno (EEXIST: something is
// there) with the temporary file removed.
[[nodiscard]] int publish_new(TempFile* temp, const std::string& target);

// Gives the written file the held file's owner, group, extended
// attributes (its access ACL among them) and mode, makes it durable, and
// renames it over the held file while that name still names the file read
// (same_file: else ESTALE); then makes the directory durable. 0, or an
// errno with the temporary file removed and the held file in place; *step
// (when given) then names a change of owner or group that failed ("cannot
// give the new archive group staff, the original's", the group's number
// when it has no name), and is empty for a failure of anything else.
[[nodiscard]] int publish_over(TempFile* temp, const HeldFile& held, std::string* step = nullptr);

// Makes the written file durable and gives it the first free name among
// the numbers first..last (path_of gives each one's host path, in the
// temporary file's directory), never over an existing file, as hostfs's
// publish_numbered; then makes the directory durable. 0 with *number set,
// or an errno: EEXIST (every number taken) with the temporary file removed,
// or that of the directory's flush, the copy named and *number set.
[[nodiscard]] int publish_numbered(TempFile* temp, int first, int last, NumberedPath path_of, void* context,
                                   int* number);

// Closes and removes a temporary file that is not published (the end of
// its scope does the same).
void discard_temp(TempFile* temp);
