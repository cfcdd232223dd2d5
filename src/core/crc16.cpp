// CRC-16 by slicing-by-8: eight bytes a step through eight derived tables,
// the same value as the byte-wise table for any split of the data (a
// member's stored data is checked at several GB/s, not a few hundred MB/s).
#include "core/crc16.h"

#include <array>
#include <cstring>

namespace {

using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[0][i] = static_cast<uint16_t>(c);
  }
  for (unsigned i = 0; i < 256; ++i)
    for (size_t s = 1; s < t.size(); ++s) t[s][i] = static_cast<uint16_t>((t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF]);
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint16_t crc16_update(uint16_t crc, const unsigned char* p, size_t n) {
  while (n >= 8) {
    const unsigned a = (crc ^ p[0]) & 0xFF, b = ((crc >> 8) ^ p[1]) & 0xFF;
    crc = static_cast<uint16_t>(kTables[7][a] ^ kTables[6][b] ^ kTables[5][p[2]] ^ kTables[4][p[3]] ^
                                kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]]);
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF]);
  return crc;
}
