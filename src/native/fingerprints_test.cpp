// The counting tables of db discover: counts and names survive the table's
// growth, names are kept once and at most three, digests are new once.
#include "native/fingerprints.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Growth must carry over every slot with its count. Round 0 inserts all 20000 fingerprints, which
// takes the table from 1024 through five doublings to 32768 slots; the later rounds then count on
// in the grown table.
TEST(Fingerprints, CountsSurviveGrowth) {
  FingerprintTable table;
  // Many fingerprints, some alike in crc or in size, each counted i % 5 + 1 times.
  const int kCount = 20000;
  // An i with i % 5 == 3 is counted in rounds 0 to 3, so four times. The pair (i / 3, i % 3 + 20)
  // is different for each i: 7 gives CRC 2 and size 21.
  for (int round = 0; round < 5; ++round)
    for (int i = 0; i < kCount; ++i)
      if (i % 5 >= round) count_fingerprint(&table, static_cast<uint32_t>(i / 3), static_cast<uint16_t>(i % 3 + 20));
  EXPECT_EQ(table.used, static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const FingerprintSlot* s = find_fingerprint(&table, static_cast<uint32_t>(i / 3), static_cast<uint16_t>(i % 3 + 20));
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(s->archives, static_cast<uint32_t>(i % 5 + 1)) << i;
  }
  // CRC 0 is present with sizes 20 to 22, so this miss shows that the CRC alone does not match.
  EXPECT_EQ(find_fingerprint(&table, 0, 19), nullptr);
}

TEST(Fingerprints, NamesAreKeptOnceAndAtMostThree) {
  struct Case {
    std::vector<std::string> seen;
    std::vector<std::string> kept;
  };
  const std::string longer(300, 'n');
  // In order: names differ by letter case, a fourth name is dropped, a 300-byte name equals its
  // own first 255 bytes, and an empty name is kept like another.
  const std::vector<Case> cases = {
      {{"A.TXT", "A.TXT", "a.txt"}, {"A.TXT", "a.txt"}},
      {{"1", "2", "3", "4", "1"}, {"1", "2", "3"}},
      {{longer, longer.substr(0, 255)}, {longer.substr(0, 255)}},
      {{""}, {""}},
  };
  for (const Case& c : cases) {
    FingerprintTable table;
    FingerprintSlot* slot = count_fingerprint(&table, 7, 70);
    for (const std::string& n : c.seen) note_name(&table, slot, n);
    std::vector<std::string> kept;
    for (int i = 0; i < slot->name_count; ++i) kept.emplace_back(pool_name(table.names, slot->names[i]));
    EXPECT_EQ(kept, c.kept);
  }
}

// Ids follow the order of insertion, and the second pass must find the same ones although the
// index has doubled three times, to 8192.
TEST(Fingerprints, NamesArePooledOnce) {
  NamePool pool;
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(intern_name(&pool, "N" + std::to_string(i)), static_cast<uint32_t>(i));
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(intern_name(&pool, "N" + std::to_string(i)), static_cast<uint32_t>(i));
  EXPECT_EQ(pool_name(pool, 4321), "N4321");
}

TEST(Fingerprints, DigestsAreNewOnce) {
  DigestSet set;
  // The digests start at 2 and go on with 65539, keeping clear of 0 and of the 1 that stands for
  // it. The 0 below is therefore new at first.
  for (uint64_t d = 0; d < 10000; ++d) EXPECT_TRUE(insert_digest(&set, d * 0x10001 + 2)) << d;
  for (uint64_t d = 0; d < 10000; ++d) EXPECT_FALSE(insert_digest(&set, d * 0x10001 + 2)) << d;
  EXPECT_TRUE(insert_digest(&set, 0));
  EXPECT_FALSE(insert_digest(&set, 0));
}

}  // namespace
