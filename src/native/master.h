// Reading the ads database (the master or another one) from a host file,
// under the target builds' sharing marks.
#pragma once

#include <string>
#include <vector>

#include "core/database.h"
#include "hostpath/sharing.h"

// Statuses of read_database beside the errnos.
enum DatabaseRead : int {
  kNotDatabase = -1,  // the file does not begin with "AD02" and a count
};

struct DatabaseFile {
  int count_field = 0;              // the header's count, signed 16-bit
  std::vector<AdRecord> records;    // every complete record after the header, file order
  size_t extra_bytes = 0;           // bytes after the last complete record
};

// Opens host_path for reading with the sharing given and reads it whole.
// With held non-null the descriptor stays open there (the marks held) for
// the caller to close; else it is closed. 0, kNotDatabase, or an errno
// (ENOENT for a missing file).
int read_database(const std::string& host_path, ShareMode sharing, DatabaseFile* file, int* held);
