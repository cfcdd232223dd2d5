// CRC-32 (reflected polynomial 0xEDB88320): the same value as the byte-wise
// table method for any split of the data. On x86 processors with carry-less
// multiplication, blocks of 16 bytes are folded with PCLMULQDQ;
// the rest, and every byte on other processors, goes by slicing-by-16:
// sixteen bytes per step through sixteen derived tables.
#include <array>

#include "core/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PURGEX_CRC_FOLDING 1
#else
#define PURGEX_CRC_FOLDING 0
#endif

namespace {

constexpr int kSlices = 16;
using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

// Table 0 is the classic byte table; table k advances a byte through k more
// zero bytes, so sixteen lookups together advance the register sixteen bytes.
constexpr CrcTables make_tables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int round = 0; round < 8; ++round) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    tables[0][n] = value;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < kSlices; ++k)
      tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
  return tables;
}

constexpr CrcTables kTables = make_tables();

// Four bytes as a little-endian word, whatever the host's byte order.
inline uint32_t load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The lookups of one little-endian word that lies `ahead` words before the
// end of a sixteen-byte step.
inline uint32_t word_lookups(uint32_t word, int ahead) {
  const int t = 4 * ahead;
  return kTables[t + 3][word & 0xFF] ^ kTables[t + 2][(word >> 8) & 0xFF] ^ kTables[t + 1][(word >> 16) & 0xFF] ^
         kTables[t][word >> 24];
}

uint32_t crc32_slicing(uint32_t crc, const unsigned char* data, size_t size) {
  while (size >= kSlices) {
    crc = word_lookups(crc ^ load_le32(data), 3) ^ word_lookups(load_le32(data + 4), 2) ^
          word_lookups(load_le32(data + 8), 1) ^ word_lookups(load_le32(data + 12), 0);
    data += kSlices;
    size -= kSlices;
  }
  while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFF];
  return crc;
}

#if PURGEX_CRC_FOLDING

// Folding needs four 16-byte lanes to start with.
constexpr size_t kFoldMinimum = 64;

// Fold constants for the reflected polynomial: x^(32*k) mod P, bit-reflected
// and shifted by one, for folds across 4 x 128 bits (k1, k2), 128 bits (k3,
// k4) and 64 bits (k5); then P and the Barrett constant floor(x^64 / P).
alignas(16) const uint64_t kFold4[2] = {0x0154442bd4u, 0x01c6e41596u};
alignas(16) const uint64_t kFold1[2] = {0x01751997d0u, 0x00ccaa009eu};
alignas(16) const uint64_t kFold64[2] = {0x0163cd6124u, 0};
alignas(16) const uint64_t kBarrett[2] = {0x01db710641u, 0x01f7011641u};

bool can_fold() {
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul") &&
                                                           __builtin_cpu_supports("sse4.1"));
  return supported;
}

// One 128-bit lane carried 128 bits further on and added to the next data.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_lane(__m128i lane, __m128i keys, __m128i data) {
  const __m128i low = _mm_clmulepi64_si128(lane, keys, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, keys, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), data);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register after size bytes (at least kFoldMinimum, a multiple of 16):
// four lanes folded 64 bytes at a time, joined into one, folded 16 bytes at
// a time, then reduced to 32 bits (64-bit fold and Barrett reduction).
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_folding(uint32_t crc, const unsigned char* data,
                                                                size_t size) {
  __m128i x1 = _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load128(data + 16), x3 = load128(data + 32), x4 = load128(data + 48);
  data += 64;
  size -= 64;
  __m128i keys = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; size >= 64; data += 64, size -= 64) {
    x1 = fold_lane(x1, keys, load128(data));
    x2 = fold_lane(x2, keys, load128(data + 16));
    x3 = fold_lane(x3, keys, load128(data + 32));
    x4 = fold_lane(x4, keys, load128(data + 48));
  }
  keys = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = fold_lane(fold_lane(fold_lane(x1, keys, x2), keys, x3), keys, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold_lane(x1, keys, load128(data));

  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, keys, 0x10));
  keys = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), keys, 0x00));

  keys = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), keys, 0x10);
  quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), keys, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, quotient), 1));
}

// The part of size bytes that folding takes: whole 16-byte blocks, when
// there are enough and the processor can.
size_t folded_bytes(size_t size) { return size >= kFoldMinimum && can_fold() ? size & ~size_t{15} : 0; }

#else

size_t folded_bytes(size_t) { return 0; }
uint32_t crc32_folding(uint32_t crc, const unsigned char*, size_t) { return crc; }

#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
  const size_t folded = folded_bytes(size);
  if (folded > 0) crc = crc32_folding(crc, data, folded);
  return crc32_slicing(crc, data + folded, size - folded);
}
