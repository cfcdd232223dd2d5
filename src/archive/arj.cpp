// ARJ reader, decoder front and writer. Each header's size is checked
// against the file and its CRC-32 against its bytes before any field is
// used; the buffers are one header (at most 2600 bytes), a 1 MiB chunk of a
// stub or of trailing bytes being scanned, the streaming decoder's window,
// and a member extracted in memory (capped by the caller's bound).
#include "archive/arj.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "archive/archive_io.h"
#include "archive/arj_decode.h"

using namespace archive_io;

namespace {

constexpr unsigned char kId0 = 0x60, kId1 = 0xEA;
constexpr size_t kMaxBasic = 2600;           // ARJ's largest basic header
constexpr size_t kMaxExtended = 16;          // more extended headers are refused
constexpr size_t kMaxWindow = 4 + kMaxBasic + 4 + kMaxExtended * (2 + kMaxBasic + 4) + 2;
constexpr size_t kHeaderWindow = 512;        // a member's header bytes read first; most headers fit
constexpr size_t kScanChunk = 1 << 20;       // a stub or trailing bytes are scanned for headers this much at a time
constexpr uint16_t kMostMethod = 4;          // arj_decode's methods are 0 to 4
constexpr uint8_t kFlagGarbled = 0x01;
constexpr uint8_t kFlagOldSecured = 0x02;
constexpr uint8_t kFlagVolume = 0x04;
constexpr uint8_t kFlagExtFile = 0x08;
constexpr uint8_t kFlagSecured = 0x40;
constexpr uint8_t kTypeBinary = 0;
constexpr uint8_t kTypeMain = 2;
constexpr uint8_t kTypeDirectory = 3;
constexpr uint8_t kTypeLabel = 4;
constexpr uint8_t kTypeChapter = 5;          // a chapter label (ARJ 2.5 and later)

// The NUL-terminated text at p[at..limit): false when it has no NUL.
bool take_text(const unsigned char* p, size_t* at, size_t limit, std::string* out) {
  // *at must not be past limit. When they are equal the search range is empty, so this returns
  // false with *at and *out untouched. On success *at lands just past the NUL, at most at limit,
  // ready for the next call.
  const unsigned char* nul = std::find(p + *at, p + limit, 0);
  if (nul == p + limit) return false;
  out->assign(reinterpret_cast<const char*>(p + *at), static_cast<size_t>(nul - p - *at));
  *at = static_cast<size_t>(nul - p) + 1;
  return true;
}

// Skips the extended headers after the basic header; *at moves past them.
ArchiveStatus skip_extended(const unsigned char* p, size_t avail, size_t* at, std::string* reason) {
  for (size_t n = 0;; ++n) {
    if (avail - *at < 2) return fail(reason, kArchiveDamaged, "an ARJ header is cut short");
    size_t size = le16(p + *at);
    *at += 2;
    if (size == 0) return kArchiveOk;
    if (n >= kMaxExtended) return fail(reason, kArchiveUnsupported, "more ARJ extended headers than " + num(kMaxExtended));
    if (size > avail - *at || avail - *at - size < 4) return fail(reason, kArchiveDamaged, "an ARJ extended header is cut short");
    if (crc32_of(p + *at, size) != le32(p + *at + size))
      return fail(reason, kArchiveDamaged, "an ARJ extended header's CRC-32 does not match");
    *at += size + 4;
  }
}

// Fields of a local header's basic header b (size bytes) into *m.
ArchiveStatus member_fields(const unsigned char* b, ArchiveMember* m, std::string* reason) {
  uint8_t flags = b[4], type = b[6];
  std::string what = "ARJ member " + quoted(m->name) + ": ";
  if ((flags & (kFlagVolume | kFlagExtFile)) != 0)
    return fail(reason, kArchiveUnsupported, what + "continues across volumes (a multi-volume archive)");
  if (type == kTypeMain || type > kTypeChapter)
    return fail(reason, kArchiveUnsupported, what + "file type " + num(type) + " not supported");
  m->creator_os = b[3] == 2 ? 3 : 0;
  m->flags = flags;
  m->method = b[5];
  m->method_name = "ARJ method " + num(b[5]);
  m->dos_time = le16(b + 8);
  m->dos_date = le16(b + 10);
  m->compressed_size = le32(b + 12);
  m->uncompressed_size = le32(b + 16);
  m->crc32 = le32(b + 20);
  m->external_attributes = le16(b + 26);
  if (m->creator_os == 3) m->external_attributes <<= 16;
  // A garbled member's data is kept from us by its password: listed, it is
  // judged by its name, size and stored CRC-32, and copied as it is.
  m->encrypted = (flags & kFlagGarbled) != 0;
  if (m->encrypted) m->undecodable = "garbled";
  // A directory or label entry carries no data; one that does is a file.
  m->is_directory = (type == kTypeDirectory || type == kTypeLabel || type == kTypeChapter) &&
                    m->compressed_size == 0 && m->uncompressed_size == 0;
  m->is_symlink = m->creator_os == 3 && ((m->external_attributes >> 16) & 0170000) == 0120000;
  std::string_view trimmed(m->name);
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  size_t slash = trimmed.find_last_of("/\\");
  m->base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  return kArchiveOk;
}

// The main header at offset at of fd: its fields checked, the comment read.
struct Main {
  uint64_t start = 0;
  size_t length = 0;       // with its extended headers
  size_t basic = 0;        // basic header size
  size_t comment_at = 0;   // offset of the comment within the basic header
  std::string comment;
};

ArchiveStatus read_window(ArchiveFile fd, uint64_t size, uint64_t at, std::string* window, std::string* reason) {
  return read_string(fd, at, static_cast<size_t>(std::min<uint64_t>(size - at, kMaxWindow)), window, reason);
}

ArchiveStatus read_main(ArchiveFile fd, uint64_t size, uint64_t at, Main* main, std::string* reason) {
  std::string window;
  ArchiveStatus status = read_window(fd, size, at, &window, reason);
  if (status != kArchiveOk) return status;
  ArchiveMember m;
  bool end = false;
  auto p = reinterpret_cast<Bytes>(window.data());
  status = arj_parse_header(p, window.size(), true, &m, &main->comment, &main->length, &end, reason);
  if (status != kArchiveOk) return status;
  if (end) return fail(reason, kArchiveDamaged, "an ARJ archive without its main header");
  uint8_t flags = p[4 + 4];
  if ((flags & kFlagVolume) != 0) return fail(reason, kArchiveUnsupported, "a multi-volume ARJ archive");
  if ((flags & (kFlagSecured | kFlagOldSecured)) != 0)
    return fail(reason, kArchiveUnsupported, "a secured ARJ archive: editing it would break its envelope");
  main->start = at;
  main->basic = le16(p + 2);
  const unsigned char* nul = std::find(p + 4 + p[4], p + 4 + main->basic, 0);  // the name's end, checked by the parse
  main->comment_at = static_cast<size_t>(nul - p) + 1;
  return kArchiveOk;
}

// True when a main header with a good CRC starts at p.
bool main_at(const unsigned char* p, size_t avail) {
  if (avail < 4 || p[0] != kId0 || p[1] != kId1) return false;
  ArchiveMember m;
  std::string comment;
  size_t length = 0;
  bool end = false;
  return arj_parse_header(p, avail, true, &m, &comment, &length, &end, nullptr) == kArchiveOk && !end;
}

// True when the file starts with ARJ's header id: its main header is then
// there or nowhere.
bool id_at_zero(ArchiveFile fd, uint64_t size) {
  unsigned char id[2];
  return size >= 2 && read_at(fd, 0, 2, id, nullptr) == kArchiveOk && id[0] == kId0 && id[1] == kId1;
}

// True when a basic header with a good CRC-32 starts at p: the test arj
// makes of a place, whatever the header's type or fields.
bool basic_at(const unsigned char* p, size_t avail) {
  if (avail < 4 + 30 + 4 || p[1] != kId1) return false;
  size_t basic = le16(p + 2);
  if (basic < 30 || basic > kMaxBasic || p[4] > basic || avail - 8 < basic) return false;
  return crc32_of(p + 4, basic) == le32(p + 4 + basic);
}

// The first place in the chunk (the places before limit) where a basic
// header whose CRC-32 holds starts; npos when none does.
size_t header_in_chunk(const std::string& chunk, size_t limit) {
  auto p = reinterpret_cast<Bytes>(chunk.data());
  for (size_t i = 0; i < limit; ++i) {
    auto q = static_cast<Bytes>(memchr(p + i, kId0, limit - i));
    if (q == nullptr) break;
    i = static_cast<size_t>(q - p);
    if (basic_at(q, chunk.size() - i)) return i;
  }
  return std::string::npos;
}

// Scans the file from offset from to its end for a header (as
// header_in_chunk tells one) a chunk at a time, each read with the largest
// basic header's bytes past it, so that a header across two chunks is seen
// whole: *found is its offset, or UINT64_MAX when there is none.
ArchiveStatus scan_for_header(ArchiveFile fd, uint64_t size, uint64_t from, uint64_t* found, std::string* reason) {
  *found = UINT64_MAX;
  std::string chunk;
  for (uint64_t base = from; base < size; base += kScanChunk) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(size - base, kScanChunk + 4 + kMaxBasic + 4));
    ArchiveStatus status = read_string(fd, base, length, &chunk, reason);
    if (status != kArchiveOk) return status;
    const size_t at = header_in_chunk(chunk, std::min(length, kScanChunk));
    if (at != std::string::npos) {
      *found = base + at;
      return kArchiveOk;
    }
  }
  return kArchiveOk;
}

