// ARC reader, decoders and writer. A header is 0x1A, the method byte, a
// 13-byte name ended by a NUL, the packed size, the DOS date and time, the
// CRC-16 of the data and (not for method 1) the original size, all little
// endian; the data follows, then the next header, up to the end marker
// 0x1A 0x00. Every size is checked against the file's size before it is
// used, and a header must sit exactly where the previous data ends: readers
// that skip stray bytes to the next 0x1A would see other members.
#include "archive/arc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "archive/archive_io.h"
#include "core/crc16.h"

using namespace archive_io;

namespace {

constexpr unsigned char kMarker = 0x1A;
constexpr size_t kHeaderSize = 29;     // methods 2 and up
constexpr size_t kOldHeaderSize = 25;  // method 1: no original size
constexpr size_t kNameField = 13;
constexpr size_t kStubScan = 65536;  // a self-extractor's stub lies within this
constexpr size_t kChunk = 65536;     // packed bytes read, and decoded bytes handed over, at a time
constexpr size_t kPaddingScan = 1024;  // the bytes after the end marker read to tell padding

// The methods a probe takes for a header's: 1 to 11 (ARC and PAK) and the
// information items and directories of later ARC versions (20 to 30).
bool probe_method(unsigned method) { return (method >= 1 && method <= 11) || (method >= 20 && method <= 30); }

// True when the header at p (avail bytes) has fields that hold in a file of
// size bytes from offset at: a method a probe takes, a name of printable
// bytes ended by a NUL in its field, data inside the file.
bool header_holds(Bytes p, size_t avail, uint64_t at, uint64_t size) {
  if (avail < kOldHeaderSize || p[0] != kMarker || !probe_method(p[1])) return false;
  size_t name = 0;
  while (name < kNameField && p[2 + name] >= 0x20 && p[2 + name] != 0x7F) ++name;
  if (name == 0 || name == kNameField || p[2 + name] != 0) return false;
  ArchiveMember m;
  size_t length = 0;
  bool end = false;
  if (arc_parse_header(p, avail, &m, &length, &end, nullptr) != kArchiveOk) return false;
  return m.data_end <= size - at;
}

// True when the bytes at offset at of fd are the end marker or a header whose
// fields hold: what follows a member's data in an archive.
bool next_follows(ArchiveFile fd, uint64_t size, uint64_t at) {
  unsigned char p[kHeaderSize];
  if (at > size || size - at < 2) return false;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, kHeaderSize));
  if (read_at(fd, at, n, p, nullptr) != kArchiveOk) return false;
  return (p[0] == kMarker && p[1] == 0) || header_holds(p, n, at, size);
}

// True when p (avail bytes) may open an ARC archive: the marker, a method
// a probe takes and a name of printable bytes ending in a NUL within its
// 13 bytes (so that a member of random bytes that starts with the marker
// is not taken for an archive). A reader then says what else is wrong with
// the header.
bool opens_archive(Bytes p, size_t avail) {
  constexpr size_t kName = 13;
  if (avail < 2 + kName || p[0] != kMarker || !probe_method(p[1])) return false;
  size_t length = 0;
  while (length < kName && p[2 + length] >= 0x20 && p[2 + length] != 0x7F) ++length;
  return length >= 1 && length < kName && p[2 + length] == 0;
}

// True when a header at offset at holds and the next one follows its data.
bool chain_at(ArchiveFile fd, Bytes p, size_t avail, uint64_t at, uint64_t size) {
  if (!header_holds(p, avail, at, size)) return false;
  ArchiveMember m;
  size_t length = 0;
  bool end = false;
  if (arc_parse_header(p, avail, &m, &length, &end, nullptr) != kArchiveOk) return false;
  return next_follows(fd, size, at + m.data_end);
}

// True when the head is the end marker alone of an empty archive (what
// arc_write leaves when nothing is kept), padding after it.
bool empty_archive(std::string_view head, uint64_t size) {
  return size < kPaddingScan && head.size() >= 2 && static_cast<unsigned char>(head[0]) == kMarker && head[1] == 0 &&
         is_padding(head.substr(2));
}

