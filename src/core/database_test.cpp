/*
 * Checks the checksum, the byte form of headers and records, the block size limit and the two
 * lookups by calling them on buffers in memory, with no file involved. Checksum tests compare
 * published values, or one call over the whole data against the same data fed in pieces with the
 * register handed on. Lookup tests build a record vector, point an AdDatabase at it, index it, and
 * then compare the answers with a plain scan. Random data comes from generators seeded with
 * constants inside each test, so a failure repeats on the next run.
 */
#include "core/database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "core/crc32.h"
#include "database_bytes.h"

namespace {

// Starts and inverts the register by hand instead of calling crc32_of, so the start value and the
// final XOR are spelled out here.
uint32_t crc_of(const std::string& data) {
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  return crc32_update(0xFFFFFFFFu, bytes, data.size()) ^ 0xFFFFFFFFu;
}

std::string random_bytes(std::mt19937& random, size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xFF);
  return data;
}

TEST(Crc32, StandardCheckValues) {
  // Nine bytes are fewer than one sixteen-byte step, so they go through the byte loop. The 43-byte
  // sentence below takes two such steps and then 11 single bytes.
  EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc_of(""), 0u);
  EXPECT_EQ(crc_of("a"), 0xE8B7BE43u);
  EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Long enough for the 64-byte folding, with a tail that is not.
  EXPECT_EQ(crc_of(std::string(5, '\0') + "123456789" + std::string(70, 'x')),
            crc32_of(std::string(5, '\0') + "123456789" + std::string(70, 'x')));
}

// Every length up to 300 from every alignment in one call: the folded
// blocks, the 16-byte slices and the byte tail all meet the bit-wise CRC.
TEST(Crc32, EveryLengthAndAlignmentGivesTheBitwiseValue) {
  std::mt19937 random(11);
  // The 16 spare bytes keep the last window, offset 15 plus 300, inside the data; substr would
  // otherwise shorten it silently.
  const std::string data = random_bytes(random, 300 + 16);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t size = 0; size <= 300; ++size) {
      ASSERT_EQ(crc_of(data.substr(offset, size)), crc32_of(data.substr(offset, size)))
          << "offset " << offset << " size " << size;
    }
  }
}

TEST(Crc32, LongDataInLargeRandomPiecesGivesTheBitwiseValue) {
  std::mt19937 random(13);
  for (int round = 0; round < 40; ++round) {
    const std::string data = random_bytes(random, random() % 70000);
    uint32_t crc = 0xFFFFFFFFu;
    size_t done = 0;
    while (done < data.size()) {
      // Even rounds draw pieces of 0 to 300 bytes, odd rounds up to 8999, so the register passes
      // between short and long paths. A piece of 0 leaves it unchanged and the loop draws again.
      size_t piece = std::min<size_t>(data.size() - done, random() % (round % 2 == 0 ? 301 : 9000));
      crc = crc32_update(crc, reinterpret_cast<const unsigned char*>(data.data()) + done, piece);
      done += piece;
    }
    ASSERT_EQ(crc ^ 0xFFFFFFFFu, crc32_of(data)) << "size " << data.size();
  }
}

TEST(Crc32, AnySplitOfTheDataGivesTheSameValue) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string data = random_bytes(random, random() % 3000);
    uint32_t crc = 0xFFFFFFFFu;
    size_t done = 0;
    while (done < data.size()) {
      // Pieces of at most 39 bytes stay below the 64-byte folding minimum, while the single call
      // over the whole data may fold.
      size_t piece = std::min<size_t>(data.size() - done, random() % 40);
      crc = crc32_update(crc, reinterpret_cast<const unsigned char*>(data.data()) + done, piece);
      done += piece;
    }
    ASSERT_EQ(crc ^ 0xFFFFFFFFu, crc32_of(data)) << "size " << data.size();
  }
}