// Where the main header lies: at 0, or after a stub of any length, at the
// first header whose CRC-32 holds. arj starts there whatever the header
// is (and lists the members after a main header it takes with a wrong
// type or fixed size): the read that starts there refuses such a header
// rather than passing over the members an extractor writes.
ArchiveStatus find_start(ArchiveFile fd, uint64_t size, uint64_t* start, std::string* reason) {
  *start = 0;
  if (id_at_zero(fd, size)) return kArchiveOk;
  ArchiveStatus status = scan_for_header(fd, size, 0, start, reason);
  if (status != kArchiveOk || *start != UINT64_MAX) return status;
  *start = 0;
  return fail(reason, kArchiveNotFormat, "not an ARJ archive: no main header at its start or after a stub");
}

// The chapters a member belongs to (ARJ 2.5 and later; 0 to 0 in an
// archive without chapters): a chapter archive holds one path once per
// chapter.
struct Chapters {
  uint8_t first = 0;
  uint8_t last = 0;
};

// Refuses two members of one path whose chapters overlap: an extraction of
// such a chapter would write both. By path, then first chapter: one
// overlaps an earlier one when it starts by the latest last chapter so far.
ArchiveStatus check_duplicates_by_chapter(const Archive& archive, const std::vector<Chapters>& chapters,
                                          std::string* reason) {
  struct Entry {
    std::string path;
    uint8_t first, last;
    uint32_t index;
    bool operator<(const Entry& o) const {
      return std::tie(path, first, last, index) < std::tie(o.path, o.first, o.last, o.index);
    }
  };
  std::vector<Entry> entries;
  entries.reserve(archive.members.size());
  for (uint32_t i = 0; i < archive.members.size(); ++i) {
    const Chapters& c = chapters[i];
    entries.push_back(Entry{normal_path(archive.members[i].name), std::min(c.first, c.last), std::max(c.first, c.last), i});
  }
  std::sort(entries.begin(), entries.end());
  size_t latest = 0;  // of the entries of this path so far, the one that ends last
  for (size_t k = 1; k < entries.size(); ++k) {
    if (entries[k].path != entries[latest].path) {
      latest = k;
      continue;
    }
    if (entries[k].first <= entries[latest].last)
      return fail(reason, kArchiveUnsafe, "duplicate member path: " + quoted(archive.members[entries[latest].index].name) +
                                              " and " + quoted(archive.members[entries[k].index].name));
    if (entries[k].last > entries[latest].last) latest = k;
  }
  return kArchiveOk;
}

