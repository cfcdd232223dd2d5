// The ways this build can compute the CRC-32 register, for crc32.cpp, which
// calls the fastest one the processor has, and for its test, which checks
// every one the processor has against a bit-wise reference. Everyone else
// calls crc32_update (core/crc32.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct CrcKernel {
  const char* name;     // a test name: letters, digits and '_' only
  bool (*available)();  // whether this processor has the instructions it needs
  // The register after data, as crc32_update, for any size and alignment.
  uint32_t (*update)(uint32_t crc, const unsigned char* data, size_t size);
};

// Every kernel compiled into this build, the portable slicing-by-16 (always
// available) first and each later one faster where it is available.
std::span<const CrcKernel> crc32_kernels();
