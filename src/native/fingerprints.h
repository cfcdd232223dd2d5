// The counting tables of db discover: one compact slot per distinct
// fingerprint (CRC-32, size) with the number of archives it was seen in and
// up to three of its names, the names held once each in a pool, and a set of
// 64-bit digests (archives already counted, loose files already counted in
// their directory). Memory grows with the distinct fingerprints and names,
// never with the members read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kNamesKept = 3;           // names kept per fingerprint
inline constexpr size_t kNameBytesKept = 255;  // a longer name is cut to this
inline constexpr uint32_t kNoName = 0xFFFFFFFFu;

// One fingerprint's slot; archives 0 marks a free slot.
struct FingerprintSlot {
  uint32_t crc;
  uint16_t size;
  uint8_t flags;       // the caller's marks
  uint8_t name_count;  // names[0 .. name_count) hold pool ids
  uint32_t archives;   // distinct archives (or directories) it was seen in
  uint32_t names[kNamesKept];
};

// Names, each stored once: id -> bytes.
struct NamePool {
  std::string bytes;             // the names one after another
  std::vector<uint32_t> starts;  // id -> offset in bytes; one more entry marks the end
  std::vector<uint32_t> index;   // open addressing over ids + 1; 0 is free
};

struct FingerprintTable {
  std::vector<FingerprintSlot> slots;  // a power of two, at most 3/4 used
  size_t used = 0;
  NamePool names;
};

// Counts one more archive for the fingerprint (a new one gets a slot) and
// returns its slot. The pointer holds until the next count_fingerprint.
FingerprintSlot* count_fingerprint(FingerprintTable* table, uint32_t crc, uint16_t size);

// The slot of the fingerprint, or null when it was never seen.
FingerprintSlot* find_fingerprint(FingerprintTable* table, uint32_t crc, uint16_t size);

// Adds name (cut to kNameBytesKept) to the slot's names when it is not among
// them and fewer than kNamesKept are held.
void note_name(FingerprintTable* table, FingerprintSlot* slot, std::string_view name);

// The bytes of a name id.
std::string_view pool_name(const NamePool& pool, uint32_t id);

// The id of name in the pool, stored when new; kNoName when the pool is full.
uint32_t intern_name(NamePool* pool, std::string_view name);

// A set of 64-bit digests, open addressing.
struct DigestSet {
  std::vector<uint64_t> slots;  // 0 is free (a digest 0 is held as 1)
  size_t used = 0;
};

// Adds the digest; true when it was not in the set.
bool insert_digest(DigestSet* set, uint64_t digest);

// A 64-bit mix of value (the finaliser of splitmix64): a well spread hash.
uint64_t mix64(uint64_t value);
