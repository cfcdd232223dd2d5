// ZIP reader, inflater and writer. Every size and offset in the file is
// checked against the file's size before it is used; the only buffers sized by
// the archive are the central directory (capped by ArchiveLimits) and the
// inflated member (capped by the caller's bound).
#include "archive/zip.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "archive/archive_io.h"
#include "archive/pkzip_legacy.h"

namespace {

using archive_io::Bytes;
using archive_io::check_member_name;
using archive_io::copy_kept;
using archive_io::copy_range;
using archive_io::fail;
using archive_io::file_size;
using archive_io::le16;
using archive_io::le32;
using archive_io::normal_path;
using archive_io::num;
using archive_io::quoted;
using archive_io::check_keep;
using archive_io::check_kept_count;
using archive_io::read_at;
using archive_io::read_string;
using archive_io::write_at;
using archive_io::FreshMember;

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kSplitMarker = 0x30304b50;  // "PK00": written by spanning archivers
constexpr size_t kLocalSize = 30;
constexpr size_t kLocalExtraGuess = 128;  // what the first read of a local header takes for its extra field
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kMaxComment = 65535;
// The most bytes after the end record's comment that are read past: transfer
// padding (1K-XMODEM pads to 1,024) and a BBS's SAUCE record with a few
// comment lines. Beyond it the end record found is taken for one inside
// other data (a ZIP stored near the end of an LHA), not the file's.
constexpr size_t kMaxTrailing = 4096;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kUnicodePathExtra = 0x7075;
constexpr uint16_t kMethodAes = 99;  // WinZip AES: the data is encrypted whatever the flags say
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUtf8 = 1u << 11;
// Serves as the size of the inflater's input buffer and as the mark at which zip_write flushes the
// new directory.
constexpr size_t kChunk = 65536;

// The pointer is into the string's own buffer, so it must not be used after the string grows or is
// replaced.
Bytes bytes(const std::string& s) { return reinterpret_cast<Bytes>(s.data()); }
// The cast comes before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t le64(Bytes p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

void put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void put32(std::string* out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string* out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & kMax32));
  put32(out, static_cast<uint32_t>(v >> 32));
}
// Overwrites four bytes in place, so the string keeps its length and later offsets in it stay
// right. The four bytes must already be there.
void set32(std::string* s, size_t at, uint32_t v) {
  std::string b;
  put32(&b, v);
  s->replace(at, 4, b);
}
void set64(std::string* s, size_t at, uint64_t v) {
  std::string b;
  put64(&b, v);
  s->replace(at, 8, b);
}


// --- extra fields ---

// Finds the extra field id in the extra area: its data in *field, or empty
// with *found false. A field running past the area, or the id twice, is damage;
// up to three trailing bytes (alignment padding) are allowed.
ArchiveStatus find_extra(std::string_view extra, uint16_t id, std::string_view* field, bool* found,
                         std::string* reason) {
  *found = false;
  size_t at = 0;
  while (extra.size() - at >= 4) {
    auto p = reinterpret_cast<Bytes>(extra.data() + at);
    size_t size = le16(p + 2);
    if (size > extra.size() - at - 4) return fail(reason, kArchiveDamaged, "an extra field runs past its area");
    if (le16(p) == id) {
      if (*found) return fail(reason, kArchiveDamaged, "an extra field appears twice");
      *field = extra.substr(at + 4, size);
      *found = true;
    }
    at += 4 + size;
  }
  return kArchiveOk;
}

// The 64-bit values of a ZIP64 extra for the fields that hold the saturated
// marker, in the order usize, csize, offset, disk.
struct Zip64Fields {
  // The caller loads the values of the fixed header first; apply_zip64 then replaces the ones that
  // hold a marker and leaves the others.
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
  uint64_t offset = 0;
  uint32_t disk = 0;
  // Set once a ZIP64 extra has supplied the values, which is how the archive gets marked as ZIP64.
  bool used = false;
};

ArchiveStatus apply_zip64(std::string_view extra, bool with_offset, Zip64Fields* f, std::string* reason) {
  bool need_u = f->uncompressed == kMax32, need_c = f->compressed == kMax32;
  bool need_o = with_offset && f->offset == kMax32, need_d = with_offset && f->disk == kMax16;
  if (!need_u && !need_c && !need_o && !need_d) return kArchiveOk;
  std::string_view field;
  bool found = false;
  ArchiveStatus status = find_extra(extra, kZip64Extra, &field, &found, reason);
  if (status != kArchiveOk) return status;
  if (!found) return fail(reason, kArchiveDamaged, "a 32-bit field is saturated but there is no ZIP64 extra");
  // A local header's ZIP64 extra holds both sizes even when one fits.
  if (!with_offset && field.size() >= 16) need_u = need_c = true;
  size_t need = (need_u ? 8 : 0) + (need_c ? 8 : 0) + (need_o ? 8 : 0) + (need_d ? 4 : 0);
  if (field.size() < need) return fail(reason, kArchiveDamaged, "a ZIP64 extra field is too short");
  auto p = reinterpret_cast<Bytes>(field.data());
  if (need_u) f->uncompressed = le64(p), p += 8;
  if (need_c) f->compressed = le64(p), p += 8;
  if (need_o) f->offset = le64(p), p += 8;
  if (need_d) f->disk = le32(p);
  f->used = true;
  return kArchiveOk;
}

// --- end records ---

struct EndInfo {
  uint64_t end_pos = 0;       // where the end record lies
  bool classic_spanned = false;  // the end record's disk fields say spanned (a ZIP64 end record overrules them)
  uint64_t records_pos = 0;   // where the directory should end: ZIP64 end record or end record
  uint64_t entries = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;  // as stored (before a stub's shift)
  uint64_t shift = 0;             // bytes prepended after the offsets were written
  uint64_t directory_start = 0;   // where the directory really lies
};

// The offset in bytes, from from on, of the first ZIP record signature
// ("PK" and one of the central, local, end, ZIP64 end, locator or descriptor
// codes), npos when none.
size_t find_signature(std::string_view bytes, size_t from = 0) {
  for (size_t at = bytes.find("PK", from); at != std::string_view::npos; at = bytes.find("PK", at + 1)) {
    if (bytes.size() - at < 4) break;
    const uint32_t sig = le32(reinterpret_cast<Bytes>(bytes.data() + at));
    if (sig == kCentralSig || sig == kLocalSig || sig == kEndSig || sig == kZip64EndSig || sig == kLocatorSig ||
        sig == kDescriptorSig)
      return at;
  }
  return std::string_view::npos;
}

// Bytes after the end record's comment: transfer padding or a few stray
// bytes (unzip, 7-Zip and Python read past them), unless they are more than
// kMaxTrailing or hold a ZIP record, which some reader could take for the
// archive's end or a member.
ArchiveStatus check_trailing(std::string_view rest, std::string* reason) {
  if (rest.size() > kMaxTrailing)
    return fail(reason, kArchiveDamaged, "the end record's comment ends " + num(rest.size()) +
                                             " bytes before the end of the file, more than the " +
                                             num(kMaxTrailing) + " stray bytes read past");
  const size_t at = find_signature(rest);
  if (at == std::string_view::npos) return kArchiveOk;
  return fail(reason, kArchiveUnsafe, "ambiguous: the " + num(rest.size()) +
                                          " bytes after the end record hold a ZIP record signature at " + num(at) +
                                          " bytes in, which readers may take for the archive's end or a member");
}

// A comment holding a ZIP record (an end record, a header, a whole ZIP) is
// read as the archive's end or its members by some readers and as text by
// others: a fake empty end record ending the comment hides every member
// from one reader while 7-Zip reads them.
ArchiveStatus check_comment(std::string_view comment, std::string* reason) {
  const size_t at = find_signature(comment);
  if (at == std::string_view::npos) return kArchiveOk;
  return fail(reason, kArchiveUnsafe, "ambiguous: the archive comment holds a ZIP record signature at " + num(at) +
                                          " bytes in, and readers differ on where the archive ends");
}

