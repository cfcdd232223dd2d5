// Unshrink and explode, as Info-ZIP's unzip decodes them. Both read their
// bits least significant first; a stream that needs bits past its end is
// damaged. Matches of explode that reach before the data's start read
// zeros, as the window of PKZIP starts zeroed.
#include "archive/pkzip_legacy.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_io.h"

using archive_io::fail;
using archive_io::num;

namespace {

// Bits least significant first; over is set when bits past the end were asked.
struct Bits {
  const unsigned char* in;
  size_t size;
  size_t at = 0;
  uint32_t buffer = 0;
  int count = 0;
  bool over = false;

  uint32_t take(int n) {
    while (count < n) {
      uint32_t byte = 0;
      if (at < size) byte = in[at]; else over = true;
      ++at;
      buffer |= byte << count;
      count += 8;
    }
    uint32_t v = buffer & ((1u << n) - 1);
    buffer >>= n;
    count -= n;
    return v;
  }
};

ArchiveStatus too_big(size_t out_size, size_t bound, std::string* reason) {
  return fail(reason, kArchiveTooBig, num(out_size) + " bytes, over the bound of " + num(bound));
}

// --- unshrink ---

constexpr int kCodes = 8192;           // codes of up to 13 bits
constexpr uint16_t kControl = 256;     // followed by 1 (wider codes) or 2 (partial clear)
constexpr uint16_t kFree = 0xFFFF;     // parent of a code not in use

struct Lzw {
  uint16_t parent[kCodes];
  unsigned char value[kCodes];
  unsigned char stack[kCodes];
  int next_free = kControl;  // the search for the next free code starts after it
};

// Frees every code above 256 that is no other code's prefix.
void partial_clear(Lzw* z) {
  std::vector<bool> has_child(kCodes, false);
  for (int c = kControl + 1; c < kCodes; ++c)
    if (z->parent[c] != kFree && z->parent[c] > kControl) has_child[z->parent[c]] = true;
  for (int c = kControl + 1; c < kCodes; ++c)
    if (!has_child[c]) z->parent[c] = kFree;
  z->next_free = kControl;
}

int free_code(Lzw* z) {
  int c = z->next_free + 1;
  while (c < kCodes && z->parent[c] != kFree) ++c;
  return c;
}

// Writes the string of code (with last as its final byte when the code is
// the one about to be made) to the stack; its length, 0 when malformed.
size_t spell(Lzw* z, int code, int previous, bool pending, unsigned char* first) {
  size_t top = kCodes;
  int c = pending ? previous : code;
  if (pending) top--;  // the last byte, the first byte of previous, goes in at the end
  while (c > kControl) {
    if (top == 0 || z->parent[c] == kFree) return 0;
    z->stack[--top] = z->value[c];
    c = z->parent[c];
  }
  if (top == 0) return 0;
  z->stack[--top] = static_cast<unsigned char>(c);
  *first = z->stack[top];
  if (pending) z->stack[kCodes - 1] = *first;
  return kCodes - top;
}

}  // namespace

ArchiveStatus pkzip_unshrink(const unsigned char* in, size_t in_size, size_t out_size, size_t bound, std::string* out,
                             std::string* reason) {
  out->clear();
  if (out_size > bound) return too_big(out_size, bound, reason);
  if (out_size == 0) return kArchiveOk;
  auto z = std::make_unique<Lzw>();
  std::fill(std::begin(z->parent), std::end(z->parent), kFree);
  for (int c = 0; c < 256; ++c) z->parent[c] = 0, z->value[c] = static_cast<unsigned char>(c);
  Bits bits{in, in_size};
  int width = 9;
  int previous = static_cast<int>(bits.take(width));
  if (previous > 255) return fail(reason, kArchiveDamaged, "shrunk data does not start with a byte");
  out->reserve(out_size);
  out->push_back(static_cast<char>(previous));
  while (out->size() < out_size) {
    int code = static_cast<int>(bits.take(width));
    if (bits.over) return fail(reason, kArchiveDamaged, "shrunk data cut short");
    if (code == kControl) {
      int control = static_cast<int>(bits.take(width));
      if (control == 1 && width < 13) ++width;
      else if (control == 2) partial_clear(z.get());
      else return fail(reason, kArchiveDamaged, "shrunk data has a bad control code");
      continue;
    }
    int slot = free_code(z.get());
    bool pending = code > kControl && z->parent[code] == kFree;
    if (pending && code != slot) return fail(reason, kArchiveDamaged, "shrunk data uses a code not in use");
    unsigned char first = 0;
    size_t length = spell(z.get(), code, previous, pending, &first);
    if (length == 0) return fail(reason, kArchiveDamaged, "shrunk data has a broken string");
    if (length > out_size - out->size()) return fail(reason, kArchiveDamaged, "shrunk data runs past its size");
    out->append(reinterpret_cast<const char*>(z->stack + kCodes - length), length);
    if (slot < kCodes) {
      z->parent[slot] = static_cast<uint16_t>(previous);
      z->value[slot] = first;
      z->next_free = slot;
    }
    previous = code;
  }
  return kArchiveOk;
}

