// Reading the ads database (the master or another one) from a host file,
// under the target builds' sharing marks: whole, up to what a valid
// database can hold, or a chunk of records at a time.
#pragma once

#include <string>
#include <vector>

#include "core/database.h"
#include "hostpath/sharing.h"

// A valid database holds at most kMaxRecords records: a read stops at the
// first record past them, so that a file of any size costs at most this.
inline constexpr size_t kReadRecordsLimit = static_cast<size_t>(kMaxRecords) + 1;

// The records one read of a RecordReader takes at most: 48 KiB.
inline constexpr size_t kChunkRecords = 8192;

struct DatabaseFile {
  int count_field = 0;              // the header's count, signed 16-bit
  std::vector<AdRecord> records;    // the complete records after the header, file order, kReadRecordsLimit at most
  size_t extra_bytes = 0;           // bytes after the last complete record (0 when the read stopped at the limit)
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

// Opens host_path for reading with the sharing given and reads it whole, or
// up to its kReadRecordsLimit-th record. With held non-null the descriptor
// stays open there (the marks held) for the caller to close, once read;
// else it is closed.
DatabaseRead read_database(const std::string& host_path, ShareMode sharing, DatabaseFile* file, int* held);

// True when the file holds more records than a valid database can.
bool beyond_limit(const DatabaseFile& file);

// Opens host_path for reading with the sharing given and reads its header:
// once kRead, *fd is open at the first record (the caller closes it) and
// *count_field holds the header's count; else *fd is -1.
DatabaseRead open_database(const std::string& host_path, ShareMode sharing, int* fd, int* count_field);

// The records of a database file read a chunk at a time from its
// descriptor's offset, which is a record's start.
struct RecordReader {
  int fd = -1;                       // not owned
  std::vector<unsigned char> bytes;  // the chunk; a record cut at its end is moved to its start
  size_t held = 0;                   // the bytes of that cut record: at the end, those after the last record
};

// Reads the next complete records, kChunkRecords at most, into *records:
// empty at the end of the file. 0, or an errno.
[[nodiscard]] int next_records(RecordReader* reader, std::vector<AdRecord>* records);

// True when the read failed for want of the file.
bool database_missing(const DatabaseRead& read);

// Why the file was not read, in words ("" when it was).
std::string read_failure(const DatabaseRead& read);
