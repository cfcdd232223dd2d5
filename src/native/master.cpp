#include "native/master.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "native/files.h"

DatabaseRead read_database(const std::string& host_path, ShareMode sharing, DatabaseFile* file, int* held) {
  const int fd = open_marked(host_path, O_RDONLY, true, false, sharing);
  if (fd < 0) return DatabaseRead{DatabaseStatus::kFailed, errno};
  std::string bytes;
  const int error = read_all(fd, &bytes);
  if (held != nullptr && error == 0) *held = fd;
  else close(fd);
  if (error != 0) return DatabaseRead{DatabaseStatus::kFailed, error};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < static_cast<size_t>(kHeaderBytes) || !is_database_magic(data)) {
    if (held != nullptr) {
      close(*held);
      *held = -1;
    }
    return DatabaseRead{DatabaseStatus::kNotDatabase, 0};
  }
  file->count_field = header_count(data);
  const size_t body = bytes.size() - kHeaderBytes;
  file->records.resize(body / kRecordBytes);
  for (size_t i = 0; i < file->records.size(); ++i)
    file->records[i] = decode_record(data + kHeaderBytes + i * kRecordBytes);
  file->extra_bytes = body % kRecordBytes;
  return DatabaseRead{};
}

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