// The first header after a stub in the first 64 KB whose fields hold and
// whose next header follows its data.
ArchiveStatus find_after_stub(ArchiveFile fd, uint64_t size, uint64_t* start, std::string* reason) {
  std::string head;
  ArchiveStatus status = read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kStubScan + kHeaderSize)),
                                     &head, reason);
  if (status != kArchiveOk) return status;
  auto p = reinterpret_cast<Bytes>(head.data());
  const size_t last = std::min(head.size(), kStubScan);
  for (size_t i = 1; i < last; ++i) {
    auto q = static_cast<Bytes>(memchr(p + i, kMarker, last - i));
    if (q == nullptr) break;
    i = static_cast<size_t>(q - p);
    if (chain_at(fd, p + i, head.size() - i, i, size)) {
      *start = i;
      return kArchiveOk;
    }
  }
  return fail(reason, kArchiveNotFormat, "not an ARC archive: no header at its start or after a stub");
}

// Where the first header lies: at 0 when the file opens as an archive or is
// an empty one (the probe bids at the start on the same), else after a stub.
ArchiveStatus find_start(ArchiveFile fd, uint64_t size, uint64_t* start, std::string* reason) {
  std::string head;
  ArchiveStatus status = read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kProbeHead)), &head, reason);
  if (status != kArchiveOk) return status;
  *start = 0;
  if (opens_archive(reinterpret_cast<Bytes>(head.data()), head.size()) || empty_archive(head, size)) return kArchiveOk;
  return find_after_stub(fd, size, start, reason);
}

// Checks the bytes after the end marker: padding, or bytes that open no
// header whose fields hold (a reader that went on past the marker would
// find none there). arc 5.21 itself leaves such bytes: it writes a
// member's data over a longer try of another method without cutting the
// file.
ArchiveStatus check_trailing(ArchiveFile fd, uint64_t at, Archive* archive, std::string* reason) {
  archive->trailing_length = archive->file_size - at;
  if (archive->trailing_length == 0) return kArchiveOk;
  std::string rest;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(archive->trailing_length, kPaddingScan));
  ArchiveStatus status = read_string(fd, at, n, &rest, reason);
  if (status != kArchiveOk) return status;
  if (is_padding(rest) && archive->trailing_length <= kPaddingScan) return kArchiveOk;
  if (header_holds(reinterpret_cast<Bytes>(rest.data()), rest.size(), at, archive->file_size))
    return fail(reason, kArchiveDamaged, "an ARC header follows the archive's end marker");
  return kArchiveOk;
}

// Checks the names: safe, no two the same.
ArchiveStatus check_members(const Archive& archive, std::string* reason) {
  for (const ArchiveMember& m : archive.members) {
    ArchiveStatus status = check_member_name(m.name, reason);
    if (status != kArchiveOk) return status;
  }
  return check_duplicates(archive, reason);
}

// Reads and parses the header at m->local_offset, its data range placed in the file.
ArchiveStatus read_header(ArchiveFile fd, uint64_t size, ArchiveMember* m, size_t* length, bool* end, std::string* reason) {
  unsigned char p[kHeaderSize];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size - m->local_offset, kHeaderSize));
  ArchiveStatus status = read_at(fd, m->local_offset, n, p, reason);
  if (status == kArchiveOk) status = arc_parse_header(p, n, m, length, end, reason);
  if (status != kArchiveOk || *end) return status;
  if (m->data_end > size - m->local_offset)
    return fail(reason, kArchiveDamaged, "ARC member " + quoted(m->name) + ": data runs past the end of the file");
  m->data_start += m->local_offset;
  m->data_end += m->local_offset;
  return kArchiveOk;
}

// Walks the headers from start to the end marker.
ArchiveStatus read_from(ArchiveFile fd, const ArchiveLimits& limits, uint64_t start, Archive* archive, std::string* reason) {
  *archive = Archive{};
  ArchiveStatus status = file_size(fd, &archive->file_size, reason);
  if (status != kArchiveOk) return status;
  if (start > archive->file_size) return fail(reason, kArchiveDamaged, "the ARC stub is longer than the file");
  archive->stub_length = start;
  uint64_t at = start, names = 0;
  for (;;) {
    if (at >= archive->file_size) return fail(reason, kArchiveDamaged, "the ARC archive ends before its end marker");
    ArchiveMember m;
    m.local_offset = at;
    size_t length = 0;
    bool end = false;
    status = read_header(fd, archive->file_size, &m, &length, &end, reason);
    if (status != kArchiveOk) return status;
    if (end) break;
    if (archive->members.size() >= limits.max_members)
      return fail(reason, kArchiveUnsafe, "more members than the limit of " + num(limits.max_members));
    names += m.name.size() + sizeof(ArchiveMember);
    if (names > limits.max_directory_bytes)
      return fail(reason, kArchiveUnsafe, "the directory is larger than the limit of " + num(limits.max_directory_bytes));
    m.entry_index = static_cast<uint32_t>(archive->members.size());
    at = m.data_end;
    archive->members.push_back(std::move(m));
  }
  status = check_trailing(fd, at + 2, archive, reason);
  if (status != kArchiveOk) return status;
  return check_members(*archive, reason);
}

