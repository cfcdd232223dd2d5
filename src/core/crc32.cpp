// CRC-32 (reflected polynomial 0xEDB88320): the same value as the byte-wise
// table method for any split of the data. On x86 processors with carry-less
// multiplication, blocks of 16 bytes are folded with PCLMULQDQ, and on those
// with AVX-512 VPCLMULQDQ long runs are first folded 256 bytes at a time in
// four 512-bit lanes; on 64-bit ARM processors with the CRC32 instructions
// (every ARMv8.1 one, and the Raspberry Pi 3, 4 and 5), eight bytes a step
// go through CRC32X. The rest, and every byte on other processors, goes by
// slicing-by-16: sixteen bytes per step through sixteen derived tables. The
// fastest of these that the processor has is chosen once, at the first call.
#include "core/crc32.h"

#include <array>
#include <cstring>
#include <iterator>

#include "core/crc32_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PURGEX_CRC_FOLDING 1
#else
#define PURGEX_CRC_FOLDING 0
#endif

// The CRC32 instructions take the data as little-endian words.
#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define PURGEX_CRC_ARMV8 1
// GCC names the extension "+crc" and declares the intrinsics inside a target
// of its own; clang names it "crc" and declares them only when the whole
// file is built for it, so its builtins are called instead.
#if defined(__clang__)
#define PURGEX_CRC_TARGET "crc"
#define PURGEX_CRC32B __builtin_arm_crc32b
#define PURGEX_CRC32D __builtin_arm_crc32d
#else
#define PURGEX_CRC_TARGET "+crc"
#define PURGEX_CRC32B __crc32b
#define PURGEX_CRC32D __crc32d
#endif
#else
#define PURGEX_CRC_ARMV8 0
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

// The wide folding starts with four 512-bit lanes of data.
constexpr size_t kWideMinimum = 256;

// Pairs x^(D+32), x^(D-32) mod P in kFold4's form: D = 2048 (four 512-bit
// lanes) for every 128-bit lane; D = 384, 256, 128 and none, lane by lane.
alignas(64) const uint64_t kWideFold4[8] = {0x011542778au, 0x01322d1430u, 0x011542778au, 0x01322d1430u,
                                            0x011542778au, 0x01322d1430u, 0x011542778au, 0x01322d1430u};
alignas(64) const uint64_t kWideToLane[8] = {0x003db1ecdcu, 0x0174359406u, 0x00f1da05aau, 0x015a546366u,
                                             0x01751997d0u, 0x00ccaa009eu, 0, 0};

// The wide folding also needs 512-bit registers and carry-less multiplication
// on them; __builtin_cpu_supports reports AVX-512 only when the system saves
// the 512-bit register state.
bool can_fold_wide() {
  static const bool supported =
      can_fold() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return supported;
}

// One 128-bit lane carried on by the distance of its keys and added to the
// next data.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_lane(__m128i lane, __m128i keys, __m128i data) {
  const __m128i low = _mm_clmulepi64_si128(lane, keys, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, keys, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), data);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register from one lane x1 that stands for the data before `data`, and
// size more bytes (a multiple of 16): folded 16 bytes at a time, then reduced
// to 32 bits (64-bit fold and Barrett reduction).
__attribute__((target("pclmul,sse4.1"))) inline uint32_t finish_lane(__m128i x1, const unsigned char* data,
                                                                    size_t size) {
  __m128i keys = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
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

// The register after size bytes (at least kFoldMinimum, a multiple of 16):
// four lanes folded 64 bytes at a time, joined into one, then finished.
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
  return finish_lane(x1, data, size);
}

// GCC 12's AVX-512 intrinsics (broadcast, extract) pass a deliberately
// undefined source operand that -Wuninitialized then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Each 128-bit lane of a 512-bit register carried on by the distance of its
// keys and added to the next data: (low half * keys low) ^ (high half * keys
// high) ^ data, lane by lane.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) inline __m512i fold_wide(__m512i lanes, __m512i keys,
                                                                                   __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, keys, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, keys, 0x11), data, 0x96);
}

