// ARJ's decoders. Methods 1 to 3 send blocks of Huffman-coded literals and
// match lengths (one alphabet of 510 codes) and match distances (17 codes,
// the count of distance bits), each table itself sent with a small code;
// method 4 sends unary-prefixed integers. Every table is checked complete
// before it is used and every match against what has been decoded.
#include "archive/arj_decode.h"

#include <algorithm>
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

// The packed bytes come a chunk at a time, from memory (one chunk: all of
// them) or from a file's range, never beyond it.
constexpr size_t kChunk = 64 * 1024;
// Bytes the bit buffer loads ahead of what it has taken: more zeros than
// these past the end mean the stream was cut, and decoding stops there.
constexpr uint64_t kLookahead = 4;

// MSB-first bits of the packed bytes, zeros past their end; zeros counts the
// bytes taken beyond the end, so a cut stream is told apart. A failed read
// of the file ends the bytes there and sets status.
struct Bits {
  const unsigned char* in = nullptr;
  size_t size = 0;      // bytes in the current chunk
  size_t next = 0;      // index of the next byte to load in it
  uint32_t buffer = 0;  // bits not yet taken, aligned to the top of 32
  int count = 0;        // how many bits buffer holds
  uint64_t zeros = 0;   // bytes loaded past the packed bytes' end
  ArchiveFile fd = -1;          // the file the chunks come from; -1 for memory
  uint64_t offset = 0;  // file offset of the next chunk
  uint64_t left = 0;    // packed bytes in the file not yet read
  std::unique_ptr<unsigned char[]> chunk;
  ArchiveStatus status = kArchiveOk;
  std::string reason;

  // Reads the next chunk of the file: false at the end or on a failed read.
  bool refill() {
    if (left == 0 || status != kArchiveOk) return false;
    if (!chunk) chunk = std::make_unique<unsigned char[]>(kChunk);
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    status = archive_io::read_at(fd, offset, n, chunk.get(), &reason);
    if (status != kArchiveOk) return false;
    in = chunk.get(), size = n, next = 0;
    offset += n, left -= n;
    return true;
  }
  void load() {
    while (count <= 24) {
      uint32_t byte = 0;
      if (next < size || refill()) byte = in[next++];
      else ++zeros;
      buffer |= byte << (24 - count);
      count += 8;
    }
  }
  uint32_t peek16() {
    if (count <= 24) load();
    return buffer >> 16;
  }
  void skip(int n) {
    if (count < n) load();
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
  bool past_end() const { return zeros * 8 > static_cast<uint64_t>(count); }
};

// The decoded bytes in a ring as large as the farthest match can reach
// (65536 back for methods 1 to 3, 15871 for method 4), handed to the sink
// each time the ring fills and at the end; status is the sink's answer.
constexpr size_t kRing = 1 << 16;
constexpr size_t kRingMask = kRing - 1;

struct Output {
  unsigned char ring[kRing];
  size_t pos = 0;       // where the next byte goes in ring
  uint64_t done = 0;    // bytes decoded
  uint64_t size = 0;    // bytes the stream decodes to
  const DecodeSink* sink = nullptr;
  std::string* reason = nullptr;
  ArchiveStatus status = kArchiveOk;