// The last end record signature in the file's tail (as unzip and Python take
// the last one), whose comment must end within the file; what follows the
// comment is the archive's trailing bytes.
ArchiveStatus find_end_record(ArchiveFile fd, uint64_t size, Archive* archive, EndInfo* end, std::string* reason) {
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kMaxComment + kEndSize));
  std::string tail;
  ArchiveStatus status = read_string(fd, size - tail_len, tail_len, &tail, reason);
  if (status != kArchiveOk) return status;
  Bytes p = bytes(tail);
  for (size_t i = tail_len >= kEndSize ? tail_len - kEndSize + 1 : 0; i-- > 0;) {
    if (le32(p + i) != kEndSig) continue;
    size_t comment_len = le16(p + i + 20);
    if (i + kEndSize + comment_len > tail_len)
      return fail(reason, kArchiveDamaged, "the end record's comment runs past the end of the file");
    const std::string_view rest = std::string_view(tail).substr(i + kEndSize + comment_len);
    ArchiveStatus checked = check_trailing(rest, reason);
    if (checked != kArchiveOk) return checked;
    end->end_pos = size - tail_len + i;
    uint16_t disk = le16(p + i + 4), directory_disk = le16(p + i + 6);
    uint16_t disk_entries = le16(p + i + 8);
    end->entries = le16(p + i + 10);
    end->directory_size = le32(p + i + 12);
    end->directory_offset = le32(p + i + 16);
    end->classic_spanned = disk != 0 || directory_disk != 0 || disk_entries != end->entries;
    archive->comment = tail.substr(i + kEndSize, comment_len);
    archive->comment_offset = end->end_pos + kEndSize;
    archive->trailing_length = rest.size();
    end->records_pos = end->end_pos;
    return kArchiveOk;
  }
  uint32_t head = 0;
  if (size >= 4) {
    unsigned char b[4];
    status = read_at(fd, 0, 4, b, reason);
    if (status != kArchiveOk) return status;
    head = le32(b);
  }
  if (head == kLocalSig)
    return fail(reason, kArchiveDamaged, "no end of central directory record: truncated");
  return fail(reason, kArchiveNotFormat, "not a ZIP archive: no end of central directory record");
}

// The end record's disk fields when no ZIP64 end record replaces them: a
// disk other than 0 is a spanned archive.
ArchiveStatus classic_disks(const EndInfo& end, std::string* reason) {
  if (end.classic_spanned) return fail(reason, kArchiveUnsupported, "a spanned (multi-disk) archive");
  return kArchiveOk;
}

// Reads the ZIP64 locator and end record when the locator is there, taking
// their counts, offsets and disk numbers (an end record whose fields are all
// 0xFFFF says "see the ZIP64 end record": disk 0 of 1 there is one volume);
// a ZIP64 end record moved by a stub sets the shift.
ArchiveStatus read_zip64_end(ArchiveFile fd, Archive* archive, EndInfo* end, std::string* reason) {
  if (end->end_pos < kLocatorSize + kZip64EndSize) return classic_disks(*end, reason);
  uint64_t locator_pos = end->end_pos - kLocatorSize;
  unsigned char loc[kLocatorSize];
  ArchiveStatus status = read_at(fd, locator_pos, kLocatorSize, loc, reason);
  if (status != kArchiveOk) return status;
  if (le32(loc) != kLocatorSig) return classic_disks(*end, reason);
  if (le32(loc + 4) != 0 || le32(loc + 16) > 1)
    return fail(reason, kArchiveUnsupported, "a spanned (multi-disk) ZIP64 archive");
  uint64_t stored = le64(loc + 8);
  // The ZIP64 end record ends at the locator; without extensible data it is 56 bytes.
  uint64_t pos = locator_pos - kZip64EndSize;
  unsigned char rec[kZip64EndSize];
  if (stored <= locator_pos - kZip64EndSize) {
    status = read_at(fd, stored, kZip64EndSize, rec, reason);
    if (status != kArchiveOk) return status;
    if (le32(rec) == kZip64EndSig && le64(rec + 4) <= locator_pos - stored - 12 &&
        stored + 12 + le64(rec + 4) == locator_pos)
      pos = stored;
  }
  if (pos != stored) {
    status = read_at(fd, pos, kZip64EndSize, rec, reason);
    if (status != kArchiveOk) return status;
    if (le32(rec) != kZip64EndSig || le64(rec + 4) != kZip64EndSize - 12 || stored > pos)
      return fail(reason, kArchiveDamaged, "the ZIP64 locator does not point at a ZIP64 end record");
  }
  end->shift = pos - stored;
  if (le32(rec + 16) != 0 || le32(rec + 20) != 0 || le64(rec + 24) != le64(rec + 32))
    return fail(reason, kArchiveUnsupported, "a spanned (multi-disk) ZIP64 archive");
  end->entries = le64(rec + 32);
  end->directory_size = le64(rec + 40);
  end->directory_offset = le64(rec + 48);
  end->records_pos = pos;
  archive->zip64 = true;
  return kArchiveOk;
}

// Places the directory right before the end records; a constant shift of all
// offsets (a stub prepended after the archive was written) is taken from there.
ArchiveStatus locate_directory(const ArchiveLimits& limits, EndInfo* end, std::string* reason) {
  if (end->entries > limits.max_members)
    return fail(reason, kArchiveUnsafe, num(end->entries) + " members, more than the limit of " +
                                            num(limits.max_members));
  if (end->directory_size > limits.max_directory_bytes)
    return fail(reason, kArchiveUnsafe, "a central directory of " + num(end->directory_size) +
                                            " bytes, more than the limit of " +
                                            num(limits.max_directory_bytes));
  if (end->directory_size > end->records_pos || end->entries > end->directory_size / kCentralSize)
    return fail(reason, kArchiveDamaged, "the central directory's size does not fit its entries or the file");
  uint64_t start = end->records_pos - end->directory_size;
  if (start < end->directory_offset)
    return fail(reason, kArchiveDamaged, "the central directory offset points past where it lies");
  uint64_t shift = start - end->directory_offset;
  if (end->records_pos != end->end_pos && shift != end->shift)
    return fail(reason, kArchiveDamaged, "the ZIP64 end record and the central directory disagree on the offsets");
  end->shift = shift;
  end->directory_start = start;
  return kArchiveOk;
}

// --- central directory ---

bool is_symlink_mode(uint32_t external) { return ((external >> 16) & 0170000) == 0120000; }

// True when an Info-ZIP Unicode Path field is version 1 and holds the CRC-32
// of the header's name: a field whose CRC does not match was written for
// another name, and unzip ignores it.
bool unicode_path_holds(std::string_view field, const std::string& name) {
  return field.size() >= 5 && field[0] == 1 &&
         le32(reinterpret_cast<Bytes>(field.data() + 1)) == archive_io::crc32_of(name.data(), name.size());
}

// Why the member's data, as its header tells, cannot be decoded here: WinZip
// AES, or shrink or implode too large to decode in memory; "" when it can.
std::string undecodable_why(const ArchiveMember& m) {
  if (m.method == kMethodAes) return "WinZip AES";
  if ((m.method == 1 || m.method == 6) && m.uncompressed_size > kZipLegacyBound)
    return "method " + num(m.method) + " over " + num(kZipLegacyBound) + " bytes, more than is decoded in memory";
  return "";
}

