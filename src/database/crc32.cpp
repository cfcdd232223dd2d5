// CRC-32 (reflected polynomial 0xEDB88320) by slicing-by-8: eight bytes per
// step through eight derived tables, the same value as the byte-wise table
// method for any split of the data.
#include <array>

#include "database/database.h"

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the classic byte table; table k advances a byte through k more
// zero bytes, so eight lookups together advance the register eight bytes.
constexpr CrcTables make_tables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int round = 0; round < 8; ++round) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    tables[0][n] = value;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k)
      tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
  return tables;
}

constexpr CrcTables kTables = make_tables();

// Four bytes as a little-endian word, whatever the host's byte order.
inline uint32_t load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
  while (size >= 8) {
    uint32_t low = crc ^ load_le32(data);
    uint32_t high = load_le32(data + 4);
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFF];
  return crc;
}