// ---- Decoding ---------------------------------------------------------------

// The member's packed bytes, read from the file a chunk at a time; next()
// is -1 past the last (or after a failed read, status then set).
struct Input {
  ArchiveFile fd;
  uint64_t at;   // the next byte of the file to read into chunk
  uint64_t end;  // the end of the member's packed bytes
  std::string* reason;
  ArchiveStatus status = kArchiveOk;
  std::string chunk;
  size_t pos = 0;

  bool refill() {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
    if (n == 0 || status != kArchiveOk) return false;
    chunk.resize(n);
    status = read_at(fd, at, n, chunk.data(), reason);
    if (status != kArchiveOk) return false;
    at += n;
    pos = 0;
    return true;
  }
  int next() {
    if (pos == chunk.size() && !refill()) return -1;
    return static_cast<unsigned char>(chunk[pos++]);
  }
  // The packed bytes not yet taken.
  uint64_t left() const { return end - at + (chunk.size() - pos); }
};

// Where decoded bytes go: a buffer handed to the sink when full, counted,
// their CRC-16 taken, stopped once past the member's declared size (a bomb
// stops there). With rle, bytes first pass ARC's run-length expansion: 0x90
// N repeats the byte before it N times in all, 0x90 0 is 0x90 itself.
struct Output {
  const ArchiveMember& member;
  const DecodeSink& sink;
  std::string* reason;
  bool rle = false;
  ArchiveStatus status = kArchiveOk;
  std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(kChunk);
  size_t held = 0;
  uint64_t total = 0;
  uint16_t crc = 0;
  unsigned char last = 0;  // the byte a run repeats
  bool in_run = false;     // 0x90 seen, its count next

  void byte(unsigned char c) {
    buffer[held++] = c;
    if (held == kChunk) flush();
  }
  void put(unsigned char c) {
    if (!rle) return byte(c);
    if (in_run) {
      in_run = false;
      if (c == 0) return byte(0x90);
      while (--c != 0) byte(last);
    } else if (c == 0x90) {
      in_run = true;
    } else {
      byte(c);
      last = c;
    }
  }
  void flush() {
    const size_t n = held;
    held = 0;
    pass(buffer.get(), n);
  }
  // Hands n decoded bytes at p to the sink, after those held.
  void pass(const unsigned char* p, size_t n) {
    if (held != 0) flush();
    if (n == 0 || status != kArchiveOk) return;
    if (n > member.uncompressed_size - total) {
      status = fail(reason, kArchiveDamaged,
                    "member " + quoted(member.name) + ": decodes past its declared size of " +
                        num(member.uncompressed_size));
      return;
    }
    crc = crc16_update(crc, p, n);
    total += n;
    status = sink.put(sink.context, p, n, reason);
  }
  bool ok() const { return status == kArchiveOk; }
  uint64_t produced() const { return total + held; }
};

ArchiveStatus damaged(const ArchiveMember& m, const std::string& what, std::string* reason) {
  return fail(reason, kArchiveDamaged, "member " + quoted(m.name) + ": " + what);
}

// Methods 1 to 3: the bytes as they are, a chunk at a time, or through the
// run-length expansion.
ArchiveStatus copy_bytes(Input* in, Output* out) {
  if (!out->rle) {
    while (out->ok() && (in->pos < in->chunk.size() || in->refill())) {
      out->pass(reinterpret_cast<const unsigned char*>(in->chunk.data()) + in->pos, in->chunk.size() - in->pos);
      in->pos = in->chunk.size();
    }
    return kArchiveOk;
  }
  for (int c; out->ok() && (c = in->next()) >= 0;) out->put(static_cast<unsigned char>(c));
  return kArchiveOk;
}