// Parses the central entry at p (avail bytes left in the directory).
ArchiveStatus parse_central_entry(Bytes p, size_t avail, uint64_t at, uint64_t shift, ArchiveMember* m,
                                  Archive* archive, std::string* reason) {
  if (avail < kCentralSize || le32(p) != kCentralSig)
    return fail(reason, kArchiveDamaged, "a central directory entry is missing or cut short");
  size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
  size_t length = kCentralSize + name_len + extra_len + comment_len;
  if (length > avail) return fail(reason, kArchiveDamaged, "a central directory entry runs past the directory");
  m->creator_os = p[5];
  m->flags = le16(p + 8);
  m->method = le16(p + 10);
  m->dos_time = le16(p + 12);
  m->dos_date = le16(p + 14);
  m->crc32 = le32(p + 16);
  m->external_attributes = le32(p + 38);
  m->name.assign(reinterpret_cast<const char*>(p + kCentralSize), name_len);
  std::string_view extra(reinterpret_cast<const char*>(p + kCentralSize + name_len), extra_len);
  Zip64Fields f;
  f.compressed = le32(p + 20);
  f.uncompressed = le32(p + 24);
  f.disk = le16(p + 34);
  f.offset = le32(p + 42);
  ArchiveStatus status = apply_zip64(extra, true, &f, reason);
  if (status != kArchiveOk) return status;
  if (f.disk != 0) return fail(reason, kArchiveUnsupported, "a spanned (multi-disk) archive");
  archive->zip64 = archive->zip64 || f.used;
  m->compressed_size = f.compressed;
  m->uncompressed_size = f.uncompressed;
  if (f.offset > UINT64_MAX - shift) return fail(reason, kArchiveDamaged, "a local header offset overflows");
  m->local_offset = f.offset + shift;
  std::string_view unicode;
  bool found = false;
  status = find_extra(extra, kUnicodePathExtra, &unicode, &found, reason);
  if (status != kArchiveOk) return status;
  if (found && unicode_path_holds(unicode, m->name)) m->unicode_name.assign(unicode.substr(5));
  m->utf8 = (m->flags & kFlagUtf8) != 0;
  m->encrypted = (m->flags & kFlagEncrypted) != 0 || m->method == kMethodAes;
  m->undecodable = undecodable_why(*m);
  m->is_symlink = is_symlink_mode(m->external_attributes);
  // A member flagged as a directory that carries data is extracted as a
  // file by unzip and Python: it is judged as one.
  const bool empty = m->compressed_size == 0 && m->uncompressed_size == 0;
  m->is_directory = empty && ((!m->name.empty() && (m->name.back() == '/' || m->name.back() == '\\')) ||
                              (m->external_attributes & 0x10) != 0 ||
                              ((m->external_attributes >> 16) & 0170000) == 0040000);
  size_t slash = m->name.find_last_of("/\\");
  m->base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  m->directory_offset = at;
  m->directory_length = static_cast<uint32_t>(length);
  return kArchiveOk;
}

ArchiveStatus parse_directory(ArchiveFile fd, const EndInfo& end, Archive* archive, std::string* reason) {
  std::string directory;
  ArchiveStatus status = read_string(fd, end.directory_start, static_cast<size_t>(end.directory_size), &directory,
                                     reason);
  if (status != kArchiveOk) return status;
  archive->members.resize(static_cast<size_t>(end.entries));
  size_t at = 0;
  for (ArchiveMember& m : archive->members) {
    status = parse_central_entry(bytes(directory) + at, directory.size() - at, end.directory_start + at,
                                 end.shift, &m, archive, reason);
    if (status != kArchiveOk) return status;
    at += m.directory_length;
  }
  if (at != directory.size())
    return fail(reason, kArchiveDamaged, "the central directory holds more than its entry count says");
  return kArchiveOk;
}

// --- names ---

uint64_t fnv1a(std::string_view s) {
  // 64-bit FNV-1a, with the product wrapping as unsigned arithmetic does. The loop variable is
  // unsigned so that bytes from 0x80 up are not sign-extended.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Refuses unsafe names and symbolic links, then two members whose paths
// (header name or Unicode Path name) resolve the same. Held as hashes, so
// the check costs 16 bytes a name; equal hashes are compared in full.
ArchiveStatus check_names(const Archive& archive, std::string* reason) {
  std::vector<std::pair<uint64_t, uint32_t>> seen;  // hash, member index * 2 + which name
  seen.reserve(archive.members.size());
  for (uint32_t i = 0; i < archive.members.size(); ++i) {
    const ArchiveMember& m = archive.members[i];
    if (m.is_symlink) return fail(reason, kArchiveUnsafe, "member " + quoted(m.name) + " is a symbolic link");
    ArchiveStatus status = check_member_name(m.name, reason);
    if (status == kArchiveOk && !m.unicode_name.empty()) status = check_member_name(m.unicode_name, reason);
    if (status != kArchiveOk) return status;
    std::string path = normal_path(m.name);
    seen.emplace_back(fnv1a(path), i * 2);
    if (!m.unicode_name.empty()) {
      std::string other = normal_path(m.unicode_name);
      if (other != path) seen.emplace_back(fnv1a(other), i * 2 + 1);
    }
  }
  std::sort(seen.begin(), seen.end());
  auto name_of = [&](uint32_t tag) -> const std::string& {
    const ArchiveMember& m = archive.members[tag / 2];
    return tag % 2 != 0 ? m.unicode_name : m.name;
  };
  // Each run of equal hashes is compared in full: sorted, so equal paths meet.
  for (size_t i = 0, j = 0; i < seen.size(); i = j) {
    for (j = i + 1; j < seen.size() && seen[j].first == seen[i].first;) ++j;
    if (j - i == 1) continue;
    std::vector<std::pair<std::string, uint32_t>> run;
    for (size_t k = i; k < j; ++k) run.emplace_back(normal_path(name_of(seen[k].second)), seen[k].second);
    std::sort(run.begin(), run.end());
    for (size_t k = 1; k < run.size(); ++k)
      if (run[k].first == run[k - 1].first)
        return fail(reason, kArchiveUnsafe, "duplicate member path: " + quoted(name_of(run[k - 1].second)) +
                                                " and " + quoted(name_of(run[k].second)));
  }
  return kArchiveOk;
}

// --- local headers ---

// Finds the data descriptor after the member's data: with or without its
// signature, 32- or 64-bit sizes, the one that repeats the directory's values.
ArchiveStatus find_descriptor(ArchiveFile fd, uint64_t size, ArchiveMember* m, bool* zip64, std::string* reason) {
  uint64_t at = m->data_end;
  unsigned char d[24] = {};
  size_t have = static_cast<size_t>(std::min<uint64_t>(24, size - at));
  ArchiveStatus status = read_at(fd, at, have, d, reason);
  if (status != kArchiveOk) return status;
  bool sig = have >= 4 && le32(d) == kDescriptorSig;
  struct Shape { bool sig; bool wide; size_t length; };
  const Shape shapes[] = {{true, false, 16}, {true, true, 24}, {false, false, 12}, {false, true, 20}};
  for (const Shape& s : shapes) {
    // Shapes without the signature are tried too: a CRC may equal its value.
    if (s.length > have || (s.sig && !sig)) continue;
    Bytes p = d + (s.sig ? 4 : 0);
    uint64_t c = s.wide ? le64(p + 4) : le32(p + 4);
    uint64_t u = s.wide ? le64(p + 12) : le32(p + 8);
    if (le32(p) == m->crc32 && c == m->compressed_size && u == m->uncompressed_size) {
      m->data_end = at + s.length;
      *zip64 = *zip64 || s.wide;
      return kArchiveOk;
    }
  }
  return fail(reason, kArchiveDamaged, "member " + quoted(m->name) +
                                           ": no data descriptor that agrees with the central directory");
}

// Checks the local header against the central entry and sets the member's
// data range, its data descriptor included.
ArchiveStatus check_local_header(ArchiveFile fd, uint64_t size, ArchiveMember* m, std::string* scratch, bool* zip64,
                                 std::string* reason) {
  std::string what = "member " + quoted(m->name) + ": ";
  if (m->local_offset > size || size - m->local_offset < kLocalSize)
    return fail(reason, kArchiveDamaged, what + "local header past the end of the file");
  // One read for the header, its name and an extra field of the usual
  // length; a longer one is read after it.
  const size_t guess = static_cast<size_t>(
      std::min<uint64_t>(kLocalSize + m->name.size() + kLocalExtraGuess, size - m->local_offset));
  ArchiveStatus status = read_string(fd, m->local_offset, guess, scratch, reason);
  if (status != kArchiveOk) return status;
  const Bytes h = bytes(*scratch);
  if (le32(h) != kLocalSig) return fail(reason, kArchiveDamaged, what + "no local header at its offset");
  size_t name_len = le16(h + 26), extra_len = le16(h + 28);
  uint64_t header_end = m->local_offset + kLocalSize + name_len + extra_len;
  if (header_end > size) return fail(reason, kArchiveDamaged, what + "local header cut short");
  const size_t header_bytes = kLocalSize + name_len + extra_len;
  if (header_bytes > scratch->size()) {
    std::string rest;
    status = read_string(fd, m->local_offset + scratch->size(), header_bytes - scratch->size(), &rest, reason);
    if (status != kArchiveOk) return status;
    scratch->append(rest);
  }
  // The fixed fields apart, and scratch left with the name and extra field.
  scratch->resize(header_bytes);
  unsigned char fields[kLocalSize];
  std::memcpy(fields, scratch->data(), kLocalSize);
  scratch->erase(0, kLocalSize);
  uint16_t flags = le16(fields + 6);
  if (std::string_view(*scratch).substr(0, name_len) != m->name)
    return fail(reason, kArchiveDamaged, what + "local header has another name");
  if (le16(fields + 8) != m->method) return fail(reason, kArchiveDamaged, what + "local header has another method");
  if ((flags & kFlagEncrypted) != (m->flags & kFlagEncrypted))
    return fail(reason, kArchiveDamaged, what + "local and central headers disagree on encryption");
  if ((flags & kFlagDescriptor) == 0) {
    Zip64Fields f;
    f.compressed = le32(fields + 18);
    f.uncompressed = le32(fields + 22);
    status = apply_zip64(std::string_view(*scratch).substr(name_len), false, &f, reason);
    if (status != kArchiveOk) return status;
    *zip64 = *zip64 || f.used;
    if (le32(fields + 14) != m->crc32 || f.compressed != m->compressed_size || f.uncompressed != m->uncompressed_size)
      return fail(reason, kArchiveDamaged, what + "local and central headers disagree on CRC or sizes");
  }
  m->data_start = header_end;
  if (m->compressed_size > size - header_end)
    return fail(reason, kArchiveDamaged, what + "data runs past the end of the file: truncated");
  m->data_end = header_end + m->compressed_size;
  if ((flags & kFlagDescriptor) != 0) return find_descriptor(fd, size, m, zip64, reason);
  return kArchiveOk;
}

// --- every byte accounted for ---

// How much of the file a scan for signatures reads at once.
constexpr size_t kScanPiece = 1u << 20;

// *found gets the first offset in the file's bytes [from, to) of a ZIP
// record signature for which hit(signature, offset, &yes, reason) sets yes;
// to when none. Read a piece at a time, each overlapping the last by 3
// bytes, so that a signature across two pieces is found.
template <typename Hit>
ArchiveStatus scan_for(ArchiveFile fd, uint64_t from, uint64_t to, Hit hit, uint64_t* found, std::string* reason) {
  *found = to;
  std::string piece;
  for (uint64_t at = from; to - at >= 4;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kScanPiece, to - at));
    ArchiveStatus status = read_string(fd, at, n, &piece, reason);
    if (status != kArchiveOk) return status;
    for (size_t i = find_signature(piece); i != std::string_view::npos; i = find_signature(piece, i + 1)) {
      bool yes = false;
      status = hit(le32(bytes(piece) + i), at + i, &yes, reason);
      if (status != kArchiveOk) return status;
      if (yes) return (*found = at + i), kArchiveOk;
    }
    if (n == to - at) break;
    at += n - 3;
  }
  return kArchiveOk;
}