ArchiveStatus check_members(const Archive& archive, const std::vector<Chapters>& chapters, std::string* reason) {
  for (const ArchiveMember& m : archive.members) {
    if (m.is_symlink) return fail(reason, kArchiveUnsafe, "member " + quoted(m.name) + " is a symbolic link");
    ArchiveStatus status = check_member_name(m.name, reason);
    if (status != kArchiveOk) return status;
  }
  return check_duplicates_by_chapter(archive, chapters, reason);
}

// The member header at offset at, read through a small window first and
// through the largest one only when it does not parse in the small one (a
// long header, or a damaged one, whose reason then comes from the largest).
ArchiveStatus read_member_header(ArchiveFile fd, uint64_t size, uint64_t at, std::string* window, ArchiveMember* m,
                                 size_t* length, bool* end, std::string* reason) {
  auto parse = [&](Bytes p, size_t avail, std::string* why) {
    *m = ArchiveMember{};
    return arj_parse_header(p, avail, false, m, nullptr, length, end, why);
  };
  return read_header_window(fd, size, at, kHeaderWindow, kMaxWindow, window, parse, reason);
}

// Walks the local headers after the main header to the end marker.
ArchiveStatus read_members(ArchiveFile fd, const ArchiveLimits& limits, uint64_t at, Archive* archive,
                           std::vector<Chapters>* chapters, std::string* reason) {
  std::string window;
  uint64_t names = 0;
  for (;;) {
    if (at >= archive->file_size) return fail(reason, kArchiveDamaged, "the ARJ archive ends without its end marker");
    ArchiveMember m;
    size_t length = 0;
    bool end = false;
    ArchiveStatus status = read_member_header(fd, archive->file_size, at, &window, &m, &length, &end, reason);
    if (status != kArchiveOk) return status;
    if (end) {
      at += length;
      break;
    }
    if (m.compressed_size > archive->file_size - at - length)
      return fail(reason, kArchiveDamaged, "ARJ member " + quoted(m.name) + ": data runs past the end of the file");
    if (archive->members.size() >= limits.max_members)
      return fail(reason, kArchiveUnsafe, "more members than the limit of " + num(limits.max_members));
    names += m.name.size() + sizeof(ArchiveMember);
    if (names > limits.max_directory_bytes)
      return fail(reason, kArchiveUnsafe, "the directory is larger than the limit of " + num(limits.max_directory_bytes));
    m.local_offset = at;
    m.data_start = at + length;
    m.data_end = m.data_start + m.compressed_size;
    m.entry_index = static_cast<uint32_t>(archive->members.size());
    chapters->push_back(Chapters{static_cast<uint8_t>(window[4 + 28]), static_cast<uint8_t>(window[4 + 29])});
    at = m.data_end;
    archive->members.push_back(std::move(m));
  }
  // Bytes after the end marker are kept as they are, unless some reader
  // could take them for more of the archive.
  uint64_t header = 0;
  ArchiveStatus status = scan_for_header(fd, archive->file_size, at, &header, reason);
  if (status != kArchiveOk) return status;
  if (header != UINT64_MAX)
    return fail(reason, kArchiveDamaged,
                "bytes after the ARJ archive's end marker hold an ARJ header (at offset " + num(header) + ")");
  archive->trailing_length = archive->file_size - at;
  return kArchiveOk;
}

