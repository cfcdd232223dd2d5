#include "target/load.h"

#include <cstdio>
#include <limits>

#include "core/exit_codes.h"
#include "platform/platform.h"
#include "report/report.h"

namespace {

// Reads the records that follow the header: as many as the count says and
// the file holds. An empty database needs no array.
int read_scan_records(Stream* stream, int16_t count, AdDatabase* database) {
  database->count = 0;
  database->records = nullptr;
  if (count == 0) return 0;
  size_t bytes = record_block_bytes(count);
  void* block = bytes == 0 ? nullptr : take_memory(bytes);
  if (block == nullptr) {
    report_line("ERROR: Insufficient memory (BBS ads database)");
    return kOutOfMemory;
  }
  // A file shorter than its count: only the records it holds take part.
  size_t got = read_bytes(stream, block, bytes) / kRecordBytes;
  database->records = static_cast<AdRecord*>(block);
  database->count = static_cast<int16_t>(got);
  records_from_file(database->records, database->count);
  return 0;
}

int read_scan_database(Stream* stream, AdDatabase* database) {
  unsigned char header[kHeaderBytes];
  if (read_bytes(stream, header, kHeaderBytes) != kHeaderBytes || !is_database_magic(header)) {
    report_line("ERROR: Invalid BBS ads database file format");
    return kDatabaseFormatInvalid;
  }
  return read_scan_records(stream, header_count(header), database);
}

// One read of a name-list line: 126 characters and the end mark.
constexpr int kNameReadBytes = kNameLineChars + 1;

// Counts the reads the file gives; false when the count passes what the
// build's int can hold.
bool count_lines(Stream* stream, int* count) {
  char line[kNameReadBytes];
  long lines = 0;
  while (read_line(stream, line, kNameReadBytes)) {
    if (++lines > std::numeric_limits<Int>::max()) return false;
  }
  *count = static_cast<int>(lines);
  return true;
}

void fill_slots(Stream* stream, NameList* names, int count) {
  char line[kNameReadBytes];
  names->starts.reserve(static_cast<size_t>(count));
  while (names->count < count && read_line(stream, line, kNameReadBytes)) store_name(names, line);
}

int fail_memory() {
  report_line("ERROR: Insufficient memory (BBS ads name list)");
  return kOutOfMemory;
}

// Both passes over the open name list.
int read_name_list(Stream* stream, NameList* names) {
  int count = 0;
  if (!count_lines(stream, &count)) return fail_memory();
  if (count > 0) {
    names->slots = static_cast<char*>(take_memory(static_cast<size_t>(count) * kNameSlotBytes));
    if (names->slots == nullptr) return fail_memory();
  }
  seek_stream(stream, 0);
  fill_slots(stream, names, count);
  index_names(names);
  return 0;
}

}  // namespace

int load_scan_database(const char* path, AdDatabase* database) {
  Stream* stream = (path == nullptr || path[0] == '\0') ? nullptr : open_stream(path, "rb", kDenyWrite);
  if (stream == nullptr) {
    console_line("ERROR: Can't open BBS ads database file");
    return kDatabaseOpenFailed;
  }
  const int status = read_scan_database(stream, database);
  close_stream(stream);
  if (status == 0) index_database(database);
  return status;
}

int load_name_list(const char* path, NameList* names) {
  names->slots = nullptr;
  names->count = 0;
  names->starts.clear();
  Stream* stream = open_stream(path, "rt", kDenyWrite);
  if (stream == nullptr) {
    char line[kPathChars + 64];
    std::snprintf(line, sizeof line, "ERROR: Can't open BBS ads name list file '%s'", path);
    report_line(line);
    return kNameListOpenFailed;
  }
  const int status = read_name_list(stream, names);
  close_stream(stream);
  return status;
}
