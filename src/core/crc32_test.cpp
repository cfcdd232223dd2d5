#include "core/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/crc32_kernels.h"

// A kernel in a test's name and messages: its name.
void PrintTo(const CrcKernel& kernel, std::ostream* out) { *out << kernel.name; }

namespace {

// The register after data, one bit at a time: the definition, with nothing
// in common with the kernels (no table, no word loads).
uint32_t bitwise_update(uint32_t crc, const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

std::vector<unsigned char> random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

// One test of each check per kernel of this build; a kernel whose
// instructions this processor lacks is reported as skipped.
class Crc32Kernel : public testing::TestWithParam<CrcKernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << ": not on this processor";
  }
  uint32_t update(uint32_t crc, const std::vector<unsigned char>& data, size_t offset, size_t size) const {
    return GetParam().update(crc, data.data() + offset, size);
  }
};

TEST_P(Crc32Kernel, StandardCheckValues) {
  const struct {
    std::string text;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
    EXPECT_EQ(GetParam().update(kCrcStart, bytes, c.text.size()) ^ 0xFFFFFFFFu, c.crc) << c.text;
  }
}

// Every length up to 300 from every start address modulo 16 (so every
// misalignment of the 8- and 16-byte steps), from the start register and
// from one the data before left.
TEST_P(Crc32Kernel, EveryShortLengthAtEveryAlignmentGivesTheBitwiseRegister) {
  const std::vector<unsigned char> data = random_bytes(300 + 16, 3);
  for (uint32_t start : {kCrcStart, 0x12345678u}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t size = 0; size <= 300; ++size) {
        ASSERT_EQ(update(start, data, offset, size), bitwise_update(start, data.data() + offset, size))
            << "start " << start << " offset " << offset << " size " << size;
      }
    }
  }
}

// Lengths on and beside each step of the kernels (8, 16, 64 and 256 bytes
// and their rounds) up to past 64 KiB, from unaligned addresses.
TEST_P(Crc32Kernel, LongLengthsAroundEveryStepGiveTheBitwiseRegister) {
  const size_t sizes[] = {511, 512, 513, 1023, 1024, 1031, 1087, 4096 + 17, 5120, 65535, 65536, 65536 + 63};
  const size_t offsets[] = {0, 1, 7, 9, 13, 63};
  const std::vector<unsigned char> data = random_bytes(65536 + 64 + 64, 5);
  for (size_t size : sizes) {
    for (size_t offset : offsets) {
      EXPECT_EQ(update(kCrcStart, data, offset, size), bitwise_update(kCrcStart, data.data() + offset, size))
          << "offset " << offset << " size " << size;
    }
  }
}

// Data in random pieces, each call going on from the register the last one
// left, ends with the register of the whole.
TEST_P(Crc32Kernel, AnySplitGivesTheRegisterOfTheWhole) {
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    const std::vector<unsigned char> data = random_bytes(random() % 20000, round);
    uint32_t crc = kCrcStart;
    for (size_t done = 0; done < data.size();) {
      const size_t piece = std::min<size_t>(data.size() - done, random() % (round % 2 == 0 ? 40 : 3000));
      crc = update(crc, data, done, piece);
      done += piece;
    }
    ASSERT_EQ(crc, bitwise_update(kCrcStart, data.data(), data.size())) << "size " << data.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Crc32Kernel, testing::ValuesIn(crc32_kernels().begin(), crc32_kernels().end()),
                         [](const testing::TestParamInfo<CrcKernel>& info) { return std::string(info.param.name); });

// The portable kernel runs everywhere, so that crc32_update always has one.
TEST(Crc32Kernels, ThePortableKernelComesFirstAndIsAlwaysAvailable) {
  ASSERT_FALSE(crc32_kernels().empty());
  EXPECT_STREQ(crc32_kernels().front().name, "slicing16");
  EXPECT_TRUE(crc32_kernels().front().available());
}

}  // namespace