ArchiveStatus read_from(ArchiveFile fd, const ArchiveLimits& limits, uint64_t start, Archive* archive, std::string* reason) {
  *archive = Archive{};
  ArchiveStatus status = file_size(fd, &archive->file_size, reason);
  if (status != kArchiveOk) return status;
  if (start > archive->file_size) return fail(reason, kArchiveDamaged, "the ARJ stub is longer than the file");
  Main main;
  status = read_main(fd, archive->file_size, start, &main, reason);
  if (status != kArchiveOk) return status;
  archive->stub_length = start;
  archive->comment = main.comment;
  archive->comment_offset = start + main.comment_at;
  std::vector<Chapters> chapters;
  status = read_members(fd, limits, start + main.length, archive, &chapters, reason);
  if (status == kArchiveOk) status = check_members(*archive, chapters, reason);
  return status;
}

// The main header rebuilt without its comment, with a new CRC-32.
std::string main_without_comment(const std::string& raw, const Main& main) {
  std::string basic = raw.substr(4, main.basic);
  // Only the text goes; its NUL stays, so the header still parses, with an empty comment. With a
  // 30-byte fixed part, the name "A" and the comment "hi", two bytes are erased at 32 and the
  // basic header shrinks from 35 to 33 bytes.
  basic.erase(main.comment_at - 4, main.comment.size());
  std::string out = raw.substr(0, 2);
  uint32_t crc = crc32_of(basic.data(), basic.size());
  out.push_back(static_cast<char>(basic.size() & 0xFF));
  out.push_back(static_cast<char>(basic.size() >> 8));
  out += basic;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  // The extended headers carry their own CRC-32s and do not depend on the basic header's size, so
  // they follow unchanged.
  return out + raw.substr(4 + main.basic + 4);
}

