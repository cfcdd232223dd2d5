// The database's file form, its order and its lookups.
#include "core/database.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>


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

// ---- Lookups ------------------------------------------------------------------

namespace {

uint32_t crc_bucket(uint32_t crc) { return crc >> (32 - kCrcBucketBits); }

}  // namespace

void index_database(AdDatabase* database) {
  // The scan does not depend on file order, so the array is sorted in place
  // and each lookup is a binary search. The program writes its databases
  // sorted, which one pass confirms.
  AdRecord* end = database->records + database->count;
  if (!std::is_sorted(database->records, end, record_less)) std::sort(database->records, end, record_less);
  const uint32_t buckets = 1u << kCrcBucketBits;
  database->crc_buckets.assign(buckets + 1, 0);
  int record = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    while (record < database->count && crc_bucket(database->records[record].crc) < b) ++record;
    database->crc_buckets[b] = static_cast<uint16_t>(record);
  }
  database->crc_buckets[buckets] = static_cast<uint16_t>(database->count < 0 ? 0 : database->count);
}

bool database_has(const AdDatabase& database, uint32_t crc, uint16_t size) {
  AdRecord key;
  key.crc = crc;
  key.size = size;
  const AdRecord* first = database.records;
  const AdRecord* last = database.records + database.count;
  if (!database.crc_buckets.empty()) {
    const uint32_t b = crc_bucket(crc);
    last = first + database.crc_buckets[b + 1];
    first += database.crc_buckets[b];
  }
  return std::binary_search(first, last, key, record_less);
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

// ---- Order --------------------------------------------------------------------

namespace {

// A record's place in the order of a written database (crc, then size, both
// unsigned) as one number; equal keys are equal records.
uint64_t record_key(const AdRecord& record) {
  return (static_cast<uint64_t>(record.crc) << 16) | record.size;
}

AdRecord record_of_key(uint64_t key) {
  AdRecord record;
  record.crc = static_cast<uint32_t>(key >> 16);
  record.size = static_cast<uint16_t>(key & 0xFFFF);
  return record;
}

// Sorts the keys. Both parts of a merge, and the master of an add, are
// written databases and so sorted already: the run sorted from the start is
// merged with the rest, which is sorted first only when it is not.
void sort_keys(uint64_t* keys, long count) {
  uint64_t* end = keys + count;
  uint64_t* rest = std::is_sorted_until(keys, end);
  if (!std::is_sorted(rest, end)) std::sort(rest, end);
  std::inplace_merge(keys, rest, end);
}

// Records after a sorted run, few enough to be put in place one by one.
constexpr long kFewUnsorted = 8;

// The length of the sorted run that starts the array.
long sorted_run(const AdRecord* records, long count) {
  long run = count > 0 ? 1 : 0;
  while (run < count && record_key(records[run - 1]) <= record_key(records[run])) ++run;
  return run;
}

}  // namespace

void sort_records(AdRecord* records, long count) {
  const long run = sorted_run(records, count);
  if (count - run <= kFewUnsorted) {
    for (long i = run; i < count; ++i) {
      const AdRecord record = records[i];
      AdRecord* place = std::upper_bound(records, records + i, record, record_less);
      std::move_backward(place, records + i, records + i + 1);
      *place = record;
    }
    return;
  }
  std::vector<uint64_t> keys(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = record_key(records[i]);
  sort_keys(keys.data(), count);
  for (long i = 0; i < count; ++i) records[i] = record_of_key(keys[static_cast<size_t>(i)]);
}

long drop_duplicates(AdRecord* records, long count, long* dropped) {
  long kept = count > 0 ? 1 : 0;
  for (long i = 1; i < count; ++i) {
    if (record_key(records[kept - 1]) != record_key(records[i])) records[kept++] = records[i];
  }
  if (dropped != nullptr) *dropped = count - kept;
  return kept;
}