  void flush() {
    if (pos != 0 && status == kArchiveOk) status = sink->put(sink->context, ring, pos, reason);
    pos = 0;
  }
  void literal(unsigned char c) {
    ring[pos] = c;
    ++done;
    if (++pos == kRing) flush();
  }
  // Appends length bytes copied from distance + 1 bytes back: false when
  // that reaches before the start or past the size.
  bool match(size_t distance, size_t length) {
    if (distance >= done || length > size - done) return false;
    size_t from = (pos - distance - 1) & kRingMask;
    done += length;
    if (distance >= length && distance + length < kRing && from + length <= kRing && pos + length < kRing) {
      memcpy(ring + pos, ring + from, length);
      pos += length;
      return true;
    }
    for (size_t i = 0; i < length; ++i) {
      ring[pos] = ring[(from + i) & kRingMask];
      if (++pos == kRing) flush();
    }
    return true;
  }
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

ArchiveStatus decode_huffman(Bits* bits, Output* out, std::string* reason) {
  auto h = std::make_unique<Huffman>();
  while (out->done < out->size && out->status == kArchiveOk && bits->zeros <= kLookahead) {
    int c = next_code(h.get(), bits);
    if (c < 0) return fail(reason, kArchiveDamaged, "bad ARJ Huffman tables or codes");
    if (c <= 255) {
      out->literal(static_cast<unsigned char>(c));
      continue;
    }
    int distance = next_distance(h.get(), bits);
    if (distance < 0 || !out->match(static_cast<size_t>(distance), static_cast<size_t>(c - 253)))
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

ArchiveStatus decode_fastest(Bits* bits, Output* out, std::string* reason) {
  while (out->done < out->size && out->status == kArchiveOk && bits->zeros <= kLookahead) {
    uint32_t c = unary_value(bits, 0, 7);
    if (c == 0) {
      out->literal(static_cast<unsigned char>(bits->take(8)));
      continue;
    }
    uint32_t distance = unary_value(bits, 9, 13);
    if (!out->match(distance, c - 1 + kThreshold))
      return fail(reason, kArchiveDamaged, "an ARJ match reaches before the data's start or past its size");
  }
  return kArchiveOk;
}

// Stored data: the packed bytes as they are, a chunk at a time.
ArchiveStatus copy_stored(Bits* bits, const DecodeSink& sink, std::string* reason) {
  while (bits->next < bits->size || bits->refill()) {
    ArchiveStatus status = sink.put(sink.context, bits->in + bits->next, bits->size - bits->next, reason);
    if (status != kArchiveOk) return status;
    bits->next = bits->size;
  }
  return bits->status == kArchiveOk ? kArchiveOk : fail(reason, bits->status, bits->reason);
}

// Decodes the stream that bits holds into out_size bytes handed to sink.
ArchiveStatus decode_stream(int method, Bits* bits, uint64_t packed, uint64_t out_size, const DecodeSink& sink,
                            std::string* reason) {
  if (method == 0) {
    if (packed != out_size) return fail(reason, kArchiveDamaged, "ARJ stored data whose two sizes differ");
    return copy_stored(bits, sink, reason);
  }
  if (method < 0 || method > 4) return fail(reason, kArchiveUnsupported, "ARJ method " + archive_io::num(method) + " not supported");
  auto out = std::make_unique<Output>();
  out->size = out_size, out->sink = &sink, out->reason = reason;
  ArchiveStatus status = method == 4 ? decode_fastest(bits, out.get(), reason) : decode_huffman(bits, out.get(), reason);
  if (bits->status != kArchiveOk) return fail(reason, bits->status, bits->reason);
  if (status != kArchiveOk) return status;
  if (out->status != kArchiveOk) return out->status;
  if (bits->past_end()) return fail(reason, kArchiveDamaged, "ARJ packed data cut short");
  out->flush();
  return out->status;
}

// Appends each piece to the string the context points at.
ArchiveStatus append_piece(void* context, const unsigned char* data, size_t size, std::string*) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return kArchiveOk;
}

}  // namespace

ArchiveStatus arj_decode_stream(int method, ArchiveFile fd, uint64_t offset, uint64_t packed, uint64_t out_size,
                                const DecodeSink& sink, std::string* reason) {
  Bits bits;
  bits.fd = fd, bits.offset = offset, bits.left = packed;
  return decode_stream(method, &bits, packed, out_size, sink, reason);
}

ArchiveStatus arj_decode(int method, const unsigned char* in, size_t in_size, size_t out_size, std::string* out,
                         std::string* reason) {
  out->clear();
  out->reserve(method == 0 ? in_size : out_size);
  Bits bits;
  bits.in = in, bits.size = in_size;
  ArchiveStatus status = decode_stream(method, &bits, in_size, out_size, DecodeSink{out, append_piece}, reason);
  if (status != kArchiveOk) out->clear();
  return status;
}