// Whether arj_decode can read the member's data: kArchiveUnsupported, with
// why, for a garbled member or another method.
ArchiveStatus check_decodable(const ArchiveMember& m, std::string* reason) {
  std::string what = "member " + quoted(m.name) + ": ";
  if (m.encrypted) return fail(reason, kArchiveUnsupported, what + "garbled (encrypted)");
  if (m.method > kMostMethod)
    return fail(reason, kArchiveUnsupported, what + "ARJ method " + num(m.method) + " not supported");
  return kArchiveOk;
}

// Hands each piece on to the caller's sink, noting when that sink stops the
// decoding (its reason is then the answer, unchanged).
struct Relay {
  const DecodeSink& sink;
  bool stopped = false;
};

ArchiveStatus relay_piece(void* context, const unsigned char* data, size_t size, std::string* reason) {
  Relay* relay = static_cast<Relay*>(context);
  ArchiveStatus status = relay->sink.put(relay->sink.context, data, size, reason);
  relay->stopped = status != kArchiveOk;
  return status;
}

// Appends each piece to the string the context points at.
ArchiveStatus append_piece(void* context, const unsigned char* data, size_t size, std::string*) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return kArchiveOk;
}

}  // namespace

ArchiveStatus arj_parse_header(const unsigned char* p, size_t avail, bool main, ArchiveMember* m, std::string* comment,
                               size_t* length, bool* end, std::string* reason) {
  *end = false;
  if (avail < 4) return fail(reason, kArchiveDamaged, "an ARJ header is cut short");
  if (p[0] != kId0 || p[1] != kId1) return fail(reason, kArchiveDamaged, "no ARJ header where one should start");
  size_t basic = le16(p + 2);
  if (basic == 0) {
    *end = true;
    *length = 4;
    return main ? fail(reason, kArchiveDamaged, "an ARJ archive without its main header") : kArchiveOk;
  }
  if (basic > kMaxBasic) return fail(reason, kArchiveDamaged, "an ARJ header longer than 2600 bytes");
  if (avail - 4 < basic + 4) return fail(reason, kArchiveDamaged, "an ARJ header is cut short");
  const unsigned char* b = p + 4;
  if (crc32_of(b, basic) != le32(b + basic)) return fail(reason, kArchiveDamaged, "an ARJ header's CRC-32 does not match");
  size_t first = b[0];
  if (first < 30 || first > basic) return fail(reason, kArchiveDamaged, "an ARJ header's fixed part does not fit");
  if ((b[6] == kTypeMain) != main)
    return fail(reason, kArchiveDamaged, main ? "the first ARJ header is not a main header" : "a second ARJ main header");
  size_t at = first;
  std::string name, text;
  if (!take_text(b, &at, basic, &name) || !take_text(b, &at, basic, &text))
    return fail(reason, kArchiveDamaged, "an ARJ header's name or comment runs past the header");
  size_t after = 4 + basic + 4;
  ArchiveStatus status = skip_extended(p, avail, &after, reason);
  if (status != kArchiveOk) return status;
  *length = after;
  m->name = std::move(name);
  if (main) {
    if (comment != nullptr) *comment = std::move(text);
    return kArchiveOk;
  }
  return member_fields(b, m, reason);
}

ProbeBid arj_probe(const ProbeInput& file, ProbeReach reach) {
  const bool id = file.head.size() >= 2 && static_cast<unsigned char>(file.head[0]) == kId0 &&
                  static_cast<unsigned char>(file.head[1]) == kId1;
  uint64_t start = 0;
  std::string window;
  if (!id && reach == kProbeStartOnly) return ProbeBid{};
  ArchiveStatus status = id ? kArchiveOk : find_start(file.fd, file.size, &start, nullptr);
  if (status == kArchiveOk) status = read_window(file.fd, file.size, start, &window, nullptr);
  if (status != kArchiveOk) return no_bid(status);
  // After a stub a header whose CRC-32 holds bids even when it is no main
  // header, so that the read refuses what arj would start at.
  if (start == 0) {
    if (!main_at(reinterpret_cast<Bytes>(window.data()), window.size())) return ProbeBid{};
    return ProbeBid{kProbeAtStart, 0, kProbeChecked};
  }
  return ProbeBid{kProbeAfterStub, start, kProbeChecked};
}

