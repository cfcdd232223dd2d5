// ARJ's decoders. Methods 1 to 3 send blocks of Huffman-coded literals and
// match lengths (one alphabet of 510 codes) and match distances (17 codes,
// the count of distance bits), each table itself sent with a small code;
// method 4 sends unary-prefixed integers. Every table is checked complete
// before it is used and every match against what has been decoded.
#include "archive/arj_decode.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/archive.h"
#include "archive/archive_io.h"

using archive_io::fail;

namespace {

constexpr int kThreshold = 3;
constexpr int kNC = 255 + 256 + 2 - kThreshold;  // literals and lengths: 510 codes
constexpr int kNP = 17;                           // distance bit counts 0..16
constexpr int kNT = 19;                           // codes of the code lengths
constexpr int kCBit = 9;
constexpr int kPBit = 5;
constexpr int kTBit = 5;
constexpr int kCTableBits = 12;
constexpr int kPTableBits = 8;

// MSB-first bits of the packed bytes, zeros past their end; past counts how
// many bytes beyond the end were taken, so a cut stream is told apart.
struct Bits {
  const unsigned char* in;
  size_t size;
  size_t next = 0;      // index of the next byte to load
  uint32_t buffer = 0;  // bits not yet taken, aligned to the top of 32
  int count = 0;        // how many bits buffer holds

