// The sliced CRC-16 gives the bit-at-a-time value (CRC-16/ARC: 0xBB3D for
// "123456789") for every length, start and split of the data.
#include "core/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Shares no table with crc16_update: each byte is XORed into the register's low end, then shifted
// out bit by bit.
uint16_t bitwise(uint16_t crc, const std::string& data) {
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// `from` must not exceed data.size(), or the unsigned length wraps around.
uint16_t sliced(uint16_t crc, const std::string& data, size_t from = 0) {
  return crc16_update(crc, reinterpret_cast<const unsigned char*>(data.data()) + from, data.size() - from);
}

TEST(Crc16, MatchesTheBitwiseValueForAnyLengthStartAndSplit) {
  EXPECT_EQ(sliced(0, "123456789"), 0xBB3D);
  std::mt19937 random(7);
  std::string data(1000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // Covers 0 to 37 eight-byte steps with every tail of 0 to 7 bytes.
  for (size_t length = 0; length <= 300; ++length) {
    const std::string part = data.substr(0, length);
    for (uint16_t start : {uint16_t{0}, uint16_t{0x1234}}) {
      ASSERT_EQ(sliced(start, part), bitwise(start, part)) << length;
      // Length 20 splits at 6: six single bytes, then one eight-byte step and six single bytes.
      // Below length 3 the first piece is empty.
      const size_t split = length / 3;
      const uint16_t first = sliced(start, part.substr(0, split));
      ASSERT_EQ(sliced(first, part, split), bitwise(start, part)) << length << " split at " << split;
    }
  }
}

}  // namespace
