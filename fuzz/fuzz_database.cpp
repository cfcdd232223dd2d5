// The scan's database loader: load_scan_database on the input written to a
// file, its result against what the file form allows, and database_has
// against a walk over the records as the file holds them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/database.h"
#include "target/load.h"
#include "core/exit_codes.h"
#include "fuzz_support.h"

namespace {

// The status the file must give: 120 for a bad header, 110 for a count that
// no allocation of this build can hold, else 0.
int expected_status(const uint8_t* data, size_t size, long* records) {
  *records = 0;
  if (size < static_cast<size_t>(kHeaderBytes) || std::memcmp(data, kDatabaseMagic, kMagicBytes) != 0)
    return kDatabaseFormatInvalid;
  long count = static_cast<int16_t>(static_cast<uint16_t>(data[4] | data[5] << 8));
  if (count == 0) return 0;
  if (count < 0) return kOutOfMemory;
  size_t bytes = static_cast<size_t>(count) * kRecordBytes;
  if (bytes > kMaxBlockBytes || bytes > kHeapBudget) return kOutOfMemory;
  long in_file = static_cast<long>((size - kHeaderBytes) / kRecordBytes);
  *records = std::min(count, in_file);
  return 0;
}

bool walk_has(const std::vector<AdRecord>& records, uint32_t crc, uint16_t size) {
  for (const AdRecord& r : records) {
    if (r.crc == crc && r.size == size) return true;
  }
  return false;
}

void check_lookup(const AdDatabase& db, const std::vector<AdRecord>& records, uint32_t crc, uint16_t size) {
  bool fast = database_has(db, crc, size);
  bool walk = walk_has(records, crc, size);
  FUZZ_CHECK(fast == walk, "database_has(%08x, %u) is %d, the walk says %d", crc, size, fast, walk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset();
  std::string path = fuzz_write_file("ADS.DB", data, size);
  AdDatabase db = {0, nullptr, {}};
  int status = load_scan_database(path.c_str(), &db);
  long expected_records = 0;
  int expected = expected_status(data, size, &expected_records);
  FUZZ_CHECK(status == expected, "load_scan_database gave %d, the file form says %d", status, expected);
  if (status != 0) return 0;
  FUZZ_CHECK(db.count == expected_records, "%d records loaded, the file holds %ld", db.count, expected_records);
  FUZZ_CHECK(db.count == 0 || db.records != nullptr, "records missing");

  std::vector<AdRecord> records;
  for (long i = 0; i < expected_records; ++i) records.push_back(decode_record(data + kHeaderBytes + i * kRecordBytes));
  for (int i = 1; i < db.count; ++i)
    FUZZ_CHECK(!record_less(db.records[i], db.records[i - 1]), "records not in order at %d", i);
  // Every record is found, and so are its near neighbours exactly when the
  // file holds them too.
  for (const AdRecord& r : records) {
    check_lookup(db, records, r.crc, r.size);
    check_lookup(db, records, r.crc, static_cast<uint16_t>(r.size + 1));
    check_lookup(db, records, r.crc + 1, r.size);
    check_lookup(db, records, r.crc - 1, static_cast<uint16_t>(r.size - 1));
  }
  // Keys taken from the bytes after the records (or the header when none).
  size_t tail = kHeaderBytes + static_cast<size_t>(expected_records) * kRecordBytes;
  for (size_t p = tail; p + kRecordBytes <= size; p += kRecordBytes) {
    AdRecord key = decode_record(data + p);
    check_lookup(db, records, key.crc, key.size);
  }
  check_lookup(db, records, 0, 0);
  check_lookup(db, records, 0xFFFFFFFFu, 0xFFFF);
  return 0;
}