// Method 4: a Huffman tree (a count of nodes, then each node's two children
// as 16-bit values, a leaf as -(byte + 1), 256 the end), the codes read from
// each byte's low bit up; the decoded bytes pass the run-length expansion.
ArchiveStatus unsqueeze(const ArchiveMember& m, Input* in, Output* out, std::string* reason) {
  constexpr int kEnd = 256;
  constexpr uint64_t kMaxEndBytes = 3;  // an end code of up to 16 bits and a byte's padding
  const int lo = in->next(), hi = in->next();
  if (hi < 0) return damaged(m, "squeezed data ends inside its tree", reason);
  const int nodes = static_cast<int16_t>(lo | hi << 8);
  if (nodes < 0 || nodes > kEnd)
    return damaged(m, "squeezed data's tree has " + std::to_string(nodes) + " nodes, not 0 to 256", reason);
  int16_t child[kEnd + 1][2] = {{-(kEnd + 1), -(kEnd + 1)}};
  for (int i = 0; i < nodes; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int a = in->next(), b = in->next();
      if (b < 0) return damaged(m, "squeezed data ends inside its tree", reason);
      const int v = static_cast<int16_t>(a | b << 8);
      if (v >= nodes || v < -(kEnd + 1)) return damaged(m, "squeezed data's tree points outside it", reason);
      child[i][k] = static_cast<int16_t>(v);
    }
  }
  int node = 0;
  for (int c; out->ok() && (c = in->next()) >= 0;) {
    for (int bit = 0; bit < 8; ++bit, c >>= 1) {
      node = child[node][c & 1];
      if (node >= 0) continue;
      if (node == -(kEnd + 1)) return kArchiveOk;
      // Some squeezers leave out the end code (arc 5.21 on 64-bit systems
      // does): the data then ends at the declared size, the bits of an end
      // code and the padding after it at most.
      if (out->produced() == m.uncompressed_size && !out->in_run)
        return in->left() > kMaxEndBytes ? damaged(m, "squeezed data goes on past its declared size", reason)
                                         : kArchiveOk;
      out->put(static_cast<unsigned char>(-(node + 1)));
      node = 0;
    }
  }
  return kArchiveOk;
}

// Methods 8 and 9: LZW with codes of 9 bits growing to 12 (crunched, whose
// data starts with that 12) or 13 (squashed), read as compress(1) reads
// them: from each byte's low bit up, in groups of as many bytes as a code
// has bits, a group left when the code size grows or on the clear code 256.
struct Lzw {
  static constexpr int kClear = 256;
  static constexpr int kFirst = 257;
  static constexpr int kMaxCodes = 1 << 13;
  uint16_t prefix[kMaxCodes];
  unsigned char suffix[kMaxCodes];
  unsigned char stack[kMaxCodes + 1];
  unsigned char group[16];
  int bits = 9, max_bits = 12, max_code = 511, offset = 0, size = 0;
  bool clear = false;
  bool cut = false;  // the data ended inside a code

  // The next code, or -1 at the end of the data.
  int code(Input* in, int free_entry) {
    if (clear || offset >= size || free_entry > max_code) {
      if (free_entry > max_code) {
        ++bits;
        max_code = bits == max_bits ? 1 << max_bits : (1 << bits) - 1;
      }
      if (clear) bits = 9, max_code = 511, clear = false;
      int n = 0;
      for (int c; n < bits && (c = in->next()) >= 0;) group[n++] = static_cast<unsigned char>(c);
      if (n == 0) return -1;
      if (n * 8 < bits) return cut = true, -1;
      std::memset(group + n, 0, sizeof group - n);
      offset = 0;
      size = n * 8 - (bits - 1);
    }
    const int at = offset >> 3, shift = offset & 7;
    const uint32_t v = group[at] | group[at + 1] << 8 | static_cast<uint32_t>(group[at + 2]) << 16;
    offset += bits;
    return static_cast<int>(v >> shift) & ((1 << bits) - 1);
  }
};