namespace {

// --- explode ---

// A canonical code read bit by bit, each bit inverted (implode's trees are
// the complement of the canonical code of their lengths).
struct Tree {
  uint16_t count[17] = {};
  uint16_t symbol[256] = {};
};

// Reads a tree of n lengths (run-length coded in nibbles) and builds it.
bool read_tree(Bits* bits, int n, Tree* t) {
  int bytes = static_cast<int>(bits->take(8)) + 1;
  uint8_t length[256] = {};
  int k = 0;
  for (int i = 0; i < bytes; ++i) {
    uint32_t b = bits->take(8);
    int run = static_cast<int>(b >> 4) + 1, len = static_cast<int>(b & 15) + 1;
    if (run > n - k) return false;
    while (run-- > 0) length[k++] = static_cast<uint8_t>(len);
  }
  if (k != n || bits->over) return false;
  for (int i = 0; i < n; ++i) t->count[length[i]]++;
  int left = 1;
  for (int len = 1; len <= 16; ++len) {
    left = left * 2 - t->count[len];
    if (left < 0) return false;
  }
  if (left != 0) return false;
  uint16_t offset[17] = {};
  for (int len = 1; len < 16; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + t->count[len]);
  for (int i = 0; i < n; ++i) t->symbol[offset[length[i]]++] = static_cast<uint16_t>(i);
  return true;
}

int decode(Bits* bits, const Tree& t) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= 16; ++len) {
    code |= static_cast<int>(bits->take(1) ^ 1);
    int count = t.count[len];
    if (code - first < count) return t.symbol[index + code - first];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

struct Explode {
  Tree literal, length, distance;
};

}  // namespace

ArchiveStatus pkzip_explode(const unsigned char* in, size_t in_size, size_t out_size, uint16_t flags, size_t bound,
                            std::string* out, std::string* reason) {
  out->clear();
  if (out_size > bound) return too_big(out_size, bound, reason);
  bool big_window = (flags & 2) != 0, literals = (flags & 4) != 0;
  int low_bits = big_window ? 7 : 6;
  size_t min_match = literals ? 3 : 2;
  auto trees = std::make_unique<Explode>();
  Bits bits{in, in_size};
  if ((literals && !read_tree(&bits, 256, &trees->literal)) || !read_tree(&bits, 64, &trees->length) ||
      !read_tree(&bits, 64, &trees->distance))
    return fail(reason, kArchiveDamaged, "imploded data has a bad Shannon-Fano tree");
  out->reserve(out_size);
  while (out->size() < out_size) {
    if (bits.take(1) != 0) {
      int c = literals ? decode(&bits, trees->literal) : static_cast<int>(bits.take(8));
      if (c < 0) return fail(reason, kArchiveDamaged, "imploded data has a bad literal code");
      out->push_back(static_cast<char>(c));
    } else {
      uint32_t low = bits.take(low_bits);
      int high = decode(&bits, trees->distance);
      int len = decode(&bits, trees->length);
      if (high < 0 || len < 0) return fail(reason, kArchiveDamaged, "imploded data has a bad match code");
      size_t distance = ((static_cast<size_t>(high) << low_bits) | low) + 1;
      size_t length = static_cast<size_t>(len) + min_match + (len == 63 ? bits.take(8) : 0);
      if (length > out_size - out->size()) return fail(reason, kArchiveDamaged, "imploded data runs past its size");
      for (size_t i = 0; i < length; ++i) {
        size_t at = out->size();
        out->push_back(distance > at ? '\0' : (*out)[at - distance]);
      }
    }
    if (bits.over) return fail(reason, kArchiveDamaged, "imploded data cut short");
  }
  return kArchiveOk;
}
