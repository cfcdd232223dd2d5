// LHA reader, decoder and writer. Headers are walked by this file, every
// size checked against the file's size before it is used; member data is
// decoded by liblhasa from the member's packed bytes, read a chunk at a
// time, and handed on 64 KB at a time.
#include "archive/lha.h"

#include <lha_decoder.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "archive/archive_io.h"
#include "core/crc16.h"

using namespace archive_io;

namespace {

constexpr size_t kFirstWindow = 4096;        // bytes read first to find the archive's start
constexpr size_t kHeaderWindow = 512;        // a member's header bytes read first; most headers fit
constexpr size_t kMaxHeader = 65536 + 512;   // a longer header (level 1 extensions) is refused
constexpr size_t kScanChunk = 1u << 20;      // bytes of the file a search for a header scans a read
constexpr size_t kMaxExtensions = 64;        // more extension headers in one header are refused
constexpr uint8_t kExtCrc = 0x00;
constexpr uint8_t kExtName = 0x01;
constexpr uint8_t kExtDirectory = 0x02;
constexpr uint8_t kExtSizes = 0x42;          // 64-bit packed and original sizes
constexpr uint8_t kExtUnixMode = 0x50;
constexpr size_t kDecodeChunk = 65536;

// True when the five bytes are a method name such as "-lh5-".
bool is_method(const unsigned char* p) { return p[0] == '-' && p[4] == '-' && (p[1] == 'l' || p[1] == 'p'); }

// The fields that the extension headers give.
struct Extensions {
  std::string name;
  std::string directory;
  bool have_name = false;
  size_t crc_at = 0;  // offset of the header CRC field within the header, 0 when none
  size_t sizes_at = 0;  // offset of the 64-bit sizes within the header, 0 when none
  uint32_t unix_mode = 0;
  bool lax = false;   // read as lha and lhasa read a header (see header_at)
};

// Parses one extension header of size bytes at q (offset at in the header),
// whose next size field, at its end, is width bytes long.
ArchiveStatus parse_extension(const unsigned char* q, size_t size, size_t width, size_t at, Extensions* x,
                              std::string* reason) {
  const unsigned char* data = q + 1;
  size_t length = size - 1 - width;
  switch (q[0]) {
    case kExtCrc:
      if (length < 2) return fail(reason, kArchiveDamaged, "an LHA header CRC extension is too short");
      x->crc_at = at + 1;
      break;
    case kExtName:
      x->name.assign(reinterpret_cast<const char*>(data), length);
      x->have_name = true;
      break;
    case kExtDirectory:
      x->directory.assign(reinterpret_cast<const char*>(data), length);
      std::replace(x->directory.begin(), x->directory.end(), '\xff', '/');
      if (!x->directory.empty() && x->directory.back() != '/') x->directory.push_back('/');
      break;
    case kExtSizes:
      if (length >= 16) x->sizes_at = at + 1;
      break;
    case kExtUnixMode:
      if (length >= 2) x->unix_mode = le16(data);
      break;
    default:
      break;
  }
  return kArchiveOk;
}

// Walks the chain of extension headers that starts at offset at of p with
// the size first; each ends with the next one's size, width bytes (2, or 4
// at level 3); *total is their length. limit bounds where they may lie.
// More than kMaxExtensions are refused (no archiver writes a tenth of
// them); when lax the walk stops there, so that a search that tries every
// place in a file spends a bounded time on each.
ArchiveStatus parse_extensions(const unsigned char* p, size_t at, size_t next, size_t limit, size_t width,
                               Extensions* x, size_t* total, std::string* reason) {
  size_t start = at;
  for (size_t count = 0; next != 0; ++count) {
    if (count == kMaxExtensions && x->lax) break;
    if (count == kMaxExtensions)
      return fail(reason, kArchiveUnsupported, "more LHA extension headers than " + num(kMaxExtensions));
    if (next < 1 + width) return fail(reason, kArchiveDamaged, "an LHA extension header is shorter than its fields");
    if (at > limit || next > limit - at)
      return fail(reason, kArchiveDamaged, "an LHA extension header runs past the header");
    ArchiveStatus status = parse_extension(p + at, next, width, at, x, reason);
    if (status != kArchiveOk) return status;
    size_t size = next;
    next = width == 4 ? le32(p + at + size - 4) : le16(p + at + size - 2);
    at += size;
  }
  *total = at - start;
  return kArchiveOk;
}

// The DOS date and time fields of a Unix time, in UTC.
void unix_to_dos(uint32_t t, ArchiveMember* m) {
  time_t value = static_cast<time_t>(t);
  struct tm tm {};
  if (gmtime_r(&value, &tm) == nullptr || tm.tm_year < 80) return;
  m->dos_time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  m->dos_date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

// Level 0 and 1: a one-byte size and a byte-sum checksum, the name in the
// base header; level 1 adds extension headers counted in the packed size.
ArchiveStatus parse_level01(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, Extensions* x,
                            uint64_t* packed, std::string* reason) {
  size_t base = static_cast<size_t>(p[0]) + 2;
  int level = p[20];
  size_t name_len = p[21];
  size_t fixed = 22 + name_len + 2 + (level == 1 ? 3 : 0);
  if (base > avail) return fail(reason, kArchiveDamaged, "an LHA header is cut short");
  if (fixed > base) return fail(reason, kArchiveDamaged, "an LHA header's name runs past the header");
  unsigned sum = 0;
  for (size_t i = 2; i < base; ++i) sum += p[i];
  if ((sum & 0xFF) != p[1]) return fail(reason, kArchiveDamaged, "an LHA header's checksum does not match");
  m->name.assign(reinterpret_cast<const char*>(p + 22), name_len);
  m->crc16 = le16(p + 22 + name_len);
  m->dos_time = le16(p + 15);
  m->dos_date = le16(p + 17);
  m->external_attributes = p[19];
  size_t os_at = 22 + name_len + 2;
  m->creator_os = os_at < base && p[os_at] == 'U' ? 3 : 0;
  *packed = le32(p + 7);
  size_t total = 0;
  if (level == 1) {
    ArchiveStatus status = parse_extensions(p, base, le16(p + base - 2), std::min(avail, kMaxHeader), 2, x, &total,
                                            reason);
    if (status != kArchiveOk) return status;
    if (total > *packed) return fail(reason, kArchiveDamaged, "LHA extension headers longer than the packed size");
    *packed -= total;
  }
  *length = base + total;
  return kArchiveOk;
}

// Refuses a level 2 or 3 header of size bytes whose header CRC (when an
// extension holds one) does not cover it: the CRC field is taken as zero.
// A header whose size field is short (LHa for OS-9) may have its CRC over
// the short size instead, given as also.
ArchiveStatus check_header_crc(const unsigned char* p, size_t size, size_t also, const Extensions& x,
                               std::string* reason) {
  if (x.crc_at == 0) return kArchiveOk;
  const uint16_t stored = le16(p + x.crc_at);
  const unsigned char zero[2] = {0, 0};
  const uint16_t before = crc16_update(crc16_update(0, p, x.crc_at), zero, 2);
  for (size_t length : {size, also}) {
    if (length >= x.crc_at + 2 && crc16_update(before, p + x.crc_at + 2, length - x.crc_at - 2) == stored) return kArchiveOk;
  }
  return fail(reason, kArchiveDamaged, "an LHA level " + num(p[20]) + " header's CRC does not match");
}

// The fields that levels 2 and 3 share after the method: sizes, the Unix
// time, the data's CRC-16 and the system.
uint64_t take_fields23(const unsigned char* p, ArchiveMember* m) {
  m->crc16 = le16(p + 21);
  m->creator_os = p[23] == 'U' ? 3 : 0;
  unix_to_dos(le32(p + 15), m);
  return le32(p + 7);
}

// Level 2: a two-byte total size, the name in extension headers, and a
// header CRC that covers the header with the CRC field taken as zero. The
// total may count one byte past the extensions (a header's size is never a
// multiple of 256). LHa 2.01 for OS-9/68k writes it 2 bytes short: taken
// so when the extensions end just there. More unused bytes are refused
// unless lax (lha and lhasa read such a header, skipping them).
ArchiveStatus parse_level2(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, Extensions* x,
                           uint64_t* packed, std::string* reason) {
  size_t size = le16(p);
  if (size < 26) return fail(reason, kArchiveDamaged, "an LHA level 2 header is shorter than its fields");
  if (size > avail) return fail(reason, kArchiveDamaged, "an LHA header is cut short");
  size_t total = 0;
  ArchiveStatus status = parse_extensions(p, 26, le16(p + 24), std::min(avail, size + 2), 2, x, &total, reason);
  if (status != kArchiveOk) return status;
  const size_t end = 26 + total;
  if (end == size + 2) size = end;
  else if (end > size) return fail(reason, kArchiveDamaged, "an LHA extension header runs past the header");
  else if (end + 1 < size && !x->lax)
    return fail(reason, kArchiveDamaged, "an LHA level 2 header holds unused bytes");
  status = check_header_crc(p, size, le16(p), *x, reason);
  if (status != kArchiveOk) return status;
  *packed = take_fields23(p, m);
  *length = size;
  return kArchiveOk;
}

// Level 3 (LHA for OS/2): a word size of 4 where level 2 has its size, the
// total size and every extension's next size 4 bytes long, as level 2 else
// (unused bytes too).
ArchiveStatus parse_level3(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, Extensions* x,
                           uint64_t* packed, std::string* reason) {
  if (avail < 32) return fail(reason, kArchiveDamaged, "an LHA header is cut short");
  if (le16(p) != 4) return fail(reason, kArchiveDamaged, "an LHA level 3 header's word size is not 4");
  const size_t size = le32(p + 24);
  if (size < 32) return fail(reason, kArchiveDamaged, "an LHA level 3 header is shorter than its fields");
  if (size > kMaxHeader) return fail(reason, kArchiveUnsafe, "an LHA header longer than " + num(kMaxHeader) + " bytes");
  if (size > avail) return fail(reason, kArchiveDamaged, "an LHA header is cut short");
  size_t total = 0;
  ArchiveStatus status = parse_extensions(p, 32, le32(p + 28), size, 4, x, &total, reason);
  if (status != kArchiveOk) return status;
  if (32 + total + 1 < size && !x->lax)
    return fail(reason, kArchiveDamaged, "an LHA level 3 header holds unused bytes");
  status = check_header_crc(p, size, size, *x, reason);
  if (status != kArchiveOk) return status;
  *packed = take_fields23(p, m);
  *length = size;
  return kArchiveOk;
}

// The header at p by its level (p[20]): *length, its extensions and the
// packed size of its data.
ArchiveStatus parse_level(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, Extensions* x,
                          uint64_t* packed, std::string* reason) {
  switch (p[20]) {
    case 0:
    case 1:
      return parse_level01(p, avail, m, length, x, packed, reason);
    case 2:
      return parse_level2(p, avail, m, length, x, packed, reason);
    case 3:
      return parse_level3(p, avail, m, length, x, packed, reason);
    default:
      return fail(reason, kArchiveUnsupported, "LHA header level " + num(p[20]) + " not supported");
  }
}

// The name, kind and mode of the member from its base name and extensions.
// Amiga and MorphOS LhA keep a file comment after a NUL in the name: the
// name is the part before it, as extractors take it. A member marked a
// directory (-lhd-) that carries data is no directory: its data is judged.
void set_name(const Extensions& x, bool carries_data, ArchiveMember* m) {
  if (x.have_name) m->name = x.name;
  const size_t nul = m->name.find('\0');
  if (nul != std::string::npos) m->name.resize(nul);
  bool directory = m->method_name == "-lhd-" && !carries_data;
  size_t bar = m->name.find('|');
  m->is_symlink = directory && bar != std::string::npos;
  if (m->is_symlink) m->name.resize(bar);
  m->name = x.directory + m->name;
  if (x.unix_mode != 0) {
    m->external_attributes |= x.unix_mode << 16;
    m->is_symlink = m->is_symlink || (x.unix_mode & 0170000) == 0120000;
  }
  m->is_directory = directory && !m->is_symlink;
  std::string_view trimmed(m->name);
  while (m->is_directory && !trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.find_last_of("/\\");
  m->base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  m->method = m->method_name == "-lh0-" || m->method_name == "-lz4-" || directory ? 0 : 1;
}

ArchiveStatus parse_header(const unsigned char* p, size_t avail, bool lax, ArchiveMember* m, size_t* length,
                           bool* end, std::string* reason);

// True when a header parses at p (avail bytes of the file from there, rest
// of them in the file) and its data lies within the file: used to find the
// first header after a stub, and one in the bytes after the end. Parsed
// lax: a level 2 or 3 header with unused bytes, or with more extension
// headers than we take, counts (lha and lhasa read its member), so the
// read that starts there refuses it rather than passing it by unseen.
bool header_at(const unsigned char* p, size_t avail, uint64_t rest) {
  if (avail < 22 || !is_method(p + 2)) return false;
  ArchiveMember m;
  size_t length = 0;
  bool end = false;
  return parse_header(p, avail, true, &m, &length, &end, nullptr) == kArchiveOk && !end && m.data_end <= rest;
}

// The first offset in [from, to) of fd (a file of size bytes) where a header
// parses, or to when none does: the file read kScanChunk bytes at a time,
// with the longest header's bytes past each so that a header that starts
// in a chunk parses whole there; memchr finds each '-' that may open a
// method name, two bytes into a header.
ArchiveStatus find_header(ArchiveFile fd, uint64_t from, uint64_t to, uint64_t size, uint64_t* found, std::string* reason) {
  std::string window;
  for (uint64_t at = from; at < to; at += kScanChunk) {
    const size_t scan = static_cast<size_t>(std::min<uint64_t>(kScanChunk, to - at));
    const ArchiveStatus status =
        read_string(fd, at, static_cast<size_t>(std::min<uint64_t>(scan + kMaxHeader, size - at)), &window, reason);
    if (status != kArchiveOk) return status;
    auto p = reinterpret_cast<Bytes>(window.data());
    const size_t last = window.size() < 22 ? 0 : std::min(scan, window.size() - 21);  // candidates lie before
    for (size_t i = 0; i < last; ++i) {
      auto q = static_cast<Bytes>(memchr(p + i + 2, '-', last - i));
      if (q == nullptr) break;
      i = static_cast<size_t>(q - p) - 2;
      if (header_at(p + i, window.size() - i, size - at - i)) {
        *found = at + i;
        return kArchiveOk;
      }
    }
  }
  *found = to;
  return kArchiveOk;
}

// True when the archive starts at offset 0 of the file whose first bytes
// head holds (kFirstWindow of them, or all): a method name where the first
// header's is, or the one 0 byte (what lha_write leaves when nothing is
// kept) of an empty archive.
bool starts_at_zero(std::string_view head, uint64_t size) {
  auto p = reinterpret_cast<Bytes>(head.data());
  bool empty = !head.empty() && p[0] == 0 && is_padding(head.substr(1)) && size < kFirstWindow;
  return empty || (head.size() >= 22 && is_method(p + 2));
}

// Where the first header lies: at 0, or after a stub of any length.
ArchiveStatus find_start(ArchiveFile fd, uint64_t size, uint64_t* start, std::string* reason) {
  std::string head;
  ArchiveStatus status = read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kFirstWindow)), &head, reason);
  if (status != kArchiveOk) return status;
  *start = 0;
  if (starts_at_zero(head, size)) return kArchiveOk;
  status = find_header(fd, 0, size, size, start, reason);
  if (status != kArchiveOk || *start < size) return status;
  return fail(reason, kArchiveNotFormat, "not an LHA archive: no header at its start or after a stub");
}