// True for a local header at the offset that a reader would take for one:
// a version and method that archivers write, and a name of printable bytes
// that ends before limit.
ArchiveStatus local_header_like(ArchiveFile fd, uint64_t at, uint64_t limit, bool* yes, std::string* reason) {
  *yes = false;
  if (limit - at < kLocalSize + 1) return kArchiveOk;
  std::string h;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit - at, kLocalSize + 256));
  ArchiveStatus status = read_string(fd, at, n, &h, reason);
  if (status != kArchiveOk) return status;
  const Bytes p = bytes(h);
  const size_t name_len = le16(p + 26);
  const uint16_t method = le16(p + 8);
  if (p[4] > 63 || !(method <= 19 || (method >= 93 && method <= 99)) || name_len == 0 ||
      name_len > h.size() - kLocalSize)
    return kArchiveOk;
  const std::string_view name = std::string_view(h).substr(kLocalSize, name_len);
  *yes = std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return kArchiveOk;
}

// True for an end record at the offset whose directory lies where it says,
// right before it: a whole ZIP ends there.
ArchiveStatus end_record_checks(ArchiveFile fd, uint64_t at, uint64_t limit, bool* yes, std::string* reason) {
  *yes = false;
  unsigned char e[kEndSize];
  if (limit - at < kEndSize) return kArchiveOk;
  ArchiveStatus status = read_at(fd, at, kEndSize, e, reason);
  if (status != kArchiveOk) return status;
  const uint64_t size = le32(e + 12);
  if (le16(e + 10) == 0 || size > at) return kArchiveOk;
  unsigned char sig[4];
  const bool zip64 = le16(e + 10) == kMax16 || size == kMax32;
  const uint64_t look = zip64 ? (at >= kLocatorSize ? at - kLocatorSize : at) : at - size;
  status = read_at(fd, look, 4, sig, reason);
  if (status == kArchiveOk) *yes = le32(sig) == (zip64 ? kLocatorSig : kCentralSig);
  return status;
}

// Refuses a stub that holds ZIP records the directory does not list: one
// that starts with a ZIP record (a reader going by local headers starts
// there), a local header a reader would take for a member, or another ZIP's
// end record whose directory checks out (a ZIP before the ZIP, as `cat
// ad.zip game.zip` makes: readers differ on which they read).
ArchiveStatus check_stub(ArchiveFile fd, uint64_t stub, std::string* reason) {
  uint64_t unlisted = stub;  // the first record of a member that the directory does not list
  auto hit = [&](uint32_t sig, uint64_t at, bool* yes, std::string* why) {
    *yes = false;
    bool member_like = at == 0;
    ArchiveStatus status = kArchiveOk;
    if (sig == kEndSig) status = end_record_checks(fd, at, stub, yes, why);
    else if (sig == kLocalSig && !member_like) status = local_header_like(fd, at, stub, &member_like, why);
    if (member_like) unlisted = std::min(unlisted, at);
    return status;
  };
  // The whole stub is looked through for another ZIP's end record, the
  // clearer reason, before an unlisted record is named.
  uint64_t ended = stub;
  const ArchiveStatus status = scan_for(fd, 0, stub, hit, &ended, reason);
  if (status != kArchiveOk) return status;
  const std::string what = "ambiguous: the " + num(stub) + " bytes before the first member hold ";
  if (ended != stub)
    return fail(reason, kArchiveUnsafe, what + "another ZIP archive (its end record at " + num(ended) +
                                            "), and readers differ on which of the two they read");
  if (unlisted != stub)
    return fail(reason, kArchiveUnsafe, what + "a ZIP record at " + num(unlisted) +
                                            " that the central directory does not list, which a reader going by "
                                            "local headers takes for a member");
  return kArchiveOk;
}

// Refuses a local header in the bytes between two members, or between the
// last one and the directory: the directory does not list it, and a reader
// going by local headers (bsdtar from a pipe) takes it for a member.
ArchiveStatus check_gap(ArchiveFile fd, uint64_t from, uint64_t to, std::string* reason) {
  auto hit = [](uint32_t sig, uint64_t, bool* yes, std::string*) { return (*yes = sig == kLocalSig), kArchiveOk; };
  uint64_t found = to;
  const ArchiveStatus status = scan_for(fd, from, to, hit, &found, reason);
  if (status != kArchiveOk || found == to) return status;
  return fail(reason, kArchiveUnsafe, "the bytes between members hold a local header at " + num(found) +
                                          " that the central directory does not list, which a reader going by "
                                          "local headers takes for a member");
}

