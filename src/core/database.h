// The ads database file and the file fingerprint.
//
// File layout, little-endian whatever the host: the magic "AD02" (4 bytes),
// a 16-bit record count, then count records of 6 bytes: the CRC-32 (32 bits)
// and the file size modulo 65536 (16 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/build_profile.h"

inline constexpr char kDatabaseMagic[4] = {'A', 'D', '0', '2'};
inline constexpr int kMagicBytes = 4;
inline constexpr int kHeaderBytes = 6;
inline constexpr int kRecordBytes = 6;
inline constexpr int kMaxRecords = 32767;  // the count is held signed 16-bit

// The largest block one allocation can describe: an allocation's size is
// computed in the build's unsigned int, so the DOS build can ask for at most
// 65535 bytes at once.
inline constexpr size_t kMaxBlockBytes = std::numeric_limits<std::make_unsigned_t<Int>>::max();

// One fingerprint, packed as in the file. The fields are host integers;
// loading and writing convert from and to little-endian on other hosts.
struct __attribute__((packed)) AdRecord {
  uint32_t crc;   // CRC-32 of the whole content
  uint16_t size;  // the size's low 16 bits
};
static_assert(sizeof(AdRecord) == kRecordBytes, "records are 6 packed bytes");

// A database in memory: its records, sorted once loaded for lookups.
struct AdDatabase {
  int16_t count;
  AdRecord* records;
  // From index_database: bucket b's records, those whose CRC's top
  // kCrcBucketBits bits are b, are [crc_buckets[b], crc_buckets[b + 1]).
  // A lookup then touches a few cache lines instead of a whole binary
  // search's path. Empty: the records are searched whole.
  std::vector<uint16_t> crc_buckets;
};

inline constexpr int kCrcBucketBits = 12;

// Sorts the records in place so that database_has can search them.
void index_database(AdDatabase* database);

// True when a record of the loaded (indexed) database has this crc and size.
bool database_has(const AdDatabase& database, uint32_t crc, uint16_t size);

// The sizes the records of a database have, a bit each. A file of a size
// that no record has is in no record, whatever its content, so its
// fingerprint need not be taken. Host memory, outside the data area.
struct SizeIndex {
  std::vector<uint64_t> present;  // 65536 bits once indexed; empty: no size
};

void index_sizes(const AdDatabase& database, SizeIndex* sizes);

// True when some record of the indexed database has this size.
bool size_indexed(const SizeIndex& sizes, uint16_t size);

// ---- File form of the parts ----------------------------------------------

// True when the four bytes are exactly "AD02".
bool is_database_magic(const unsigned char* bytes);

// The count field of a header (bytes 4 and 5), as the signed 16-bit count.
int16_t header_count(const unsigned char* header);

// Fills the six header bytes: the magic and the count's low 16 bits.
void encode_header(long count, unsigned char* header);

// A record from its six file bytes, and back.
AdRecord decode_record(const unsigned char* bytes);
void encode_record(const AdRecord& record, unsigned char* bytes);

// Converts records read as one block from file order to host order, and
// back before a block write (nothing to do on a little-endian host).
void records_from_file(AdRecord* records, long count);
void records_to_file(AdRecord* records, long count);

// The order of a written database: by crc, then by size, both unsigned.
bool record_less(const AdRecord& a, const AdRecord& b);

// The bytes of count records, or 0 when they cannot make one allocation
// (a negative count, or more than kMaxBlockBytes).
size_t record_block_bytes(long count);

// Sorts by crc, then size (record_less). Equal records are the same six
// bytes, so any correct sort gives one order byte for byte. A sorted run
// followed by a few records (an add) only moves those into place.
void sort_records(AdRecord* records, long count);

// Moves each distinct record of the sorted array once to its front and
// returns how many there are; *dropped (when given) counts the copies left
// out.
long drop_duplicates(AdRecord* records, long count, long* dropped);
