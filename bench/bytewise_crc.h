// The byte-at-a-time CRC-32 (reflected 0xEDB88320) that the benchmarks
// compare with and build their workloads by: one table lookup per byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline const std::array<uint32_t, 256>& bytewise_crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t value = n;
      for (int round = 0; round < 8; ++round) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
      t[n] = value;
    }
    return t;
  }();
  return table;
}

// Continues crc (not inverted) over size bytes.
inline uint32_t bytewise_crc_update(uint32_t crc, const unsigned char* data, size_t size) {
  const std::array<uint32_t, 256>& table = bytewise_crc_table();
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
  return crc;
}