  void load() {
    while (count <= 24) {
      uint32_t byte = next < size ? in[next] : 0;
      ++next;
      buffer |= byte << (24 - count);
      count += 8;
    }
  }
  uint32_t peek16() {
    load();
    return buffer >> 16;
  }
  void skip(int n) {
    load();
    buffer <<= n;
    count -= n;
  }
  uint32_t take(int n) {
    if (n == 0) return 0;
    uint32_t v = peek16() >> (16 - n);
    skip(n);
    return v;
  }
  // True when more bits were taken than the packed bytes hold.
  bool past_end() const { return next * 8 - static_cast<size_t>(count) > size * 8; }
};

// A canonical Huffman decoding table: direct lookup of table_bits bits, a
// tree below for longer codes, nodes numbered from the alphabet's size.
struct Table {
  int nchar = 0;
  int table_bits = 0;
  uint8_t length[kNC] = {};
  uint16_t table[1 << kCTableBits] = {};
  uint16_t left[2 * kNC] = {};
  uint16_t right[2 * kNC] = {};
};

// Builds t's lookup from t->length: false when the lengths do not make a
// complete prefix code.
bool make_table(Table* t) {
  uint32_t count[17] = {}, weight[17] = {}, start[18] = {};
  for (int i = 0; i < t->nchar; ++i) {
    if (t->length[i] > 16) return false;
    count[t->length[i]]++;
  }
  for (int i = 1; i <= 16; ++i) start[i + 1] = start[i] + (count[i] << (16 - i));
  if (start[17] != (1u << 16)) return false;
  int jut = 16 - t->table_bits;
  for (int i = 1; i <= t->table_bits; ++i) start[i] >>= jut, weight[i] = 1u << (t->table_bits - i);
  for (int i = t->table_bits + 1; i <= 16; ++i) weight[i] = 1u << (16 - i);
  uint32_t size = 1u << t->table_bits;
  for (uint32_t i = start[t->table_bits + 1] >> jut; i < size; ++i) t->table[i] = 0;
  uint32_t avail = static_cast<uint32_t>(t->nchar);
  uint32_t mask = 1u << (15 - t->table_bits);
  for (int ch = 0; ch < t->nchar; ++ch) {
    int len = t->length[ch];
    if (len == 0) continue;
    uint32_t k = start[len], next = k + weight[len];
    if (len <= t->table_bits) {
      if (next > size) return false;
      for (uint32_t i = k; i < next; ++i) t->table[i] = static_cast<uint16_t>(ch);
    } else {
      if ((k >> jut) >= size) return false;
      uint16_t* p = &t->table[k >> jut];
      for (int i = len - t->table_bits; i != 0; --i) {
        if (*p == 0) {
          if (avail >= 2 * kNC) return false;
          t->left[avail] = t->right[avail] = 0;
          *p = static_cast<uint16_t>(avail++);
        }
        p = (k & mask) ? &t->right[*p] : &t->left[*p];
        k <<= 1;
      }
      *p = static_cast<uint16_t>(ch);
    }
    start[len] = next;
  }
  return true;
}

// Sets the table to decode one code only, which takes no bits.
void single_code(Table* t, uint32_t code) {
  memset(t->length, 0, sizeof t->length);
  for (uint32_t i = 0; i < (1u << t->table_bits); ++i) t->table[i] = static_cast<uint16_t>(code);
}

// Decodes one code of t from the bits: -1 when the tree walk leaves the tree.
int decode(Table* t, Bits* bits) {
  uint32_t peek = bits->peek16();
  int j = t->table[peek >> (16 - t->table_bits)];
  uint32_t mask = 1u << (15 - t->table_bits);
  while (j >= t->nchar) {
    if (mask == 0 || j >= 2 * kNC) return -1;
    j = (peek & mask) ? t->right[j] : t->left[j];
    mask >>= 1;
  }
  bits->skip(t->length[j]);
  return j;
}

// Reads the lengths of the small codes (code lengths, or distances); after
// special codes, two bits give a run of zero lengths.
bool read_pt_len(Table* t, int nn, int nbit, int special, Bits* bits) {
  t->nchar = nn;
  t->table_bits = kPTableBits;
  int n = static_cast<int>(bits->take(nbit));
  if (n == 0) {
    uint32_t c = bits->take(nbit);
    if (c >= static_cast<uint32_t>(nn)) return false;
    single_code(t, c);
    return true;
  }
  if (n > nn) return false;
  int i = 0;
  while (i < n) {
    uint32_t peek = bits->peek16();
    int c = static_cast<int>(peek >> 13);
    if (c == 7) {
      for (uint32_t mask = 1u << 12; mask & peek; mask >>= 1) ++c;
      if (c > 16) return false;
    }
    bits->skip(c < 7 ? 3 : c - 3);
    t->length[i++] = static_cast<uint8_t>(c);
    if (i == special) {
      int zeros = static_cast<int>(bits->take(2));
      while (zeros-- > 0 && i < nn) t->length[i++] = 0;
    }
  }
  while (i < nn) t->length[i++] = 0;
  return make_table(t);
}

// Reads the lengths of the literal and length codes, run-length coded with pt.
bool read_c_len(Table* c, Table* pt, Bits* bits) {
  c->nchar = kNC;
  c->table_bits = kCTableBits;
  int n = static_cast<int>(bits->take(kCBit));
  if (n == 0) {
    uint32_t code = bits->take(kCBit);
    if (code >= static_cast<uint32_t>(kNC)) return false;
    single_code(c, code);
    return true;
  }
  if (n > kNC) return false;
  int i = 0;
  while (i < n) {
    int k = decode(pt, bits);
    if (k < 0) return false;
    if (k <= 2) {
      int run = k == 0 ? 1 : k == 1 ? static_cast<int>(bits->take(4)) + 3 : static_cast<int>(bits->take(kCBit)) + 20;
      if (run > n - i) return false;
      while (run-- > 0) c->length[i++] = 0;
    } else {
      c->length[i++] = static_cast<uint8_t>(k - 2);
    }
  }
  while (i < kNC) c->length[i++] = 0;
  return make_table(c);
}

// The state of a method 1 to 3 stream.
struct Huffman {
  Table c;
  Table pt;  // code lengths while c is read, then distances
  uint32_t block = 0;
};

// One literal or length code; a new block's tables first when one ends.
int next_code(Huffman* h, Bits* bits) {
  if (h->block == 0) {
    h->block = bits->take(16);
    if (h->block == 0) return -1;
    if (!read_pt_len(&h->pt, kNT, kTBit, 3, bits) || !read_c_len(&h->c, &h->pt, bits) ||
        !read_pt_len(&h->pt, kNP, kPBit, -1, bits))
      return -1;
  }
  h->block--;
  return decode(&h->c, bits);
}

int next_distance(Huffman* h, Bits* bits) {
  int j = decode(&h->pt, bits);
  if (j <= 0) return j;
  return static_cast<int>((1u << (j - 1)) + bits->take(j - 1));
}

// Appends length bytes copied from distance + 1 bytes back.
bool copy_match(std::string* out, size_t distance, size_t length, size_t out_size) {
  if (distance + 1 > out->size() || length > out_size - out->size()) return false;
  size_t from = out->size() - distance - 1;
  for (size_t i = 0; i < length; ++i) out->push_back((*out)[from + i]);
  return true;
}

ArchiveStatus decode_huffman(Bits* bits, size_t out_size, std::string* out, std::string* reason) {
  auto h = std::make_unique<Huffman>();
  while (out->size() < out_size) {
    int c = next_code(h.get(), bits);
    if (c < 0) return fail(reason, kArchiveDamaged, "bad ARJ Huffman tables or codes");
    if (c <= 255) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    int distance = next_distance(h.get(), bits);
    if (distance < 0 || !copy_match(out, static_cast<size_t>(distance), static_cast<size_t>(c - 253), out_size))
      return fail(reason, kArchiveDamaged, "an ARJ match reaches before the data's start or past its size");
  }
  return kArchiveOk;
}

// Method 4's integers: a unary count of widths, then that many bits.
uint32_t unary_value(Bits* bits, int first, int last) {
  uint32_t plus = 0, power = 1u << first;
  int width = first;
  for (; width < last; ++width) {
    if (bits->take(1) == 0) break;
    plus += power;
    power <<= 1;
  }
  return plus + (width != 0 ? bits->take(width) : 0);
}

ArchiveStatus decode_fastest(Bits* bits, size_t out_size, std::string* out, std::string* reason) {
  while (out->size() < out_size) {
    uint32_t c = unary_value(bits, 0, 7);
    if (c == 0) {
      out->push_back(static_cast<char>(bits->take(8)));
      continue;
    }
    uint32_t distance = unary_value(bits, 9, 13);
    if (!copy_match(out, distance, c - 1 + kThreshold, out_size))
      return fail(reason, kArchiveDamaged, "an ARJ match reaches before the data's start or past its size");
  }
  return kArchiveOk;
}

}  // namespace

ArchiveStatus arj_decode(int method, const unsigned char* in, size_t in_size, size_t out_size, std::string* out,
                         std::string* reason) {
  out->clear();
  if (method == 0) {
    if (in_size != out_size) return fail(reason, kArchiveDamaged, "ARJ stored data whose two sizes differ");
    out->assign(reinterpret_cast<const char*>(in), in_size);
    return kArchiveOk;
  }
  if (method < 0 || method > 4) return fail(reason, kArchiveUnsupported, "ARJ method " + archive_io::num(method) + " not supported");
  out->reserve(out_size);
  Bits bits{in, in_size};
  ArchiveStatus status = method == 4 ? decode_fastest(&bits, out_size, out, reason) : decode_huffman(&bits, out_size,
                                                                                                     out, reason);
  if (status == kArchiveOk && bits.past_end())
    status = fail(reason, kArchiveDamaged, "ARJ packed data cut short");
  if (status != kArchiveOk) out->clear();
  return status;
}