// Reads the header at offset at: a small window first, the largest one when
// the header needs it.
ArchiveStatus read_header(ArchiveFile fd, uint64_t size, ArchiveMember* m, size_t* length, bool* end, std::string* scratch,
                          std::string* reason) {
  uint64_t avail = size - m->local_offset;
  size_t data_avail = static_cast<size_t>(std::min<uint64_t>(avail, SIZE_MAX));
  auto parse = [&](Bytes p, size_t bytes, std::string* why) { return lha_parse_header(p, bytes, m, length, end, why); };
  ArchiveStatus status = read_header_window(fd, size, m->local_offset, kHeaderWindow, kMaxHeader, scratch, parse,
                                            reason);
  if (status != kArchiveOk || *end) return status;
  uint64_t data = m->data_end - m->data_start;  // offsets are relative until placed
  if (data > data_avail - *length)
    return fail(reason, kArchiveDamaged, "LHA member " + quoted(m->name) + ": data runs past the end of the file");
  m->data_start += m->local_offset;
  m->data_end += m->local_offset;
  return kArchiveOk;
}

// Checks the names: safe, no links, no two the same.
ArchiveStatus check_members(const Archive& archive, std::string* reason) {
  for (const ArchiveMember& m : archive.members) {
    if (m.is_symlink) return fail(reason, kArchiveUnsafe, "member " + quoted(m.name) + " is a symbolic link");
    ArchiveStatus status = check_member_name(m.name, reason);
    if (status != kArchiveOk) return status;
  }
  return check_duplicates(archive, reason);
}