// Lengths on and beside each step of the widest folding (256 bytes to
// start, 256 per round, then 64, 16 and single bytes), read from unaligned
// addresses, in one call and after a 5-byte head that leaves the register at
// a value other than the start.
TEST(Crc32, LengthsAroundTheFoldingStepsGiveTheBitwiseValue) {
  const size_t sizes[] = {255, 256, 257, 271, 272, 319, 320, 335, 511, 512, 513, 767, 768, 1023, 1024, 1087,
                          4096 + 17, 5120, 65535, 65536, 65536 + 63};
  const size_t offsets[] = {0, 1, 7, 13, 32, 63};
  std::mt19937 random(17);
  // The furthest read ends at 63 + 65599 = 65662, inside these 65664 bytes. That matters because
  // the calls below read through a raw pointer, without substr's bounds.
  const std::string data = random_bytes(random, 65536 + 64 + 64);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t size : sizes) {
    for (size_t offset : offsets) {
      const uint32_t expected = crc32_of(data.substr(offset, size));
      EXPECT_EQ(crc32_update(0xFFFFFFFFu, bytes + offset, size) ^ 0xFFFFFFFFu, expected)
          << "offset " << offset << " size " << size;
      // The head also moves the rest to another step: of 256 bytes 251 remain, too few for the
      // 256-byte start.
      const uint32_t head = crc32_update(0xFFFFFFFFu, bytes + offset, 5);
      EXPECT_EQ(crc32_update(head, bytes + offset + 5, size - 5) ^ 0xFFFFFFFFu, expected)
          << "offset " << offset << " size " << size << " after 5 bytes";
    }
  }
}

TEST(FileForm, RecordsAndHeaderAreLittleEndianPackedBytes) {
  const unsigned char bytes[kRecordBytes] = {0x26, 0x39, 0xF4, 0xCB, 0x40, 0xFF};
  AdRecord record = decode_record(bytes);
  EXPECT_EQ(record.crc, 0xCBF43926u);
  EXPECT_EQ(record.size, 0xFF40);
  unsigned char back[kRecordBytes];
  encode_record(record, back);
  EXPECT_EQ(std::memcmp(back, bytes, kRecordBytes), 0);
  // A block read straight into the array holds the same record.
  AdRecord block;
  // The copy relies on AdRecord being packed to six bytes. records_from_file then leaves it alone
  // on a little-endian host and decodes it on others.
  std::memcpy(&block, bytes, kRecordBytes);
  records_from_file(&block, 1);
  EXPECT_EQ(block.crc, 0xCBF43926u);
  EXPECT_EQ(block.size, 0xFF40);

  unsigned char header[kHeaderBytes];
  encode_header(0x12345, header);  // only the low 16 bits are kept
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), kHeaderBytes), std::string("AD02\x45\x23", 6));
  // The count is signed: 0xFFFF reads back as -1, and 0x7FFF is the largest count a header can
  // give.
  EXPECT_EQ(header_count(reinterpret_cast<const unsigned char*>("AD02\xFF\xFF")), -1);
  EXPECT_EQ(header_count(reinterpret_cast<const unsigned char*>("AD02\xFF\x7F")), 32767);
}

TEST(FileForm, MagicIsExactlyFourBytes) {
  EXPECT_TRUE(is_database_magic(reinterpret_cast<const unsigned char*>("AD02")));
  // "AD0" still supplies four readable bytes, its end mark being the fourth, which differs from
  // '2'.
  for (const char* other : {"ad02", "AD03", "BD02", "AD0"})
    EXPECT_FALSE(is_database_magic(reinterpret_cast<const unsigned char*>(other))) << other;
}

