// Reading the ads database (the master or another one) from a host file,
// under the target builds' sharing marks.
#pragma once

#include <string>
#include <vector>

#include "core/database.h"
#include "hostpath/sharing.h"

struct DatabaseFile {
  int count_field = 0;              // the header's count, signed 16-bit
  std::vector<AdRecord> records;    // every complete record after the header, file order
  size_t extra_bytes = 0;           // bytes after the last complete record
};

// What read_database made of the file.
enum class DatabaseStatus {
  kRead,         // read whole into the DatabaseFile
  kNotDatabase,  // the file does not begin with "AD02" and a count
  kFailed,       // it could not be opened or read
};

struct [[nodiscard]] DatabaseRead {
  DatabaseStatus status = DatabaseStatus::kRead;
  int error = 0;  // kFailed: the errno (ENOENT for a missing file)
};

// Opens host_path for reading with the sharing given and reads it whole.
// With held non-null the descriptor stays open there (the marks held) for
// the caller to close, once read; else it is closed.
DatabaseRead read_database(const std::string& host_path, ShareMode sharing, DatabaseFile* file, int* held);

// True when the read failed for want of the file.
bool database_missing(const DatabaseRead& read);

// Why the file was not read, in words ("" when it was).
std::string read_failure(const DatabaseRead& read);