// Refuses (kArchiveDamaged) bytes after the end byte, from at to the file's
// end, that hold an LHA header: a reader that goes on past the end would
// find members there that the others do not.
ArchiveStatus check_trailing(ArchiveFile fd, uint64_t at, uint64_t size, std::string* reason) {
  uint64_t found = size;
  const ArchiveStatus status = find_header(fd, at, size, size, &found, reason);
  if (status != kArchiveOk || found == size) return status;
  return fail(reason, kArchiveDamaged,
              "the bytes after the LHA archive's end hold an LHA header, at offset " + num(found));
}

// Walks the headers from start to the end byte (or the end of the file);
// the bytes after the end byte are the archive's trailing ones.
ArchiveStatus read_from(ArchiveFile fd, const ArchiveLimits& limits, uint64_t start, Archive* archive, std::string* reason) {
  *archive = Archive{};
  ArchiveStatus status = file_size(fd, &archive->file_size, reason);
  if (status != kArchiveOk) return status;
  if (start > archive->file_size) return fail(reason, kArchiveDamaged, "the LHA stub is longer than the file");
  archive->stub_length = start;
  uint64_t at = start, names = 0;
  std::string scratch;
  while (at < archive->file_size) {
    ArchiveMember m;
    m.local_offset = at;
    size_t length = 0;
    bool end = false;
    status = read_header(fd, archive->file_size, &m, &length, &end, &scratch, reason);
    if (status != kArchiveOk) return status;
    if (end) {
      archive->trailing_length = archive->file_size - at - 1;
      status = check_trailing(fd, at + 1, archive->file_size, reason);
      if (status != kArchiveOk) return status;
      break;
    }
    if (archive->members.size() >= limits.max_members)
      return fail(reason, kArchiveUnsafe, "more members than the limit of " + num(limits.max_members));
    names += m.name.size() + sizeof(ArchiveMember);
    if (names > limits.max_directory_bytes)
      return fail(reason, kArchiveUnsafe, "the directory is larger than the limit of " + num(limits.max_directory_bytes));
    m.entry_index = static_cast<uint32_t>(archive->members.size());
    at = m.data_end;
    archive->members.push_back(std::move(m));
  }
  return check_members(*archive, reason);
}