ArchiveStatus unlzw(const ArchiveMember& m, int max_bits, Input* in, Output* out, std::string* reason) {
  auto z = std::make_unique<Lzw>();
  z->max_bits = max_bits;
  const int table_end = 1 << max_bits;
  int free_entry = Lzw::kFirst;
  int old = z->code(in, free_entry);
  if (old < 0) return z->cut ? damaged(m, "packed data ends inside a code", reason) : kArchiveOk;
  if (old >= 256) return damaged(m, "packed data starts with no byte's code", reason);
  int last = old;
  out->put(static_cast<unsigned char>(old));
  for (int code; out->ok() && (code = z->code(in, free_entry)) >= 0;) {
    if (code == Lzw::kClear) {
      z->clear = true;
      free_entry = Lzw::kFirst - 1;
      if ((code = z->code(in, free_entry)) < 0) break;
      if (code >= 256) return damaged(m, "packed data has no byte's code after a clear code", reason);
      free_entry = Lzw::kFirst;
      old = last = code;
      out->put(static_cast<unsigned char>(code));
      continue;
    }
    const int in_code = code;
    size_t depth = 0;
    if (code >= free_entry) {
      if (code > free_entry) return damaged(m, "packed data has a code not yet defined", reason);
      z->stack[depth++] = static_cast<unsigned char>(last);
      code = old;
    }
    while (code >= 256) {
      z->stack[depth++] = z->suffix[code];
      code = z->prefix[code];
    }
    last = code;
    z->stack[depth++] = static_cast<unsigned char>(code);
    while (depth > 0) out->put(z->stack[--depth]);
    if (free_entry < table_end) {
      z->prefix[free_entry] = static_cast<uint16_t>(old);
      z->suffix[free_entry] = static_cast<unsigned char>(last);
      ++free_entry;
    }
    old = in_code;
  }
  if (z->cut) return damaged(m, "packed data ends inside a code", reason);
  return kArchiveOk;
}

// Methods 5 to 7, the old crunching: LZW of fixed 12-bit codes, high bits
// first, a code naming a slot of a 4096-entry table that the encoder and
// the decoder both fill in one order, each string at the slot a hash of
// its prefix code and last byte gives (its collisions chained, then probed
// for from 101 slots on); 5 and 6 square the key's middle bits, 7 hashes
// by a product. A code whose slot is empty is the string about to be added
// (the previous one and its first byte).
struct OldLzw {
  static constexpr int kSlots = 4096;
  static constexpr uint16_t kNone = 0xFFFF;  // the prefix of a one-byte string
  struct Slot {
    bool used;
    unsigned char last;
    uint16_t next;    // the next slot of the same hash, 0 for none
    uint16_t prefix;  // the code of the string before last
  };
  Slot slots[kSlots];
  unsigned char stack[kSlots + 2];
  bool new_hash = false;
  int left = kSlots - 256;  // strings still to be added
  int nibble = -1;          // the low half of a byte whose high half was a code's end

  unsigned first_guess(uint16_t prefix, unsigned char last) const {
    const uint32_t key = static_cast<uint16_t>(prefix + last);
    if (new_hash) return key * 15073u & 0xFFF;
    const uint64_t mixed = (key | 0x0800) * static_cast<uint64_t>(key | 0x0800);
    return static_cast<unsigned>(mixed >> 6 & 0xFFF);
  }
  void add(uint16_t prefix, unsigned char last) {
    unsigned at = first_guess(prefix, last);
    if (slots[at].used) {
      while (slots[at].next != 0) at = slots[at].next;
      unsigned free_slot = (at + 101) & 0xFFF;
      while (slots[free_slot].used) free_slot = (free_slot + 1) & 0xFFF;
      slots[at].next = static_cast<uint16_t>(free_slot);
      at = free_slot;
    }
    slots[at] = Slot{true, last, 0, prefix};
  }
  // The next code, or -1 at the end of the data.
  int code(Input* in) {
    const int a = in->next();
    if (a < 0) return -1;
    if (nibble >= 0) {
      const int code = nibble << 8 | a;
      nibble = -1;
      return code;
    }
    const int b = in->next();
    if (b < 0) return -1;
    nibble = b & 0x0F;
    return a << 4 | b >> 4;
  }
};

