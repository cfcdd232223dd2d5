// The database's file form, the fingerprint of a file and the scan's
// in-memory database.
#include "database/database.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "config/config.h"
#include "driver/exit_codes.h"
#include "driver/report.h"

AdDatabase g_database = {0, nullptr};

// ---- File form -------------------------------------------------------------

bool is_database_magic(const unsigned char* bytes) {
  return std::memcmp(bytes, kDatabaseMagic, kMagicBytes) == 0;
}

int16_t header_count(const unsigned char* header) {
  return static_cast<int16_t>(static_cast<uint16_t>(header[4] | header[5] << 8));
}

void encode_header(long count, unsigned char* header) {
  std::memcpy(header, kDatabaseMagic, kMagicBytes);
  header[4] = static_cast<unsigned char>(count & 0xFF);
  header[5] = static_cast<unsigned char>((count >> 8) & 0xFF);
}

AdRecord decode_record(const unsigned char* bytes) {
  AdRecord record;
  record.crc = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
               uint32_t{bytes[3]} << 24;
  record.size = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  return record;
}

void encode_record(const AdRecord& record, unsigned char* bytes) {
  uint32_t crc = record.crc;
  uint16_t size = record.size;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(crc >> (8 * i));
  bytes[4] = static_cast<unsigned char>(size & 0xFF);
  bytes[5] = static_cast<unsigned char>(size >> 8);
}

void records_from_file(AdRecord* records, long count) {
  // The packed record is the file's layout on a little-endian host.
  if constexpr (std::endian::native == std::endian::little) return;
  for (long i = 0; i < count; ++i) {
    unsigned char bytes[kRecordBytes];
    std::memcpy(bytes, &records[i], kRecordBytes);
    records[i] = decode_record(bytes);
  }
}

void records_to_file(AdRecord* records, long count) {
  if constexpr (std::endian::native == std::endian::little) return;
  for (long i = 0; i < count; ++i) {
    unsigned char bytes[kRecordBytes];
    encode_record(records[i], bytes);
    std::memcpy(&records[i], bytes, kRecordBytes);
  }
}

bool record_less(const AdRecord& a, const AdRecord& b) {
  uint32_t a_crc = a.crc, b_crc = b.crc;
  if (a_crc != b_crc) return a_crc < b_crc;
  return a.size < b.size;
}

size_t record_block_bytes(long count) {
  if (count <= 0 || count > kMaxRecords) return 0;
  size_t bytes = static_cast<size_t>(count) * kRecordBytes;
  return bytes > kMaxBlockBytes ? 0 : bytes;
}

// ---- Fingerprint -------------------------------------------------------------

namespace {
unsigned char fingerprint_buffer[kOwnFingerprintBuffer ? 65536 : 1];
}  // namespace

bool handle_crc32(int handle, uint32_t* crc) {
  unsigned char* buffer = kOwnFingerprintBuffer ? fingerprint_buffer : g_disk_buffer;
  const int size = kOwnFingerprintBuffer ? static_cast<int>(sizeof fingerprint_buffer) : g_config.disk_buffer_size;
  uint32_t reg = 0xFFFFFFFFu;
  int got;
  while ((got = read_handle(handle, buffer, size)) > 0) reg = crc32_update(reg, buffer, static_cast<size_t>(got));
  // A failed read ends the reading; the part read is no fingerprint.
  if (got < 0) return false;
  *crc = reg ^ 0xFFFFFFFFu;
  return true;
}

bool compute_file_crc32(const char* path, uint32_t* crc) {
  int handle = open_handle(path, kReadOnly, kDenyReadWrite);
  if (handle < 0) return false;
  const bool computed = handle_crc32(handle, crc);
  close_handle(handle);
  return computed;
}

uint32_t file_crc32(const char* path) {
  uint32_t crc = 0;
  compute_file_crc32(path, &crc);
  return crc;
}

// ---- The scan's database -----------------------------------------------------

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

}  // namespace

int load_scan_database(const char* path, AdDatabase* database) {
  Stream* stream = (path == nullptr || path[0] == '\0') ? nullptr : open_stream(path, "rb", kDenyWrite);
  if (stream == nullptr) {
    console_line("ERROR: Can't open BBS ads database file");
    return kDatabaseOpenFailed;
  }
  unsigned char header[kHeaderBytes];
  if (read_bytes(stream, header, kHeaderBytes) != kHeaderBytes || !is_database_magic(header)) {
    report_line("ERROR: Invalid BBS ads database file format");
    return kDatabaseFormatInvalid;
  }
  int status = read_scan_records(stream, header_count(header), database);
  if (status != 0) return status;
  close_stream(stream);
  index_database(database);
  return 0;
}

void index_database(AdDatabase* database) {
  // The scan does not depend on file order, so the array is sorted in place
  // and each lookup is a binary search. The program writes its databases
  // sorted, which one pass confirms.
  AdRecord* end = database->records + database->count;
  if (!std::is_sorted(database->records, end, record_less)) std::sort(database->records, end, record_less);
}

bool database_has(const AdDatabase& database, uint32_t crc, uint16_t size) {
  AdRecord key;
  key.crc = crc;
  key.size = size;
  return std::binary_search(database.records, database.records + database.count, key, record_less);
}

void index_sizes(const AdDatabase& database, SizeIndex* sizes) {
  sizes->present.assign(65536 / 64, 0);
  for (int i = 0; i < database.count; ++i) {
    const uint16_t size = database.records[i].size;
    sizes->present[size / 64] |= uint64_t{1} << (size % 64);
  }
}

bool size_indexed(const SizeIndex& sizes, uint16_t size) {
  return !sizes.present.empty() && (sizes.present[size / 64] >> (size % 64) & 1) != 0;
}