// The decoder asks for a few bytes at a time: the member's packed bytes are
// read from the file in chunks of this size (or what is left of them).
constexpr size_t kFeedChunk = 65536;

// Most bytes a decoder may give once it has asked for more than the packed
// bytes: the rest of one -lh5- to -lh7- block (65535 codes of as many as 256
// bytes each, that may take no bits). Some of liblhasa's decoders (-pm1-)
// go on decoding past the end, so a member whose size lies would else be
// decoded to its 4 GB from a few bytes.
constexpr size_t kPastPacked = size_t{65536} * 256;

// liblhasa's input: the member's packed bytes, read from the file a chunk at a time.
struct Source {
  ArchiveFile fd;
  uint64_t at;   // the next byte of the file to read into chunk
  uint64_t end;  // the end of the member's packed bytes
  ArchiveStatus status;
  std::string* reason;
  std::string chunk;     // bytes read and not yet handed over, from chunk_at
  size_t chunk_at = 0;
  bool drained = false;  // the decoder asked for more than the packed bytes
};

size_t feed(void* buffer, size_t length, void* user) {
  auto* s = static_cast<Source*>(user);
  if (s->status != kArchiveOk) return 0;
  if (s->chunk_at == s->chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kFeedChunk, s->end - s->at));
    s->drained = n == 0;
    if (n == 0) return 0;
    s->chunk.resize(n);
    s->status = read_at(s->fd, s->at, n, s->chunk.data(), s->reason);
    if (s->status != kArchiveOk) return 0;
    s->at += n;
    s->chunk_at = 0;
  }
  const size_t n = std::min(length, s->chunk.size() - s->chunk_at);
  std::memcpy(buffer, s->chunk.data() + s->chunk_at, n);
  s->chunk_at += n;
  return n;
}