ArchiveStatus unlzw_old(const ArchiveMember& m, bool new_hash, Input* in, Output* out, std::string* reason) {
  auto z = std::make_unique<OldLzw>();
  std::memset(z->slots, 0, sizeof z->slots);
  z->new_hash = new_hash;
  for (int c = 0; c < 256; ++c) z->add(OldLzw::kNone, static_cast<unsigned char>(c));
  int old = z->code(in);
  if (old < 0) return kArchiveOk;
  if (!z->slots[old].used || z->slots[old].prefix != OldLzw::kNone)
    return damaged(m, "crunched data starts with no byte's code", reason);
  unsigned char first = z->slots[old].last;
  out->put(first);
  for (int code; out->ok() && (code = z->code(in)) >= 0;) {
    size_t depth = 0;
    int at = code;
    if (!z->slots[at].used) {
      z->stack[depth++] = first;
      at = old;
    }
    while (z->slots[at].prefix != OldLzw::kNone) {
      z->stack[depth++] = z->slots[at].last;
      at = z->slots[at].prefix;
    }
    first = z->slots[at].last;
    z->stack[depth++] = first;
    while (depth > 0) out->put(z->stack[--depth]);
    if (z->left > 0) {
      z->add(static_cast<uint16_t>(old), first);
      --z->left;
    }
    // An empty slot must be the one just filled: else its string is none
    // (and its prefix links would lead nowhere).
    if (!z->slots[code].used) return damaged(m, "crunched data has a code not yet defined", reason);
    old = code;
  }
  return kArchiveOk;
}

// The method's decoder over the member's packed bytes.
ArchiveStatus decode_method(const ArchiveMember& m, Input* in, Output* out, std::string* reason) {
  switch (m.method) {
    case 1:
    case 2:
      return copy_bytes(in, out);
    case 3:
      out->rle = true;
      return copy_bytes(in, out);
    case 4:
      out->rle = true;
      return unsqueeze(m, in, out, reason);
    case 5:
      return unlzw_old(m, false, in, out, reason);
    case 6:
    case 7:
      out->rle = true;
      return unlzw_old(m, m.method == 7, in, out, reason);
    case 8: {
      out->rle = true;
      const int bits = in->next();
      if (bits < 0) return m.compressed_size == 0 ? kArchiveOk : damaged(m, "crunched data is cut short", reason);
      if (bits != 12) return damaged(m, "crunched data of " + num(static_cast<unsigned>(bits)) + "-bit codes", reason);
      return unlzw(m, 12, in, out, reason);
    }
    case 9:
      return unlzw(m, 13, in, out, reason);
    default:
      return fail(reason, kArchiveUnsupported, "member " + quoted(m.name) + ": " + m.method_name + " not supported");
  }
}

// What extract collects: the decoded bytes, up to its bound.
struct Collected {
  std::string* data;
  size_t bound;
};

ArchiveStatus collect(void* context, const unsigned char* p, size_t n, std::string* reason) {
  auto* c = static_cast<Collected*>(context);
  if (n > c->bound - c->data->size())
    return fail(reason, kArchiveTooBig, "a member decodes past the bound of " + num(c->bound));
  c->data->append(reinterpret_cast<const char*>(p), n);
  return kArchiveOk;
}

}  // namespace

ArchiveStatus arc_parse_header(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, bool* end,
                               std::string* reason) {
  *end = false;
  if (avail < 2) return fail(reason, kArchiveDamaged, "an ARC header is cut short");
  if (p[0] != kMarker) return fail(reason, kArchiveDamaged, "no ARC marker where a header should start");
  if (p[1] == 0) {
    *end = true;
    *length = 2;
    return kArchiveOk;
  }
  const unsigned method = p[1];
  const size_t size = method == 1 ? kOldHeaderSize : kHeaderSize;
  if (avail < size) return fail(reason, kArchiveDamaged, "an ARC header is cut short");
  const void* nul = memchr(p + 2, 0, kNameField);
  if (nul == nullptr) return fail(reason, kArchiveDamaged, "an ARC header's name fills its field with no end");
  m->name.assign(reinterpret_cast<const char*>(p + 2), static_cast<size_t>(static_cast<Bytes>(nul) - (p + 2)));
  const size_t slash = m->name.find_last_of("/\\");
  m->base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  m->method = static_cast<uint16_t>(method);
  m->method_name = "ARC method " + num(method);
  m->compressed_size = le32(p + 15);
  m->dos_date = le16(p + 19);
  m->dos_time = le16(p + 21);
  m->crc16 = le16(p + 23);
  m->has_crc32 = false;
  m->crc32 = 0;
  m->uncompressed_size = method == 1 ? m->compressed_size : le32(p + 25);
  if (method == 2 && m->uncompressed_size != m->compressed_size)
    return fail(reason, kArchiveDamaged, "ARC member " + quoted(m->name) + ": stored, but its two sizes differ");
  *length = size;
  m->data_start = size;
  m->data_end = size + m->compressed_size;
  return kArchiveOk;
}

