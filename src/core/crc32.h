// The file fingerprint's checksum: standard CRC-32 (reflected polynomial
// 0xEDB88320, register started at 0xFFFFFFFF and inverted at the end).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// The register after data (start kCrcStart; the CRC is the final register
// XOR 0xFFFFFFFF). Any split of the data gives the same result.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);

// The CRC-32 of size bytes.
inline uint32_t crc32_of(const unsigned char* data, size_t size) {
  return crc32_update(kCrcStart, data, size) ^ 0xFFFFFFFFu;
}
