/*
 * Reads a whole database file into memory, checks its header and decodes the records that follow.
 * The descriptor is either closed straight after the read or left in *held, which keeps the
 * sharing marks. A file that fails the header check is closed in both cases.
 */
#include "native/master.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "native/files.h"

int read_database(const std::string& host_path, ShareMode sharing, DatabaseFile* file, int* held) {
  const int fd = open_marked(host_path, O_RDONLY, true, false, sharing);
  if (fd < 0) return errno;
  std::string bytes;
  const int error = read_all(fd, &bytes);
  if (held != nullptr && error == 0) *held = fd;
  else close(fd);
  if (error != 0) return error;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < static_cast<size_t>(kHeaderBytes) || !is_database_magic(data)) {
    if (held != nullptr) {
      close(*held);
      *held = -1;
    }
    return kNotDatabase;
  }
  file->count_field = header_count(data);
  const size_t body = bytes.size() - kHeaderBytes;
  // Division drops an incomplete last record; its bytes are only counted in extra_bytes.
  file->records.resize(body / kRecordBytes);
  for (size_t i = 0; i < file->records.size(); ++i)
    file->records[i] = decode_record(data + kHeaderBytes + i * kRecordBytes);
  file->extra_bytes = body % kRecordBytes;
  return 0;
}