// Refuses members whose bytes overlap each other or the central directory,
// and bytes between them that hold a local header.
ArchiveStatus check_layout(ArchiveFile fd, const Archive& archive, uint64_t directory_start, std::string* reason) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(archive.members.size() + 1);
  for (const ArchiveMember& m : archive.members) ranges.emplace_back(m.local_offset, m.data_end);
  ranges.emplace_back(directory_start, archive.file_size);
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second)
      return fail(reason, kArchiveDamaged, "members overlap each other or the central directory");
    if (ranges[i].first == ranges[i - 1].second) continue;
    const ArchiveStatus status = check_gap(fd, ranges[i - 1].second, ranges[i].first, reason);
    if (status != kArchiveOk) return status;
  }
  return kArchiveOk;
}

ArchiveStatus refuse_split_marker(ArchiveFile fd, uint64_t size, std::string* reason) {
  if (size < 4) return kArchiveOk;
  unsigned char b[4];
  ArchiveStatus status = read_at(fd, 0, 4, b, reason);
  if (status != kArchiveOk) return status;
  if (le32(b) == kDescriptorSig || le32(b) == kSplitMarker)
    return fail(reason, kArchiveUnsupported, "a spanned (multi-disk) archive");
  return kArchiveOk;
}

// --- probe ---

// Where the local header of the directory's first entry lies, when the end
// records place the directory and that entry points at a local header
// before it: the archive's start, after a self-extractor's stub.
ArchiveStatus first_local_header(ArchiveFile fd, Archive* archive, EndInfo* end, uint64_t* at) {
  ArchiveStatus status = read_zip64_end(fd, archive, end, nullptr);
  if (status == kArchiveOk) status = locate_directory(ArchiveLimits{}, end, nullptr);
  if (status != kArchiveOk) return status;
  if (end->entries == 0) return kArchiveNotFormat;  // no member to place the start by
  unsigned char fixed[kCentralSize];
  status = read_at(fd, end->directory_start, kCentralSize, fixed, nullptr);
  if (status != kArchiveOk) return status;
  const size_t length = static_cast<size_t>(
      std::min<uint64_t>(end->directory_size, kCentralSize + le16(fixed + 28) + le16(fixed + 30) + le16(fixed + 32)));
  std::string entry;
  status = read_string(fd, end->directory_start, length, &entry, nullptr);
  ArchiveMember m;
  if (status == kArchiveOk)
    status = parse_central_entry(bytes(entry), entry.size(), end->directory_start, end->shift, &m, archive, nullptr);
  if (status != kArchiveOk) return status;
  if (end->directory_start < 4 || m.local_offset > end->directory_start - 4) return kArchiveDamaged;
  unsigned char sig[4];
  status = read_at(fd, m.local_offset, 4, sig, nullptr);
  if (status != kArchiveOk) return status;
  if (le32(sig) != kLocalSig) return kArchiveDamaged;
  *at = m.local_offset;
  return kArchiveOk;
}

// The bid of a ZIP without magic at its start: from its end record, and
// from its first local header when the directory points at one.
ProbeBid bid_from_end(ArchiveFile fd, uint64_t size) {
  Archive archive;
  EndInfo end;
  const ArchiveStatus found = find_end_record(fd, size, &archive, &end, nullptr);
  if (found == kArchiveNotFormat || found == kArchiveIoError) return no_bid(found);
  uint64_t first = 0;
  const ArchiveStatus pointed = found == kArchiveOk ? first_local_header(fd, &archive, &end, &first) : found;
  if (pointed == kArchiveIoError) return no_bid(pointed);
  if (pointed != kArchiveOk) return ProbeBid{kProbeTail, found == kArchiveOk ? end.end_pos : size, kProbeMagic};
  return ProbeBid{kProbeAfterStub, first, kProbeChecked};
}

// --- writer ---

// Appends to *out, in order, the end records for the new directory.
void end_records(uint64_t entries, uint64_t offset, uint64_t size, const std::string& comment,
                 bool force_zip64, std::string* out) {
  // One value that reaches its marker is enough for the ZIP64 records, so 65535 entries need them
  // and 65534 do not.
  bool zip64 = force_zip64 || entries >= kMax16 || offset >= kMax32 || size >= kMax32;
  if (zip64) {
    // The ZIP64 end record comes straight after the directory, so its offset, which the locator
    // needs, is the directory's end.
    uint64_t record = offset + size;
    put32(out, kZip64EndSig);
    // The size field leaves out the signature and itself, 12 bytes, so it says 44.
    put64(out, kZip64EndSize - 12);
    put16(out, 45);  // made by: version 4.5
    put16(out, 45);  // needed to extract: version 4.5
    put32(out, 0);
    put32(out, 0);
    put64(out, entries);
    put64(out, entries);
    put64(out, size);
    put64(out, offset);
    put32(out, kLocatorSig);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  // For 70000 entries the plain record says 65535 and the ZIP64 record the real count; size and
  // offset are capped in the same way.
  uint16_t count = entries >= kMax16 ? kMax16 : static_cast<uint16_t>(entries);
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, size >= kMax32 ? kMax32 : static_cast<uint32_t>(size));
  put32(out, offset >= kMax32 ? kMax32 : static_cast<uint32_t>(offset));
  // The length has 16 bits, so the comment must not be longer than 65535 bytes.
  put16(out, static_cast<uint16_t>(comment.size()));
  out->append(comment);
}

// The entry's extra area with its ZIP64 field replaced by one that holds the
// saturated fields and the new offset.
ArchiveStatus add_zip64_offset(std::string* entry, uint64_t offset, std::string* reason) {
  Bytes p = bytes(*entry);
  size_t name_len = le16(p + 28), extra_len = le16(p + 30);
  std::string_view extra(entry->data() + kCentralSize + name_len, extra_len);
  std::string_view ignored;
  bool found = false;
  ArchiveStatus checked = find_extra(extra, kZip64Extra, &ignored, &found, reason);
  if (checked != kArchiveOk) return checked;
  Zip64Fields f;
  f.compressed = le32(p + 20);
  f.uncompressed = le32(p + 24);
  f.disk = le16(p + 34);
  ArchiveStatus status = apply_zip64(extra, true, &f, reason);
  if (status != kArchiveOk) return status;
  std::string field;
  if (le32(p + 24) == kMax32) put64(&field, f.uncompressed);
  if (le32(p + 20) == kMax32) put64(&field, f.compressed);
  put64(&field, offset);
  if (le16(p + 34) == kMax16) put32(&field, f.disk);
  std::string rebuilt;
  put16(&rebuilt, kZip64Extra);
  put16(&rebuilt, static_cast<uint16_t>(field.size()));
  rebuilt += field;
  for (size_t at = 0; extra.size() - at >= 4;) {  // keep every other field as it is
    size_t size = le16(reinterpret_cast<Bytes>(extra.data() + at + 2));
    if (le16(reinterpret_cast<Bytes>(extra.data() + at)) != kZip64Extra) rebuilt.append(extra.substr(at, 4 + size));
    at += 4 + size;
  }
  if (rebuilt.size() > kMax16) return fail(reason, kArchiveUnsupported, "no room for a ZIP64 extra field");
  entry->replace(kCentralSize + name_len, extra_len, rebuilt);
  std::string len;
  put16(&len, static_cast<uint16_t>(rebuilt.size()));
  entry->replace(30, 2, len);
  if (le16(bytes(*entry) + 6) < 45) entry->replace(6, 2, "\x2d\x00", 2);
  set32(entry, 42, kMax32);
  return kArchiveOk;
}

}  // namespace

ProbeBid zip_probe(const ProbeInput& file, ProbeReach reach) {
  if (file.size < 4) return ProbeBid{};
  if (reach == kProbeFromEnd) return bid_from_end(file.fd, file.size);
  uint32_t magic = le32(reinterpret_cast<Bytes>(file.head.data()));
  if (magic == kLocalSig || magic == kEndSig || magic == kDescriptorSig || magic == kSplitMarker)
    return ProbeBid{kProbeAtStart, 0, kProbeMagic};
  return reach == kProbeWhole ? bid_from_end(file.fd, file.size) : ProbeBid{};
}