bool arj_can_decode(const ArchiveMember& m, std::string* why) {
  if (m.method <= kMostMethod) return true;
  *why = m.method_name;
  return false;
}

ArchiveStatus arj_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  *archive = Archive{};
  uint64_t size = 0, start = 0;
  ArchiveStatus status = file_size(fd, &size, reason);
  if (status == kArchiveOk) status = find_start(fd, size, &start, reason);
  if (status == kArchiveOk) status = read_from(fd, limits, start, archive, reason);
  if (status != kArchiveOk) *archive = Archive{};
  return status;
}

ArchiveStatus arj_decode_member(ArchiveFile fd, const ArchiveMember& m, const DecodeSink& sink, std::string* reason) {
  if (m.is_directory) return kArchiveOk;
  ArchiveStatus status = check_decodable(m, reason);
  if (status != kArchiveOk) return status;
  Relay relay{sink};
  std::string why;
  status = arj_decode_stream(m.method, fd, m.data_start, m.compressed_size, m.uncompressed_size,
                             DecodeSink{&relay, relay_piece}, &why);
  if (status == kArchiveOk || relay.stopped) {
    if (reason != nullptr && status != kArchiveOk) *reason = std::move(why);
    return status;
  }
  return fail(reason, status, "member " + quoted(m.name) + ": " + why);
}

ArchiveStatus arj_extract(ArchiveFile fd, const ArchiveMember& m, size_t bound, std::string* data, std::string* reason) {
  data->clear();
  if (m.is_directory) return kArchiveOk;
  std::string what = "member " + quoted(m.name) + ": ";
  ArchiveStatus status = check_decodable(m, reason);
  if (status != kArchiveOk) return status;
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig, what + num(m.uncompressed_size) + " bytes, over the bound of " + num(bound));
  if (m.method == 0 && m.compressed_size != m.uncompressed_size)
    return fail(reason, kArchiveDamaged, what + "stored, but its two sizes differ");
  data->reserve(static_cast<size_t>(m.uncompressed_size));
  status = arj_decode_member(fd, m, DecodeSink{data, append_piece}, reason);
  if (status == kArchiveOk && crc32_of(data->data(), data->size()) != m.crc32)
    status = fail(reason, kArchiveDamaged, what + "CRC-32 does not match its data");
  if (status != kArchiveOk) data->clear();
  return status;
}

namespace {

// Member m's headers (read from in_fd) made over for r's new bytes, stored:
// method 0, a binary file, not garbled, r's sizes and CRC-32, the basic
// header's CRC-32 made anew. Every other byte stays (the name, comment,
// time, attributes, chapters and extended headers), and so does the
// headers' length. The caller has checked that r's size fits 32 bits.
ArchiveStatus stored_header(ArchiveFile in_fd, const ArchiveMember& m, const ReplacedMember& r, std::string* h,
                            std::string* reason) {
  ArchiveStatus status = read_string(in_fd, m.local_offset, static_cast<size_t>(m.data_start - m.local_offset), h,
                                     reason);
  if (status != kArchiveOk) return status;
  ArchiveMember parsed;
  size_t length = 0;
  bool end = false;
  status = arj_parse_header(reinterpret_cast<Bytes>(h->data()), h->size(), false, &parsed, nullptr, &length, &end,
                            reason);
  if (status == kArchiveOk && (end || length != h->size()))
    status = fail(reason, kArchiveIoError, "member " + quoted(m.name) + ": its header changed while read");
  if (status != kArchiveOk) return status;
  const size_t basic = le16(reinterpret_cast<Bytes>(h->data()) + 2);
  (*h)[4 + 4] = static_cast<char>((*h)[4 + 4] & ~kFlagGarbled);
  (*h)[4 + 5] = 0;
  (*h)[4 + 6] = static_cast<char>(kTypeBinary);
  put_le(h, 4 + 12, r.size, 4);
  put_le(h, 4 + 16, r.size, 4);
  put_le(h, 4 + 20, r.crc32, 4);
  put_le(h, 4 + basic, crc32_of(h->data() + 4, basic), 4);
  return kArchiveOk;
}

// The main header as the new file holds it: its comment as kept.
ArchiveStatus new_main_header(ArchiveFile in_fd, const Archive& archive, bool keep_comment, std::string* raw,
                              std::string* reason) {
  Main main;
  ArchiveStatus status = read_main(in_fd, archive.file_size, archive.stub_length, &main, reason);
  if (status == kArchiveOk) status = read_string(in_fd, main.start, main.length, raw, reason);
  if (status == kArchiveOk && !keep_comment && !main.comment.empty()) *raw = main_without_comment(*raw, main);
  return status;
}

}  // namespace