// A sink that appends each piece to the std::string it is given; the
// decoder stops at the member's size, which the caller bounded.
ArchiveStatus append_piece(void* context, const unsigned char* data, size_t size, std::string*) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return kArchiveOk;
}

// lha_parse_header's parse, lax as header_at takes it.
ArchiveStatus parse_header(const unsigned char* p, size_t avail, bool lax, ArchiveMember* m, size_t* length,
                           bool* end, std::string* reason) {
  *end = false;
  if (avail == 0) return fail(reason, kArchiveDamaged, "an LHA header is cut short");
  if (p[0] == 0) {
    *end = true;
    *length = 1;
    return kArchiveOk;
  }
  if (avail < 22) return fail(reason, kArchiveDamaged, "an LHA header is cut short");
  if (!is_method(p + 2)) return fail(reason, kArchiveDamaged, "no LHA method name where a header should start");
  m->method_name.assign(reinterpret_cast<const char*>(p + 2), 5);
  m->has_crc32 = false;
  m->crc32 = 0;
  Extensions x;
  x.lax = lax;
  uint64_t packed = 0;
  const ArchiveStatus status = parse_level(p, avail, m, length, &x, &packed, reason);
  if (status != kArchiveOk) return status;
  m->compressed_size = packed;
  m->uncompressed_size = le32(p + 11);
  set_name(x, packed != 0 || m->uncompressed_size != 0, m);
  m->data_start = *length;
  m->data_end = *length + packed;
  return kArchiveOk;
}

}  // namespace

