// Database files built byte by byte from the format itself (magic "AD02",
// a 16-bit little-endian count, 6-byte records of CRC-32 and size), not
// from the program's code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"

// value's low bytes, least significant first.
inline std::string little_endian(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Six file bytes of one record.
inline std::string record_bytes(uint32_t crc, uint32_t size) { return little_endian(crc, 4) + little_endian(size, 2); }

// "AD02", the count field, then the record bytes as given.
inline std::string database_bytes(uint16_t count_field, const std::string& records) {
  return "AD02" + little_endian(count_field, 2) + records;
}

using Record = std::pair<uint32_t, uint16_t>;  // crc, size

// A database of these records, in this order.
inline std::string database_of_records(const std::vector<Record>& records) {
  std::string bytes;
  for (const Record& r : records) bytes += record_bytes(r.first, r.second);
  return database_bytes(static_cast<uint16_t>(records.size()), bytes);
}

// A database of the fingerprints of these file contents, in this order.
inline std::string database_of(const std::vector<std::string>& contents) {
  std::string bytes;
  for (const std::string& c : contents) bytes += record_bytes(crc32_of(c), static_cast<uint32_t>(c.size()));
  return database_bytes(static_cast<uint16_t>(contents.size()), bytes);
}