ArchiveStatus zip_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  *archive = Archive{};
  ArchiveStatus status = file_size(fd, &archive->file_size, reason);
  if (status == kArchiveOk) status = refuse_split_marker(fd, archive->file_size, reason);
  EndInfo end;
  if (status == kArchiveOk) status = find_end_record(fd, archive->file_size, archive, &end, reason);
  if (status == kArchiveOk) status = check_comment(archive->comment, reason);
  if (status == kArchiveOk) status = read_zip64_end(fd, archive, &end, reason);
  if (status == kArchiveOk) status = locate_directory(limits, &end, reason);
  if (status == kArchiveOk) status = parse_directory(fd, end, archive, reason);
  if (status == kArchiveOk) status = check_names(*archive, reason);
  std::string scratch;
  for (size_t i = 0; status == kArchiveOk && i < archive->members.size(); ++i)
    status = check_local_header(fd, archive->file_size, &archive->members[i], &scratch, &archive->zip64,
                                reason);
  if (status == kArchiveOk) status = check_layout(fd, *archive, end.directory_start, reason);
  archive->stub_length = end.directory_start;
  for (const ArchiveMember& m : archive->members) archive->stub_length = std::min(archive->stub_length, m.local_offset);
  if (status == kArchiveOk && archive->stub_length > 0) status = check_stub(fd, archive->stub_length, reason);
  if (status != kArchiveOk) {
    *archive = Archive{};
    return status;
  }
  return kArchiveOk;
}

namespace {

// Shrink and implode come whole into memory before they are decoded; the
// packed form of data within the bound is never much larger than it.
constexpr uint64_t kLegacySlack = 4096;
// The most bytes a streaming decode reads or hands over at once.
constexpr size_t kDecodeChunk = 256u << 10;

bool decodable(uint16_t method) { return method == 0 || method == 8 || method == 1 || method == 6; }
bool legacy(uint16_t method) { return method == 1 || method == 6; }

}  // namespace

bool zip_can_decode(const ArchiveMember& m, std::string* why) {
  if (decodable(m.method)) return true;
  *why = "method " + num(m.method);
  return false;
}

namespace {

// The PKZIP 1.x methods: the packed bytes read whole, then decoded.
ArchiveStatus decode_legacy(ArchiveFile fd, const ArchiveMember& m, size_t size, std::string* data, const std::string& what,
                            std::string* reason) {
  if (m.compressed_size > 2 * static_cast<uint64_t>(size) + kLegacySlack)
    return fail(reason, kArchiveDamaged, what + "packed into " + num(m.compressed_size) + " bytes, far more than " +
                                             num(size));
  std::string packed;
  ArchiveStatus status = read_string(fd, m.data_start, static_cast<size_t>(m.compressed_size), &packed, reason);
  if (status != kArchiveOk) return status;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(packed.data());
  status = m.method == 1 ? pkzip_unshrink(in, packed.size(), size, size, data, reason)
                         : pkzip_explode(in, packed.size(), size, m.flags, size, data, reason);
  if (status != kArchiveOk) *reason = what + *reason;
  return status;
}

// A buffer for a piece of the member: as large as need, within 1 and
// kDecodeChunk bytes, left unfilled (a small member costs no large clear).
std::unique_ptr<unsigned char[]> piece_buffer(uint64_t need, size_t* size) {
  *size = static_cast<size_t>(std::clamp<uint64_t>(need, 1, kDecodeChunk));
  return std::unique_ptr<unsigned char[]>(new unsigned char[*size]);
}

// Stored data, read and handed over a piece at a time.
ArchiveStatus decode_stored(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, const std::string& what,
                            std::string* reason) {
  if (m.compressed_size != m.uncompressed_size)
    return fail(reason, kArchiveDamaged, what + "stored, but its two sizes differ");
  size_t size = 0;
  const std::unique_ptr<unsigned char[]> piece = piece_buffer(m.compressed_size, &size);
  for (uint64_t done = 0; done < m.compressed_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, m.compressed_size - done));
    ArchiveStatus status = read_at(fd, m.data_start + done, n, piece.get(), reason);
    if (status == kArchiveOk) status = sink.put(sink.context, piece.get(), n, reason);
    if (status != kArchiveOk) return status;
    done += n;
  }
  return kArchiveOk;
}

// The state of one member's inflation: zlib's stream over the packed bytes
// read so far.
struct Inflation {
  z_stream z{};
  uint64_t read = 0;  // packed bytes read into the stream
};

// Feeds the next piece of packed bytes to the stream once it has used the
// last: kArchiveDamaged when there are none left.
ArchiveStatus feed(ArchiveFile fd, const ArchiveMember& m, Inflation* f, unsigned char* in, size_t in_size,
                   const std::string& what, std::string* reason) {
  if (f->z.avail_in != 0) return kArchiveOk;
  if (f->read == m.compressed_size) return fail(reason, kArchiveDamaged, what + "deflate data cut short");
  const size_t n = static_cast<size_t>(std::min<uint64_t>(in_size, m.compressed_size - f->read));
  const ArchiveStatus status = read_at(fd, m.data_start + f->read, n, in, reason);
  f->read += n;
  f->z.next_in = in;
  f->z.avail_in = static_cast<uInt>(n);
  return status;
}

// Deflate data inflated a piece at a time into sink, until the stream's end,
// which must be where its packed bytes end.
ArchiveStatus inflate_pieces(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, Inflation* f,
                             const std::string& what, std::string* reason) {
  size_t in_size = 0, out_size = 0;
  const std::unique_ptr<unsigned char[]> in = piece_buffer(m.compressed_size, &in_size);
  // One byte more than the member holds, so that a stream that goes past its
  // size shows it before it is handed over.
  const std::unique_ptr<unsigned char[]> out = piece_buffer(m.uncompressed_size + 1, &out_size);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    f->z.next_out = out.get();
    f->z.avail_out = static_cast<uInt>(out_size);
    // The piece is filled whole before it is handed over.
    while (f->z.avail_out != 0 && rc != Z_STREAM_END) {
      ArchiveStatus status = feed(fd, m, f, in.get(), in_size, what, reason);
      if (status != kArchiveOk) return status;
      rc = inflate(&f->z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(reason, kArchiveDamaged, what + "bad deflate data");
    }
    if (f->z.total_out > m.uncompressed_size)
      return fail(reason, kArchiveDamaged, what + "inflates past its declared size of " + num(m.uncompressed_size));
    const size_t produced = out_size - f->z.avail_out;
    const ArchiveStatus status = produced == 0 ? kArchiveOk : sink.put(sink.context, out.get(), produced, reason);
    if (status != kArchiveOk) return status;
  }
  if (f->z.avail_in != 0 || f->read != m.compressed_size)
    return fail(reason, kArchiveDamaged, what + "deflate data ends before its packed bytes do");
  return kArchiveOk;
}

ArchiveStatus decode_deflate(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, const std::string& what,
                             std::string* reason) {
  Inflation f;
  if (inflateInit2(&f.z, -MAX_WBITS) != Z_OK) return fail(reason, kArchiveIoError, "zlib cannot start");
  const ArchiveStatus status = inflate_pieces(fd, m, sink, &f, what, reason);
  inflateEnd(&f.z);
  return status;
}

// What the caller may refuse to decode, before any byte is read.
ArchiveStatus check_decodable(const ArchiveMember& m, const std::string& what, std::string* reason) {
  if (m.encrypted) return fail(reason, kArchiveUnsupported, what + "encrypted");
  if (!decodable(m.method))
    return fail(reason, kArchiveUnsupported, what + "method " + num(m.method) + " not supported");
  return kArchiveOk;
}

// Collects what zip_decode hands over into a string, the member's size at
// most (zip_decode stops a stream past it).
ArchiveStatus gather(void* context, const unsigned char* data, size_t size, std::string*) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return kArchiveOk;
}

}  // namespace