ArchiveStatus lha_parse_header(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, bool* end,
                               std::string* reason) {
  return parse_header(p, avail, false, m, length, end, reason);
}

ProbeBid lha_probe(const ProbeInput& file, ProbeReach reach) {
  static_assert(kProbeHead >= kFirstWindow, "the probe's head holds what the start is found in");
  uint64_t start = 0;
  if (file.size < 22) return ProbeBid{};
  const std::string_view head = file.head.substr(0, kFirstWindow);
  if (starts_at_zero(head, file.size)) {
    const bool parsed = header_at(reinterpret_cast<Bytes>(head.data()), head.size(), file.size);
    return ProbeBid{kProbeAtStart, 0, parsed ? kProbeChecked : kProbeMagic};
  }
  if (reach == kProbeStartOnly) return ProbeBid{};
  const ArchiveStatus found = find_start(file.fd, file.size, &start, nullptr);
  if (found != kArchiveOk) return no_bid(found);
  return ProbeBid{kProbeAfterStub, start, kProbeChecked};
}

bool lha_can_decode(const ArchiveMember& m, std::string* why) {
  std::string method = m.method_name;
  if (m.is_directory || lha_decoder_for_name(method.data()) != nullptr) return true;
  *why = "method " + m.method_name;
  return false;
}

ArchiveStatus lha_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  *archive = Archive{};
  uint64_t size = 0, start = 0;
  ArchiveStatus status = file_size(fd, &size, reason);
  if (status == kArchiveOk) status = find_start(fd, size, &start, reason);
  if (status == kArchiveOk) status = read_from(fd, limits, start, archive, reason);
  if (status != kArchiveOk) *archive = Archive{};
  return status;
}