ArchiveStatus arj_layout(ArchiveFile in_fd, const Archive& archive, bool keep_comment,
                         const std::vector<const ReplacedMember*>& ordered, uint64_t* first,
                         std::vector<FreshMember>* fresh, std::string* reason) {
  std::string raw;
  const ArchiveStatus status = new_main_header(in_fd, archive, keep_comment, &raw, reason);
  *first = archive.stub_length + raw.size();
  *fresh = fresh_same_header(archive, ordered);
  return status;
}

namespace {

// The writer's steps: the stub, the main header (its comment as kept), the
// kept members (raw, and each ordered replaced one in its room, anew), the
// end marker and the trailing bytes.
ArchiveStatus write_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                            const std::vector<const ReplacedMember*>& ordered, ArchiveFile out_fd, std::string* reason,
                            std::vector<CopiedMember>* copied, WriteMode mode) {
  std::string raw;
  ArchiveStatus status = new_main_header(in_fd, archive, keep_comment, &raw, reason);
  if (status == kArchiveOk) status = copy_range(in_fd, 0, out_fd, 0, archive.stub_length, reason);
  if (status == kArchiveOk) status = write_at(out_fd, archive.stub_length, raw.data(), raw.size(), reason);
  if (status != kArchiveOk) return status;
  // The members where arj_layout puts them: after the main header, each replaced one's old header as long.
  const char end[4] = {static_cast<char>(kId0), static_cast<char>(kId1), 0, 0};
  return write_members_and_end(in_fd, archive, keep, ordered, fresh_same_header(archive, ordered),
                               archive.stub_length + raw.size(), stored_header, std::string_view(end, 4), out_fd,
                               reason, copied, mode);
}

// The check's steps: the written archive read back with the comment as
// kept, the stub, the trailing bytes and the kept members' raw bytes as in
// in_fd, and each ordered replaced member decoding to its new bytes.
ArchiveStatus verify_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                             const std::vector<const ReplacedMember*>& ordered, ArchiveFile written_fd,
                             const ArchiveLimits& limits, std::string* reason, const std::vector<CopiedMember>* copied) {
  Archive written;
  std::string why;
  ArchiveStatus status = read_from(written_fd, limits, archive.stub_length, &written, &why);
  if (status != kArchiveOk) return fail(reason, kArchiveDamaged, "the written archive does not read back: " + why);
  status = check_kept_count(written, keep, reason);
  if (status != kArchiveOk) return status;
  if (written.comment != (keep_comment ? archive.comment : std::string()))
    return fail(reason, kArchiveDamaged, "the written archive has another comment");
  return check_written_members(in_fd, archive, keep, ordered, written_fd, written, copied, limits.threads,
                               "the written archive has other bytes after its end marker", arj_decode_member, reason);
}

}  // namespace

ArchiveStatus arj_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment, ArchiveFile out_fd,
                        std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return write_members(in_fd, archive, keep, keep_comment, {}, out_fd, reason, copied, mode);
}

ArchiveStatus arj_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                         const std::vector<CopiedMember>* copied) {
  const ArchiveStatus status = check_keep(archive, keep, reason);
  if (status != kArchiveOk) return status;
  return verify_members(in_fd, archive, keep, keep_comment, {}, written_fd, limits, reason, copied);
}

ArchiveStatus arj_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status =
      order_replaced_fitting(archive, keep, replaced, fits_32_bits, "an ARJ", &ordered, reason);
  if (status != kArchiveOk) return status;
  return write_members(in_fd, archive, keep, keep_comment, ordered, out_fd, reason, nullptr, mode);
}

ArchiveStatus arj_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason) {
  std::vector<const ReplacedMember*> ordered;
  const ArchiveStatus status =
      order_replaced_fitting(archive, keep, replaced, fits_32_bits, "an ARJ", &ordered, reason);
  if (status != kArchiveOk) return status;
  return verify_members(in_fd, archive, keep, keep_comment, ordered, written_fd, limits, reason, nullptr);
}