ArchiveStatus zip_decode(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, std::string* reason) {
  const std::string what = "member " + quoted(m.name) + ": ";
  ArchiveStatus status = check_decodable(m, what, reason);
  if (status != kArchiveOk) return status;
  if (m.method == 0) return decode_stored(fd, m, sink, what, reason);
  if (m.method == 8) return decode_deflate(fd, m, sink, what, reason);
  if (m.uncompressed_size > kZipLegacyBound)
    return fail(reason, kArchiveUnsupported, what + "method " + num(m.method) + " over " + num(kZipLegacyBound) +
                                                 " bytes, more than is decoded in memory");
  std::string data;
  status = decode_legacy(fd, m, static_cast<size_t>(m.uncompressed_size), &data, what, reason);
  if (status != kArchiveOk) return status;
  return sink.put(sink.context, reinterpret_cast<const unsigned char*>(data.data()), data.size(), reason);
}

ArchiveStatus zip_inflate(ArchiveFile fd, const ArchiveMember& m, size_t bound, std::string* data, std::string* reason) {
  data->clear();
  const std::string what = "member " + quoted(m.name) + ": ";
  ArchiveStatus status = check_decodable(m, what, reason);
  if (status != kArchiveOk) return status;
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig, what + num(m.uncompressed_size) + " bytes, over the bound of " + num(bound));
  const size_t size = static_cast<size_t>(m.uncompressed_size);
  if (legacy(m.method)) {
    status = decode_legacy(fd, m, size, data, what, reason);
  } else {
    data->reserve(size);
    status = zip_decode(fd, m, DecodeSink{data, gather}, reason);
  }
  if (status != kArchiveOk) return status;
  if (data->size() != size)
    return fail(reason, kArchiveDamaged, what + "inflates to " + num(data->size()) + " bytes, not " + num(size));
  const uint32_t crc = archive_io::crc32_of(data->data(), data->size());
  if (crc != m.crc32) return fail(reason, kArchiveDamaged, what + "CRC-32 does not match its data");
  return kArchiveOk;
}

ArchiveStatus zip_rewrite_central_entry(const std::string& entry, uint64_t offset, std::string* out,
                                        std::string* reason) {
  *out = entry;
  Bytes p = bytes(entry);
  if (entry.size() < kCentralSize || le32(p) != kCentralSig ||
      entry.size() < kCentralSize + le16(p + 28) + le16(p + 30) + le16(p + 32))
    return fail(reason, kArchiveBadArgument, "not a central directory entry");
  if (le32(p + 42) == kMax32) {  // the offset is in the ZIP64 extra: set it there
    size_t name_len = le16(p + 28);
    std::string_view extra(entry.data() + kCentralSize + name_len, le16(p + 30));
    std::string_view field;
    bool found = false;
    ArchiveStatus status = find_extra(extra, kZip64Extra, &field, &found, reason);
    if (status != kArchiveOk) return status;
    size_t at = (le32(p + 24) == kMax32 ? 8 : 0) + (le32(p + 20) == kMax32 ? 8 : 0);
    if (!found || field.size() < at + 8) return fail(reason, kArchiveDamaged, "a ZIP64 extra field is too short");
    set64(out, static_cast<size_t>(field.data() - entry.data()) + at, offset);
    return kArchiveOk;
  }
  if (offset < kMax32) {
    set32(out, 42, static_cast<uint32_t>(offset));
    return kArchiveOk;
  }
  return add_zip64_offset(out, offset, reason);
}

void zip_end_records(uint64_t entries, uint64_t offset, uint64_t size, const std::string& comment,
                     std::string* out) {
  out->clear();
  end_records(entries, offset, size, comment, false, out);
}

// --- members replaced by new stored bytes ---

namespace {

constexpr uint16_t kAesExtra = 0x9901;
constexpr uint16_t kStrongEncryptionExtra = 0x0017;
// The flags that tell of the old data's form, which stored new bytes do
// not have: encryption, the compression's options, a data descriptor,
// strong encryption and a masked local header.
constexpr uint16_t kDataFormFlags = kFlagEncrypted | 0x0006 | kFlagDescriptor | 0x0040 | 0x2000;
constexpr uint16_t kZip64Version = 45;

// The extra fields of the area that still hold for new stored bytes, in
// their order: all but ZIP64 (made anew where a size or the offset needs
// it), WinZip AES and the strong encryption header. The Unicode Path field
// stays (its CRC is the unchanged name's), and so do times and owners.
std::string fields_that_hold(std::string_view extra) {
  std::string out;
  for (size_t at = 0; extra.size() - at >= 4;) {
    auto p = reinterpret_cast<Bytes>(extra.data() + at);
    const size_t size = le16(p + 2);
    if (size > extra.size() - at - 4) break;  // padding, or a field cut short: nothing a reader takes
    const uint16_t id = le16(p);
    if (id != kZip64Extra && id != kAesExtra && id != kStrongEncryptionExtra) out.append(extra.substr(at, 4 + size));
    at += 4 + size;
  }
  return out;
}

// A ZIP64 extra field with the values given, or nothing for none.
std::string zip64_field(const std::vector<uint64_t>& values) {
  std::string field;
  if (values.empty()) return field;
  put16(&field, kZip64Extra);
  put16(&field, static_cast<uint16_t>(8 * values.size()));
  for (uint64_t v : values) put64(&field, v);
  return field;
}

// The version needed to extract: the old one, 4.5 where ZIP64 fields are used.
uint16_t version_needed(uint16_t old, bool zip64) { return zip64 ? std::max(old, kZip64Version) : old; }

// Member m's local header (read from in_fd) made over for r's new bytes,
// stored: its name, version, time and flags but those of the old data's
// form, r's CRC-32 and sizes (both in a ZIP64 field when they need one),
// its extra fields that still hold.
ArchiveStatus stored_local_header(ArchiveFile in_fd, const ArchiveMember& m, const ReplacedMember& r, std::string* h,
                                  std::string* reason) {
  std::string old;
  ArchiveStatus status = read_string(in_fd, m.local_offset, static_cast<size_t>(m.data_start - m.local_offset), &old,
                                     reason);
  if (status != kArchiveOk) return status;
  const Bytes p = bytes(old);
  if (old.size() < kLocalSize || le32(p) != kLocalSig || kLocalSize + le16(p + 26) + le16(p + 28) != old.size())
    return fail(reason, kArchiveIoError, "member " + quoted(m.name) + ": its local header changed while read");
  const size_t name_len = le16(p + 26);
  const bool zip64 = r.size >= kMax32;
  const std::string extra = zip64_field(zip64 ? std::vector<uint64_t>{r.size, r.size} : std::vector<uint64_t>{}) +
                            fields_that_hold(std::string_view(old).substr(kLocalSize + name_len));
  if (extra.size() > kMax16) return fail(reason, kArchiveUnsupported, "no room for a ZIP64 extra field");
  const uint32_t size32 = zip64 ? kMax32 : static_cast<uint32_t>(r.size);
  h->clear();
  put32(h, kLocalSig);
  put16(h, version_needed(le16(p + 4), zip64));
  put16(h, static_cast<uint16_t>(le16(p + 6) & ~kDataFormFlags));
  put16(h, 0);
  put16(h, le16(p + 10));
  put16(h, le16(p + 12));
  put32(h, r.crc32);
  put32(h, size32);
  put32(h, size32);
  put16(h, static_cast<uint16_t>(name_len));
  put16(h, static_cast<uint16_t>(extra.size()));
  h->append(old, kLocalSize, name_len);
  h->append(extra);
  return kArchiveOk;
}

}  // namespace