TEST(FileForm, BlockBytesNeverWrap) {
  struct Case {
    long count;
    size_t bytes;
  };
  // With a 16-bit Int a block holds at most 65535 bytes: 10922 records make 65532 and fit, 10923
  // make 65538 and give 0. The count 32768 gives 0 in both builds because it exceeds kMaxRecords.
  const bool small = sizeof(Int) == 2;
  const Case cases[] = {
      {-1, 0},
      {0, 0},
      {1, 6},
      {10922, 65532},
      {10923, small ? 0u : 65538u},
      {32767, small ? 0u : 196602u},
      {32768, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(record_block_bytes(c.count), c.bytes) << c.count;
}

// CRCs on both sides of the lookup's bucket borders, and at the ends of the
// range: each found, its neighbours not.
TEST(DatabaseHas, FindsRecordsAtTheEdgesOfItsBuckets) {
  // A bucket is the CRC's top 12 bits: 0x000FFFFF falls in bucket 0, 0x00100000 in bucket 1, and
  // 0xFFF00000 in 4095, whose end is the extra last entry of crc_buckets.
  const uint32_t crcs[] = {0u, 1u, 0x000FFFFFu, 0x00100000u, 0x7FFFFFFFu, 0x80000000u, 0xFFEFFFFFu, 0xFFF00000u, 0xFFFFFFFFu};
  std::vector<AdRecord> records;
  for (uint32_t crc : crcs) records.push_back(AdRecord{crc, 100});
  records.push_back(AdRecord{0xFFFFFFFFu, 65535});
  // The database borrows the vector's storage, so the vector must be complete before this line; a
  // later push_back could move the records.
  AdDatabase database{static_cast<int16_t>(records.size()), records.data(), {}};
  index_database(&database);
  for (uint32_t crc : crcs) {
    EXPECT_TRUE(database_has(database, crc, 100)) << crc;
    EXPECT_FALSE(database_has(database, crc, 99)) << crc;
    EXPECT_FALSE(database_has(database, crc, 101)) << crc;
  }
  EXPECT_TRUE(database_has(database, 0xFFFFFFFFu, 65535));
  EXPECT_FALSE(database_has(database, 2u, 100));
  EXPECT_FALSE(database_has(database, 0xFFFFFFFEu, 100));
  EXPECT_FALSE(database_has(database, 0x000FFFFEu, 100));
}

TEST(DatabaseHas, GivesWhatALinearSearchGivesAndSoDoesTheSizeIndex) {
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<AdRecord> records(random() % 300);
    // Narrow ranges, so that equal crcs with other sizes and duplicates occur.
    for (AdRecord& r : records) r = AdRecord{static_cast<uint32_t>(random() % 64) * 0x04000001u,
                                             static_cast<uint16_t>(random() % 8 * 0x2001)};
    // index_database sorts records in place, so the scan uses a copy that the code under test does
    // not touch.
    std::vector<AdRecord> file_order = records;
    AdDatabase database{static_cast<int16_t>(records.size()), records.data(), {}};
    index_database(&database);
    for (uint32_t c = 0; c < 64; ++c)
      for (uint16_t s = 0; s < 8; ++s) {
        uint32_t crc = c * 0x04000001u;
        uint16_t size = static_cast<uint16_t>(s * 0x2001);
        bool linear = false;
        for (const AdRecord& r : file_order) linear = linear || (r.crc == crc && r.size == size);
        ASSERT_EQ(database_has(database, crc, size), linear) << crc << " " << size;
      }
    SizeIndex sizes;
    index_sizes(database, &sizes);
    for (int s = 0; s < 8; ++s)
      for (int near : {-1, 0, 1}) {
        // Neighbours test single bits: 8193 is bit 1 of word 128, with 8192 and 8194 beside it.
        // For s = 0 the -1 wraps to 65535, the last bit of the index.
        const uint16_t size = static_cast<uint16_t>(s * 0x2001 + near);
        bool linear = false;
        for (const AdRecord& r : file_order) linear = linear || r.size == size;
        ASSERT_EQ(size_indexed(sizes, size), linear) << size;
      }
  }
  // Before indexing, the empty bucket table makes the lookup search the whole range, here empty;
  // afterwards every bucket is empty. Neither path may read through the null pointer.
  AdDatabase empty{0, nullptr, {}};
  EXPECT_FALSE(database_has(empty, 0, 0));
  index_database(&empty);
  EXPECT_FALSE(database_has(empty, 0, 0));
  SizeIndex sizes;
  index_sizes(empty, &sizes);
  EXPECT_FALSE(size_indexed(sizes, 0));
  EXPECT_FALSE(size_indexed(sizes, 65535));
}

}  // namespace
