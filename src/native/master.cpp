/*
 * Reads an ads database in two steps: the header is checked first, then the records are decoded in
 * chunks from the same descriptor. read_database does both and gathers the records in a
 * DatabaseFile, while a caller that wants a chunk at a time uses open_database and then
 * next_records with a RecordReader on that descriptor. The descriptor's offset carries the
 * position from one step to the next, so nothing else may move it between calls.
 */
#include "native/master.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hostio/calls.h"
#include "native/files.h"

namespace {

// Reads up to size bytes from fd into data; *used gets how many came
// before the end of the file. 0, or an errno.
[[nodiscard]] int read_up_to(int fd, unsigned char* data, size_t size, size_t* used) {
  *used = 0;
  while (*used < size) {
    const ssize_t got = hostio::read(fd, data + *used, size - *used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    // The end of the file is no error: the caller learns of it from *used being less than size.
    if (got == 0) break;
    *used += static_cast<size_t>(got);
  }
  return 0;
}

// Appends the records after the header to file->records until the end of
// the file or kReadRecordsLimit of them. 0, or an errno.
[[nodiscard]] int read_records(int fd, DatabaseFile* file) {
  RecordReader reader{fd, {}, 0};
  std::vector<AdRecord> chunk;
  for (;;) {
    const int error = next_records(&reader, &chunk);
    if (error != 0) return error;
    if (chunk.empty()) break;
    file->records.insert(file->records.end(), chunk.begin(), chunk.end());
    // Checked after a whole chunk is added, so the records can overshoot the limit before they are
    // cut back to it. extra_bytes then keeps its 0, as the reader's held bytes are not the file's
    // last.
    if (file->records.size() >= kReadRecordsLimit) {
      file->records.resize(kReadRecordsLimit);
      return 0;
    }
  }
  file->extra_bytes = reader.held;
  return 0;
}

}  // namespace

DatabaseRead open_database(const std::string& host_path, ShareMode sharing, int* fd, int* count_field) {
  // Never waiting on a fifo or a device put where the master was checked.
  *fd = open_marked(host_path, O_RDONLY | O_NONBLOCK | O_NOCTTY, true, false, sharing);
  if (*fd < 0) return DatabaseRead{DatabaseStatus::kFailed, errno};
  struct stat st {};
  // A directory can be opened for reading, so it is told apart here, before a read fails on it.
  const int kind = fstat(*fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (kind != 0) {
    close(*fd);
    *fd = -1;
    return DatabaseRead{DatabaseStatus::kFailed, kind};
  }
  unsigned char header[kHeaderBytes];
  size_t used = 0;
  const int error = read_up_to(*fd, header, sizeof header, &used);
  DatabaseRead read{};
  if (error != 0) read = DatabaseRead{DatabaseStatus::kFailed, error};
  else if (used < sizeof header || !is_database_magic(header)) read = DatabaseRead{DatabaseStatus::kNotDatabase, 0};
  if (read.status != DatabaseStatus::kRead) {
    close(*fd);
    *fd = -1;
    return read;
  }
  *count_field = header_count(header);
  return read;
}

int next_records(RecordReader* reader, std::vector<AdRecord>* records) {
  records->clear();
  reader->bytes.resize(kChunkRecords * kRecordBytes);
  for (;;) {
    size_t got = 0;
    const int error =
        read_up_to(reader->fd, reader->bytes.data() + reader->held, reader->bytes.size() - reader->held, &got);
    if (error != 0) return error;
    if (got == 0) return 0;
    // With records of 6 bytes, 20 bytes make 3 whole records and leave 2 bytes, moved to the front
    // for the next read to complete.
    const size_t bytes = reader->held + got;
    const size_t whole = bytes / kRecordBytes;
    records->resize(whole);
    for (size_t i = 0; i < whole; ++i) (*records)[i] = decode_record(reader->bytes.data() + i * kRecordBytes);
    reader->held = bytes % kRecordBytes;
    std::memmove(reader->bytes.data(), reader->bytes.data() + whole * kRecordBytes, reader->held);
    // Fewer bytes than a record are not reported as an empty chunk yet: the loop reads again, and
    // only a read of nothing ends the file, with held keeping the tail's size.
    if (whole > 0) return 0;
  }
}

DatabaseRead read_database(const std::string& host_path, ShareMode sharing, DatabaseFile* file, int* held) {
  int fd = -1;
  const DatabaseRead read = open_database(host_path, sharing, &fd, &file->count_field);
  if (read.status != DatabaseStatus::kRead) return read;
  const int error = read_records(fd, file);
  // On a failure *held is left untouched, so the caller has a descriptor to close only after
  // kRead.
  if (held != nullptr && error == 0) *held = fd;
  else close(fd);
  if (error != 0) return DatabaseRead{DatabaseStatus::kFailed, error};
  return read;
}

// Exactly kMaxRecords records are still valid; the one more that read_records may keep is what
// shows here.
bool beyond_limit(const DatabaseFile& file) { return file.records.size() > static_cast<size_t>(kMaxRecords); }

bool database_missing(const DatabaseRead& read) {
  return read.status == DatabaseStatus::kFailed && read.error == ENOENT;
}

std::string read_failure(const DatabaseRead& read) {
  switch (read.status) {
    case DatabaseStatus::kRead: return "";
    case DatabaseStatus::kNotDatabase: return "not an ads database (no AD02 header)";
    case DatabaseStatus::kFailed: return reason_of(read.error);
  }
  return "";
}