// The register after size bytes (at least kWideMinimum, a multiple of 16):
// four 512-bit lanes folded 256 bytes at a time, joined into one, folded 64
// bytes at a time, its four 128-bit lanes joined into one, then finished.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) uint32_t crc32_folding_wide(uint32_t crc,
                                                                                       const unsigned char* data,
                                                                                       size_t size) {
  const __m512i start = _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc)));
  __m512i z1 = _mm512_xor_si512(_mm512_loadu_si512(data), start);
  __m512i z2 = _mm512_loadu_si512(data + 64), z3 = _mm512_loadu_si512(data + 128);
  __m512i z4 = _mm512_loadu_si512(data + 192);
  data += 256;
  size -= 256;
  __m512i keys = _mm512_load_si512(kWideFold4);
  for (; size >= 256; data += 256, size -= 256) {
    z1 = fold_wide(z1, keys, _mm512_loadu_si512(data));
    z2 = fold_wide(z2, keys, _mm512_loadu_si512(data + 64));
    z3 = fold_wide(z3, keys, _mm512_loadu_si512(data + 128));
    z4 = fold_wide(z4, keys, _mm512_loadu_si512(data + 192));
  }
  keys = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(kFold4)));
  z1 = fold_wide(fold_wide(fold_wide(z1, keys, z2), keys, z3), keys, z4);
  for (; size >= 64; data += 64, size -= 64) z1 = fold_wide(z1, keys, _mm512_loadu_si512(data));

  // Lanes 0-2 carried to the end of lane 3 (whose keys are zero), lane 3
  // itself put back, and the four lanes added together.
  const __m512i carried = fold_wide(z1, _mm512_load_si512(kWideToLane), _mm512_setzero_si512());
  const __m512i joined = _mm512_mask_blend_epi64(0xC0, carried, z1);
  const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(joined), _mm512_extracti64x4_epi64(joined, 1));
  const __m128i x1 = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  return finish_lane(x1, data, size);
}

#pragma GCC diagnostic pop

// The register after size bytes: whole 16-byte blocks folded with
// PCLMULQDQ when there are enough, the rest sliced.
uint32_t crc32_pclmul(uint32_t crc, const unsigned char* data, size_t size) {
  const size_t folded = size >= kFoldMinimum ? size & ~size_t{15} : 0;
  if (folded > 0) crc = crc32_folding(crc, data, folded);
  return crc32_slicing(crc, data + folded, size - folded);
}

// The same, with runs of at least kWideMinimum bytes folded by VPCLMULQDQ.
uint32_t crc32_vpclmul(uint32_t crc, const unsigned char* data, size_t size) {
  const size_t folded = size >= kFoldMinimum ? size & ~size_t{15} : 0;
  if (folded >= kWideMinimum) {
    crc = crc32_folding_wide(crc, data, folded);
  } else if (folded > 0) {
    crc = crc32_folding(crc, data, folded);
  }
  return crc32_slicing(crc, data + folded, size - folded);
}

#endif

#if PURGEX_CRC_ARMV8

// The CRC32 instructions are optional in ARMv8.0; the kernel says whether
// this processor has them.
bool has_crc_instructions() {
  static const bool supported = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  return supported;
}

// The register after size bytes: single bytes through CRC32B up to an
// 8-byte boundary, eight bytes a step through CRC32X, the tail through
// CRC32B. The instructions compute this very polynomial's register, not
// inverted, as the slicing does.
__attribute__((target(PURGEX_CRC_TARGET))) uint32_t crc32_armv8(uint32_t crc, const unsigned char* data, size_t size) {
  for (; size > 0 && reinterpret_cast<uintptr_t>(data) % 8 != 0; --size) crc = PURGEX_CRC32B(crc, *data++);
  for (; size >= 8; data += 8, size -= 8) {
    uint64_t word;
    std::memcpy(&word, data, sizeof word);
    crc = PURGEX_CRC32D(crc, word);
  }
  for (; size > 0; --size) crc = PURGEX_CRC32B(crc, *data++);
  return crc;
}

#endif

bool always() { return true; }

// Slowest first: the last available one is the fastest.
constexpr CrcKernel kKernels[] = {
    {"slicing16", always, crc32_slicing},
#if PURGEX_CRC_FOLDING
    {"pclmul", can_fold, crc32_pclmul},
    {"vpclmul", can_fold_wide, crc32_vpclmul},
#endif
#if PURGEX_CRC_ARMV8
    {"armv8", has_crc_instructions, crc32_armv8},
#endif
};

using CrcUpdate = uint32_t (*)(uint32_t, const unsigned char*, size_t);

// The last kernel that this processor has: the fastest.
CrcUpdate choose_update() {
  for (auto kernel = std::rbegin(kKernels); kernel != std::rend(kKernels); ++kernel)
    if (kernel->available()) return kernel->update;
  return crc32_slicing;
}

// The kernel of every call, chosen at the first.
CrcUpdate fastest_update() {
  static const CrcUpdate update = choose_update();
  return update;
}

}  // namespace

std::span<const CrcKernel> crc32_kernels() { return kKernels; }

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
  return fastest_update()(crc, data, size);
}
