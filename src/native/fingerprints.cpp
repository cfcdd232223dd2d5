/*
 * Counts fingerprints, pools names and remembers digests in three hash tables with open addressing
 * and linear probing. Each table starts empty, gets 1024 slots at the first insertion and doubles
 * before it would pass three quarters full. Entries are not removed, so a probe may stop at the
 * first free slot, and the spare quarter makes sure there is one. Slots refer to names by pool id,
 * which stays valid when the pool grows.
 */
#include "native/fingerprints.h"

#include <cstring>

namespace {

constexpr size_t kFirstCapacity = 1024;

// The key is unique, not just a hash: the size fills the low 16 bits and the CRC the 32 above. CRC
// 1 with size 20 gives 65536 + 20 = 65556.
uint64_t key_of(uint32_t crc, uint16_t size) { return static_cast<uint64_t>(crc) << 16 | size; }

// Doubles the slots and places every used one anew.
void grow(FingerprintTable* table) {
  std::vector<FingerprintSlot> old;
  old.swap(table->slots);
  table->slots.assign(old.empty() ? kFirstCapacity : old.size() * 2, FingerprintSlot{});
  // The mask replaces a modulo and works only while the slot count is a power of two. A changed
  // mask changes the home slots, so entries are placed again rather than copied across.
  const size_t mask = table->slots.size() - 1;
  for (const FingerprintSlot& s : old) {
    if (s.archives == 0) continue;
    size_t i = mix64(key_of(s.crc, s.size)) & mask;
    while (table->slots[i].archives != 0) i = (i + 1) & mask;
    table->slots[i] = s;
  }
}

size_t hash_bytes(std::string_view bytes) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
  return static_cast<size_t>(mix64(h));
}

void grow_index(NamePool* pool) {
  // The old index needs no copy: ids run from 0 without gaps, so it is rebuilt from the names
  // themselves.
  pool->index.assign(pool->index.empty() ? kFirstCapacity : pool->index.size() * 2, 0);
  const size_t mask = pool->index.size() - 1;
  for (uint32_t id = 0; id + 1 < pool->starts.size(); ++id) {
    size_t i = hash_bytes(pool_name(*pool, id)) & mask;
    while (pool->index[i] != 0) i = (i + 1) & mask;
    pool->index[i] = id + 1;
  }
}

}  // namespace

// Each step can be undone, so different values never mix to the same result; collisions come only
// from masking.
uint64_t mix64(uint64_t value) {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ull;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

FingerprintSlot* find_fingerprint(FingerprintTable* table, uint32_t crc, uint16_t size) {
  // Without this return, size() - 1 would wrap round and the probe would read outside the empty
  // vector.
  if (table->slots.empty()) return nullptr;
  const size_t mask = table->slots.size() - 1;
  for (size_t i = mix64(key_of(crc, size)) & mask;; i = (i + 1) & mask) {
    FingerprintSlot& s = table->slots[i];
    if (s.archives == 0) return nullptr;
    if (s.crc == crc && s.size == size) return &s;
  }
}

FingerprintSlot* count_fingerprint(FingerprintTable* table, uint32_t crc, uint16_t size) {
  if (FingerprintSlot* found = find_fingerprint(table, crc, size)) {
    // The count stops at its maximum, since wrapping to 0 would mark the slot free and cut off
    // probes that pass it.
    if (found->archives != UINT32_MAX) ++found->archives;
    return found;
  }
  // With 1024 slots, the 768th entry still fits (3072 > 3072 is false) and the 769th doubles the
  // table. Growing must come before the probe, because it moves the slots.
  if ((table->used + 1) * 4 > table->slots.size() * 3) grow(table);
  const size_t mask = table->slots.size() - 1;
  size_t i = mix64(key_of(crc, size)) & mask;
  while (table->slots[i].archives != 0) i = (i + 1) & mask;
  table->slots[i] = FingerprintSlot{crc, size, 0, 0, 1, {kNoName, kNoName, kNoName}};
  ++table->used;
  return &table->slots[i];
}

// The view points into pool.bytes, so a later intern_name that adds a name can leave it dangling.
std::string_view pool_name(const NamePool& pool, uint32_t id) {
  return std::string_view(pool.bytes).substr(pool.starts[id], pool.starts[id + 1] - pool.starts[id]);
}

uint32_t intern_name(NamePool* pool, std::string_view name) {
  if (pool->starts.empty()) pool->starts.push_back(0);
  // Offsets are 32-bit, so the total length has to stay below kNoName.
  if (pool->bytes.size() + name.size() >= kNoName - 1) return kNoName;
  const uint32_t count = static_cast<uint32_t>(pool->starts.size() - 1);
  if ((count + 1) * 4 > pool->index.size() * 3) grow_index(pool);
  const size_t mask = pool->index.size() - 1;
  size_t i = hash_bytes(name) & mask;
  for (; pool->index[i] != 0; i = (i + 1) & mask)
    if (pool_name(*pool, pool->index[i] - 1) == name) return pool->index[i] - 1;
  pool->bytes.append(name);
  pool->starts.push_back(static_cast<uint32_t>(pool->bytes.size()));
  // Stored as id + 1 because 0 marks a free entry; the loop above left i on the free one.
  pool->index[i] = count + 1;
  return count;
}

void note_name(FingerprintTable* table, FingerprintSlot* slot, std::string_view name) {
  if (slot->name_count >= kNamesKept) return;
  // Cut before comparing, so two long names that share their first 255 bytes count as one.
  name = name.substr(0, kNameBytesKept);
  for (int i = 0; i < slot->name_count; ++i)
    if (pool_name(table->names, slot->names[i]) == name) return;
  // Interning changes only the pool, not the fingerprint slots, so the caller's slot pointer stays
  // good.
  const uint32_t id = intern_name(&table->names, name);
  if (id != kNoName) slot->names[slot->name_count++] = id;
}

bool insert_digest(DigestSet* set, uint64_t digest) {
  // 0 marks a free slot, so the digests 0 and 1 count as the same one.
  if (digest == 0) digest = 1;
  if ((set->used + 1) * 4 > set->slots.size() * 3) {
    std::vector<uint64_t> old;
    old.swap(set->slots);
    set->slots.assign(old.empty() ? kFirstCapacity : old.size() * 2, 0);
    const size_t mask = set->slots.size() - 1;
    for (uint64_t d : old) {
      if (d == 0) continue;
      size_t i = mix64(d) & mask;
      while (set->slots[i] != 0) i = (i + 1) & mask;
      set->slots[i] = d;
    }
  }
  const size_t mask = set->slots.size() - 1;
  size_t i = mix64(digest) & mask;
  for (; set->slots[i] != 0; i = (i + 1) & mask)
    if (set->slots[i] == digest) return false;
  set->slots[i] = digest;
  ++set->used;
  return true;
}