ArchiveStatus zip_stored_central_entry(const std::string& entry, const ReplacedMember& r, uint64_t offset,
                                       std::string* out, std::string* reason) {
  const Bytes p = bytes(entry);
  if (entry.size() < kCentralSize || le32(p) != kCentralSig ||
      entry.size() < kCentralSize + le16(p + 28) + le16(p + 30) + le16(p + 32))
    return fail(reason, kArchiveBadArgument, "not a central directory entry");
  const size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
  const bool big = r.size >= kMax32, far = offset >= kMax32;
  std::vector<uint64_t> values;
  if (big) values = {r.size, r.size};
  if (far) values.push_back(offset);
  const std::string extra =
      zip64_field(values) + fields_that_hold(std::string_view(entry).substr(kCentralSize + name_len, extra_len));
  if (extra.size() > kMax16) return fail(reason, kArchiveUnsupported, "no room for a ZIP64 extra field");
  const uint32_t size32 = big ? kMax32 : static_cast<uint32_t>(r.size);
  out->clear();
  put32(out, kCentralSig);
  put16(out, le16(p + 4));
  put16(out, version_needed(le16(p + 6), big || far));
  put16(out, static_cast<uint16_t>(le16(p + 8) & ~kDataFormFlags));
  put16(out, 0);
  put16(out, le16(p + 12));
  put16(out, le16(p + 14));
  put32(out, r.crc32);
  put32(out, size32);
  put32(out, size32);
  put16(out, static_cast<uint16_t>(name_len));
  put16(out, static_cast<uint16_t>(extra.size()));
  put16(out, static_cast<uint16_t>(comment_len));
  put16(out, 0);  // the disk: the one disk there is
  put16(out, le16(p + 36));
  put32(out, le32(p + 38));
  put32(out, far ? kMax32 : static_cast<uint32_t>(offset));
  out->append(entry, kCentralSize, name_len);
  out->append(extra);
  out->append(entry, kCentralSize + name_len + extra_len, comment_len);
  return kArchiveOk;
}

namespace {

// The room each ordered replaced member takes: its new local header and its new bytes.
ArchiveStatus rooms_of(ArchiveFile in_fd, const Archive& archive, const std::vector<const ReplacedMember*>& ordered,
                       std::vector<FreshMember>* fresh, std::string* reason) {
  std::string header;
  for (const ReplacedMember* r : ordered) {
    const ArchiveStatus status = stored_local_header(in_fd, archive.members[r->index], *r, &header, reason);
    if (status != kArchiveOk) return status;
    fresh->push_back(FreshMember{r->index, header.size() + r->size});
  }
  return kArchiveOk;
}

}  // namespace

ArchiveStatus zip_layout(ArchiveFile in_fd, const Archive& archive, bool, const std::vector<const ReplacedMember*>& ordered,
                         uint64_t* first, std::vector<FreshMember>* fresh, std::string* reason) {
  *first = archive.stub_length;
  fresh->clear();
  return rooms_of(in_fd, archive, ordered, fresh, reason);
}

namespace {

// The writer's steps: the stub, the kept members (raw, and each ordered
// replaced one in its room, anew), the new directory (a replaced member's
// record made over), the end records and the trailing bytes.
ArchiveStatus write_zip(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                        const std::vector<const ReplacedMember*>& ordered, ArchiveFile out_fd, std::string* reason,
                        std::vector<CopiedMember>* copied, WriteMode mode) {
  std::vector<FreshMember> fresh;
  uint64_t at = 0;
  ArchiveStatus status = zip_layout(in_fd, archive, keep_comment, ordered, &at, &fresh, reason);
  if (status == kArchiveOk) status = copy_range(in_fd, 0, out_fd, 0, archive.stub_length, reason);
  std::vector<uint64_t> offsets;
  if (status == kArchiveOk)
    status = copy_kept(in_fd, archive, keep, out_fd, &at, &offsets, copied, mode, reason,
                       ordered.empty() ? nullptr : &fresh);
  if (status == kArchiveOk)
    status = archive_io::write_replaced(in_fd, archive, keep, ordered, offsets, stored_local_header, out_fd, reason);
  uint64_t directory_start = at;
  std::string pending, entry, rewritten, before_end;
  size_t next = 0, next_replaced = 0;
  for (size_t i = 0; status == kArchiveOk && i < archive.members.size(); ++i) {
    if (!keep[i]) continue;
    const ArchiveMember& m = archive.members[i];
    const bool replaced = next_replaced < ordered.size() && ordered[next_replaced]->index == i;
    status = read_string(in_fd, m.directory_offset, m.directory_length, &entry, reason);
    if (status == kArchiveOk)
      status = replaced ? zip_stored_central_entry(entry, *ordered[next_replaced++], offsets[next], &rewritten, reason)
                        : zip_rewrite_central_entry(entry, offsets[next], &rewritten, reason);
    ++next;
    pending += rewritten;
    before_end = rewritten;
    if (status == kArchiveOk && pending.size() >= kChunk) {
      status = write_at(out_fd, at, pending.data(), pending.size(), reason);
      at += pending.size();
      pending.clear();
    }
  }
  if (status != kArchiveOk) return status;
  uint64_t directory_size = at + pending.size() - directory_start;
  // An empty directory after a stub is recorded at offset 0, as if the stub
  // were prepended later: unzip reads that as an empty archive, but its own
  // offset as a corrupt one.
  uint64_t recorded = offsets.empty() ? 0 : directory_start;
  if (offsets.empty() && archive.stub_length >= kLocatorSize)
    status = read_string(in_fd, archive.stub_length - kLocatorSize, kLocatorSize, &before_end, reason);
  if (status != kArchiveOk) return status;
  // Bytes before the end record that look like a ZIP64 locator would be read
  // as one: then real ZIP64 end records go there.
  bool locator_look = before_end.size() >= kLocatorSize &&
                      le32(bytes(before_end) + before_end.size() - kLocatorSize) == kLocatorSig;
  end_records(offsets.size(), recorded, directory_size, keep_comment ? archive.comment : "", locator_look,
              &pending);
  status = write_at(out_fd, at, pending.data(), pending.size(), reason);
  // The trailing bytes stay after the new end record, as they were.
  const uint64_t trailing_from = archive.file_size - archive.trailing_length;
  if (status == kArchiveOk && archive.trailing_length > 0)
    status = copy_range(in_fd, trailing_from, out_fd, at + pending.size(), archive.trailing_length, reason);
  return status;
}


}  // namespace

ArchiveStatus zip_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                        ArchiveFile out_fd, std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return write_zip(in_fd, archive, keep, keep_comment, {}, out_fd, reason, copied, mode);
}

namespace {

}  // namespace

namespace {

// The check's steps: the written archive read back with the comment as
// kept, the stub, the trailing bytes and the kept members' raw bytes as in
// in_fd, and each ordered replaced member decoding to its new bytes.
ArchiveStatus verify_zip(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         const std::vector<const ReplacedMember*>& ordered, ArchiveFile written_fd,
                         const ArchiveLimits& limits, std::string* reason, const std::vector<CopiedMember>* copied) {
  Archive written;
  std::string why;
  ArchiveStatus status = zip_read(written_fd, limits, &written, &why);
  if (status != kArchiveOk) return fail(reason, kArchiveDamaged, "the written archive does not read back: " + why);
  status = check_kept_count(written, keep, reason);
  if (status != kArchiveOk) return status;
  if (written.comment != (keep_comment ? archive.comment : std::string()))
    return fail(reason, kArchiveDamaged, "the written archive has another comment");
  if (written.stub_length != archive.stub_length)
    return fail(reason, kArchiveDamaged, "the written archive has another stub");
  return archive_io::check_written_members(in_fd, archive, keep, ordered, written_fd, written, copied, limits.threads,
                                           "the written archive has other trailing bytes", zip_decode, reason);
}

// The replaced members in archive order, each checked against the archive.
ArchiveStatus order_for_zip(const Archive& archive, const std::vector<bool>& keep,
                            const std::vector<ReplacedMember>& replaced, std::vector<const ReplacedMember*>* ordered,
                            std::string* reason) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return archive_io::order_replaced(archive, keep, replaced, ordered, reason);
}

}  // namespace

ArchiveStatus zip_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                         const std::vector<CopiedMember>* copied) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return verify_zip(in_fd, archive, keep, keep_comment, {}, written_fd, limits, reason, copied);
}

ArchiveStatus zip_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status = order_for_zip(archive, keep, replaced, &ordered, reason);
  if (status != kArchiveOk) return status;
  return write_zip(in_fd, archive, keep, keep_comment, ordered, out_fd, reason, nullptr, mode);
}

ArchiveStatus zip_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status = order_for_zip(archive, keep, replaced, &ordered, reason);
  if (status != kArchiveOk) return status;
  return verify_zip(in_fd, archive, keep, keep_comment, ordered, written_fd, limits, reason, nullptr);
}