ProbeBid arc_probe(const ProbeInput& file, ProbeReach reach) {
  auto p = reinterpret_cast<Bytes>(file.head.data());
  if (opens_archive(p, file.head.size())) {
    const bool chained = chain_at(file.fd, p, file.head.size(), 0, file.size);
    return ProbeBid{kProbeAtStart, 0, chained ? kProbeChecked : kProbeMagic};
  }
  if (empty_archive(file.head, file.size)) return ProbeBid{kProbeAtStart, 0, kProbeMagic};
  if (reach == kProbeStartOnly) return ProbeBid{};
  uint64_t start = 0;
  const ArchiveStatus found = find_after_stub(file.fd, file.size, &start, nullptr);
  if (found != kArchiveOk) return no_bid(found);
  return ProbeBid{kProbeAfterStub, start, kProbeChecked};
}

ArchiveStatus arc_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  *archive = Archive{};
  uint64_t size = 0, start = 0;
  ArchiveStatus status = file_size(fd, &size, reason);
  if (status == kArchiveOk) status = find_start(fd, size, &start, reason);
  if (status == kArchiveOk) status = read_from(fd, limits, start, archive, reason);
  if (status != kArchiveOk) *archive = Archive{};
  return status;
}

bool arc_can_decode(const ArchiveMember& m, std::string* why) {
  if (m.method >= 1 && m.method <= 9) return true;
  *why = m.method_name;
  return false;
}

ArchiveStatus arc_decode(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, std::string* reason) {
  std::string why;
  if (!arc_can_decode(m, &why))
    return fail(reason, kArchiveUnsupported, "member " + quoted(m.name) + ": " + why + " not supported");
  Input in{fd, m.data_start, m.data_end, reason, kArchiveOk, std::string(), 0};
  Output out{m, sink, reason};
  ArchiveStatus status = decode_method(m, &in, &out, reason);
  if (status == kArchiveOk && in.status != kArchiveOk) status = in.status;
  if (status != kArchiveOk) return status;
  out.flush();
  if (!out.ok()) return out.status;
  if (out.total != m.uncompressed_size)
    return damaged(m, "decodes to " + num(out.total) + " bytes, not " + num(m.uncompressed_size), reason);
  if (out.crc != m.crc16) return damaged(m, "CRC-16 does not match its data", reason);
  return kArchiveOk;
}

ArchiveStatus arc_extract(ArchiveFile fd, const ArchiveMember& m, size_t bound, std::string* data, std::string* reason) {
  data->clear();
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig,
                "member " + quoted(m.name) + ": " + num(m.uncompressed_size) + " bytes, over the bound of " + num(bound));
  Collected collected{data, bound};
  const ArchiveStatus status = arc_decode(fd, m, DecodeSink{&collected, collect}, reason);
  if (status != kArchiveOk) data->clear();
  return status;
}