ArchiveStatus lha_decode(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, std::string* reason) {
  std::string what = "member " + quoted(m.name) + ": ";
  if (m.is_directory) return kArchiveOk;
  std::string method = m.method_name;
  LHADecoderType* type = lha_decoder_for_name(method.data());
  if (type == nullptr) return fail(reason, kArchiveUnsupported, what + "method " + quoted(method) + " not supported");
  Source source{fd, m.data_start, m.data_end, kArchiveOk, reason, std::string(), 0};
  const size_t size = static_cast<size_t>(m.uncompressed_size);
  // The decoder gives no more than size bytes, and feed no more than the packed ones.
  std::unique_ptr<LHADecoder, void (*)(LHADecoder*)> decoder(lha_decoder_new(type, feed, &source, size),
                                                             lha_decoder_free);
  if (decoder == nullptr) return fail(reason, kArchiveIoError, what + "liblhasa cannot start its decoder");
  std::vector<uint8_t> piece(std::min(kDecodeChunk, std::max<size_t>(size, 1)));
  size_t done = 0, past = 0;
  while (done < size) {
    const size_t n = lha_decoder_read(decoder.get(), piece.data(), std::min(piece.size(), size - done));
    if (n == 0) break;
    done += n;
    past += source.drained ? n : 0;
    if (past > kPastPacked)
      return fail(reason, kArchiveDamaged, what + "decodes on past the end of its packed bytes");
    const ArchiveStatus status = sink.put(sink.context, piece.data(), n, reason);
    if (status != kArchiveOk) return status;
  }
  if (source.status != kArchiveOk) return source.status;
  if (done != size) return fail(reason, kArchiveDamaged, what + "decodes to " + num(done) + " bytes, not " + num(size));
  if (lha_decoder_get_crc(decoder.get()) != m.crc16)
    return fail(reason, kArchiveDamaged, what + "CRC-16 does not match its data");
  return kArchiveOk;
}

ArchiveStatus lha_extract(ArchiveFile fd, const ArchiveMember& m, size_t bound, std::string* data, std::string* reason) {
  data->clear();
  if (m.is_directory) return kArchiveOk;
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig,
                "member " + quoted(m.name) + ": " + num(m.uncompressed_size) + " bytes, over the bound of " +
                    num(bound));
  data->reserve(static_cast<size_t>(m.uncompressed_size));
  const ArchiveStatus status = lha_decode(fd, m, DecodeSink{data, append_piece}, reason);
  if (status != kArchiveOk) data->clear();
  return status;
}