namespace {

constexpr unsigned char kStored = 2;  // the method of a replaced member: stored, both sizes in its header

// Member m's header (read from in_fd) made over for r's new bytes, stored:
// method 2, r's size as both sizes, its CRC-16. The name field, date and
// time stay; a method 1 header (25 bytes) gains the original size that
// method 2's has (29). The caller has checked that r's size fits 32 bits.
ArchiveStatus stored_header(ArchiveFile in_fd, const ArchiveMember& m, const ReplacedMember& r, std::string* h,
                            std::string* reason) {
  ArchiveStatus status = read_string(in_fd, m.local_offset, static_cast<size_t>(m.data_start - m.local_offset), h,
                                     reason);
  if (status != kArchiveOk) return status;
  ArchiveMember parsed;
  size_t length = 0;
  bool end = false;
  status = arc_parse_header(reinterpret_cast<Bytes>(h->data()), h->size(), &parsed, &length, &end, reason);
  if (status == kArchiveOk && (end || length != h->size()))
    status = fail(reason, kArchiveIoError, "member " + quoted(m.name) + ": its header changed while read");
  if (status != kArchiveOk) return status;
  h->resize(kHeaderSize);
  (*h)[1] = static_cast<char>(kStored);
  put_le(h, 15, r.size, 4);
  put_le(h, 23, r.crc16, 2);
  put_le(h, 25, r.size, 4);
  return kArchiveOk;
}

// The room each ordered replaced member takes in the new file: a method 2
// header and its new bytes.
std::vector<FreshMember> fresh_stored(const std::vector<const ReplacedMember*>& ordered) {
  std::vector<FreshMember> fresh;
  fresh.reserve(ordered.size());
  for (const ReplacedMember* r : ordered) fresh.push_back(FreshMember{r->index, kHeaderSize + r->size});
  return fresh;
}

}  // namespace

ArchiveStatus arc_layout(ArchiveFile, const Archive& archive, bool, const std::vector<const ReplacedMember*>& ordered,
                         uint64_t* first, std::vector<FreshMember>* fresh, std::string*) {
  *first = archive.stub_length;
  *fresh = fresh_stored(ordered);
  return kArchiveOk;
}

namespace {

// The writer's steps: the stub, the kept members (raw, and each ordered
// replaced one in its room, anew), the end marker and the trailing bytes.
ArchiveStatus write_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                            const std::vector<const ReplacedMember*>& ordered, ArchiveFile out_fd, std::string* reason,
                            std::vector<CopiedMember>* copied, WriteMode mode) {
  std::vector<FreshMember> fresh;
  uint64_t at = 0;
  ArchiveStatus status = arc_layout(in_fd, archive, true, ordered, &at, &fresh, reason);
  if (status == kArchiveOk) status = copy_range(in_fd, 0, out_fd, 0, archive.stub_length, reason);
  if (status != kArchiveOk) return status;
  const char end_marker[2] = {static_cast<char>(kMarker), 0};
  return write_members_and_end(in_fd, archive, keep, ordered, fresh, at, stored_header,
                               std::string_view(end_marker, 2), out_fd, reason, copied, mode);
}

// The check's steps: the written archive read back with the stub, the
// trailing bytes and the kept members' raw bytes as in in_fd, and each
// ordered replaced member decoding to its new bytes.
ArchiveStatus verify_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                             const std::vector<const ReplacedMember*>& ordered, ArchiveFile written_fd,
                             const ArchiveLimits& limits, std::string* reason, const std::vector<CopiedMember>* copied) {
  Archive written;
  std::string why;
  ArchiveStatus status = read_from(written_fd, limits, archive.stub_length, &written, &why);
  if (status != kArchiveOk) return fail(reason, kArchiveDamaged, "the written archive does not read back: " + why);
  status = check_kept_count(written, keep, reason);
  if (status != kArchiveOk) return status;
  return check_written_members(in_fd, archive, keep, ordered, written_fd, written, copied, limits.threads,
                               "the written archive has other bytes after its end", arc_decode, reason, kStored);
}

}  // namespace

ArchiveStatus arc_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool, ArchiveFile out_fd,
                        std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return write_members(in_fd, archive, keep, {}, out_fd, reason, copied, mode);
}

ArchiveStatus arc_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool, ArchiveFile written_fd,
                         const ArchiveLimits& limits, std::string* reason, const std::vector<CopiedMember>* copied) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return verify_members(in_fd, archive, keep, {}, written_fd, limits, reason, copied);
}

ArchiveStatus arc_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status =
      order_replaced_fitting(archive, keep, replaced, fits_32_bits, "an ARC", &ordered, reason);
  if (status != kArchiveOk) return status;
  return write_members(in_fd, archive, keep, ordered, out_fd, reason, nullptr, mode);
}

ArchiveStatus arc_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status =
      order_replaced_fitting(archive, keep, replaced, fits_32_bits, "an ARC", &ordered, reason);
  if (status != kArchiveOk) return status;
  return verify_members(in_fd, archive, keep, ordered, written_fd, limits, reason, nullptr);
}