namespace {

// The length that the header CRC of the header h (its field at x.crc_at)
// holds over: the header's, or a level 2 header's size field when that is
// short (LHa for OS-9); 0 when it holds over neither (a level 0 or 1
// header's, which readers do not check).
size_t crc_length(const std::string& h, const Extensions& x) {
  auto p = reinterpret_cast<Bytes>(h.data());
  const uint16_t stored = le16(p + x.crc_at);
  const unsigned char zero[2] = {0, 0};
  const uint16_t before = crc16_update(crc16_update(0, p, x.crc_at), zero, 2);
  const size_t also = p[20] == 2 ? le16(p) : h.size();
  for (size_t length : {h.size(), also}) {
    if (length >= x.crc_at + 2 && length <= h.size() &&
        crc16_update(before, p + x.crc_at + 2, length - x.crc_at - 2) == stored)
      return length;
  }
  return 0;
}

// False when r's new bytes are too many for the 32-bit sizes of m's header
// (a level 1 header's packed size counts its extensions too).
bool fits_header(const ArchiveMember& m, const ReplacedMember& r) {
  return r.size <= UINT32_MAX - (m.data_start - m.local_offset);
}

// Member m's header (read from in_fd) made over for r's new bytes, stored:
// -lh0-, r's sizes (the 64-bit ones too, where an extension holds them) and
// CRC-16, then the checksum of a level 0 or 1 header and the header CRC
// where one holds made anew. Every other byte stays (the name, time,
// attributes, system and extensions), and so does the header's length.
// The caller has checked that r's size fits (fits_header).
ArchiveStatus stored_header(ArchiveFile in_fd, const ArchiveMember& m, const ReplacedMember& r, std::string* h,
                            std::string* reason) {
  ArchiveStatus status = read_string(in_fd, m.local_offset, static_cast<size_t>(m.data_start - m.local_offset), h,
                                     reason);
  if (status != kArchiveOk) return status;
  ArchiveMember parsed;
  size_t length = 0;
  Extensions x;
  uint64_t packed = 0;
  status = parse_level(reinterpret_cast<Bytes>(h->data()), h->size(), &parsed, &length, &x, &packed, reason);
  if (status != kArchiveOk) return status;
  if (length != h->size())
    return fail(reason, kArchiveIoError, "member " + quoted(m.name) + ": its header changed while read");
  const unsigned level = static_cast<unsigned char>((*h)[20]);
  const size_t base = static_cast<unsigned char>((*h)[0]) + size_t{2};
  const uint64_t extensions = level == 1 ? h->size() - base : 0;  // counted in a level 1 packed size
  const size_t crc_over = x.crc_at != 0 ? crc_length(*h, x) : 0;
  h->replace(2, 5, "-lh0-");
  put_le(h, 7, r.size + extensions, 4);
  put_le(h, 11, r.size, 4);
  put_le(h, level <= 1 ? 22 + static_cast<unsigned char>((*h)[21]) : 21, r.crc16, 2);
  if (x.sizes_at != 0) put_le(h, x.sizes_at, r.size + extensions, 8), put_le(h, x.sizes_at + 8, r.size, 8);
  if (level <= 1) {
    unsigned sum = 0;
    for (size_t i = 2; i < base; ++i) sum += static_cast<unsigned char>((*h)[i]);
    (*h)[1] = static_cast<char>(sum);
  }
  if (crc_over != 0) {
    put_le(h, x.crc_at, 0, 2);
    put_le(h, x.crc_at, crc16_update(0, reinterpret_cast<Bytes>(h->data()), crc_over), 2);
  }
  return kArchiveOk;
}

// The writer's steps: the stub, the kept members (raw, and each ordered
// replaced one in its room, anew), the end byte and the trailing bytes.
ArchiveStatus write_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                            const std::vector<const ReplacedMember*>& ordered, ArchiveFile out_fd, std::string* reason,
                            std::vector<CopiedMember>* copied, WriteMode mode) {
  std::vector<FreshMember> fresh;
  uint64_t at = 0;
  ArchiveStatus status = lha_layout(in_fd, archive, true, ordered, &at, &fresh, reason);
  if (status == kArchiveOk) status = copy_range(in_fd, 0, out_fd, 0, archive.stub_length, reason);
  if (status != kArchiveOk) return status;
  return write_members_and_end(in_fd, archive, keep, ordered, fresh, at, stored_header, std::string_view("", 1), out_fd,
                               reason, copied, mode);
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
                               "the written archive has other bytes after its end", lha_decode, reason);
}

}  // namespace

ArchiveStatus lha_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile out_fd,
                        std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return write_members(in_fd, archive, keep, {}, out_fd, reason, copied, mode);
}

ArchiveStatus lha_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile written_fd,
                         const ArchiveLimits& limits, std::string* reason, const std::vector<CopiedMember>* copied) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return verify_members(in_fd, archive, keep, {}, written_fd, limits, reason, copied);
}

ArchiveStatus lha_layout(ArchiveFile, const Archive& archive, bool, const std::vector<const ReplacedMember*>& ordered,
                         uint64_t* first, std::vector<FreshMember>* fresh, std::string*) {
  *first = archive.stub_length;
  *fresh = fresh_same_header(archive, ordered);
  return kArchiveOk;
}

ArchiveStatus lha_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status =
      order_replaced_fitting(archive, keep, replaced, fits_header, "an LHA", &ordered, reason);
  if (status != kArchiveOk) return status;
  return write_members(in_fd, archive, keep, ordered, out_fd, reason, nullptr, mode);
}

ArchiveStatus lha_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status =
      order_replaced_fitting(archive, keep, replaced, fits_header, "an LHA", &ordered, reason);
  if (status != kArchiveOk) return status;
  return verify_members(in_fd, archive, keep, ordered, written_fd, limits, reason, nullptr);
}
