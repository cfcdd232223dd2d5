// purgex-listed: reads one RAR, 7z or tar archive through libarchive for
// the program that started it, held to bounds that it sets on itself before
// it reads a byte: the memory that the reading may take, CPU time, and the
// bytes decompressed. Its standard input is the archive (read with pread,
// so the shared offset is left alone), its standard output the frames of
// listed_wire.h.
//   purgex-listed list FORMAT MEMORY CPU DECODED WANTED START
//     lists every member in order and decodes each whole (a solid archive
//     is decoded once), frame by frame: header fields, decoded size,
//     CRC-32, and the first bytes of a member of at most 65535 bytes.
//   purgex-listed extract FORMAT MEMORY CPU DECODED WANTED START INDEX BOUND
//     the member frame of entry INDEX, then its data, at most BOUND bytes.
// The archive is read from offset START of the file (the end of a
// self-extractor's stub), so that libarchive reads it whatever the stub's
// length.
// Both end with an end frame. Linked with zlib alone; libarchive is loaded
// by name.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive/archive.h"
#include "archive/listed_wire.h"

using namespace listed_wire;

// Every allocation failure of the process, libarchive's and its
// decompressors' included, is seen here: malloc, calloc and realloc are
// glibc's own behind a check, so an archive that needs more memory than the
// bound is told apart from a damaged one whatever the library says of it.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

volatile bool allocation_failed = false;

}  // namespace

extern "C" void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  if (p == nullptr && size != 0) allocation_failed = true;
  return p;
}

extern "C" void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) allocation_failed = true;
  return p;
}

extern "C" void* realloc(void* old, size_t size) {
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0) allocation_failed = true;
  return p;
}

namespace {

// libarchive is loaded by name, not linked, so that a system where it
// cannot be loaded gets an answer saying so. Every libarchive 3 has this
// name; a version 4 would need a look first.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000, "libarchive 3 expected");
constexpr char kLibarchiveName[] = "libarchive.so.13";

// The libarchive calls this program makes, each named once: the table's
// fields have the names and the types of libarchive's header.
#define LIBARCHIVE_CALLS(CALL) \
  CALL(archive_read_new) \
  CALL(archive_read_free) \
  CALL(archive_read_support_format_rar) \
  CALL(archive_read_support_format_rar5) \
  CALL(archive_read_support_format_7zip) \
  CALL(archive_read_support_format_tar) \
  CALL(archive_read_support_format_gnutar) \
  CALL(archive_read_support_filter_gzip) \
  CALL(archive_read_support_filter_bzip2) \
  CALL(archive_read_support_filter_xz) \
  CALL(archive_read_set_format_option) \
  CALL(archive_read_set_read_callback) \
  CALL(archive_read_set_seek_callback) \
  CALL(archive_read_set_skip_callback) \
  CALL(archive_read_set_callback_data) \
  CALL(archive_read_open1) \
  CALL(archive_read_next_header) \
  CALL(archive_read_data) \
  CALL(archive_error_string) \
  CALL(archive_errno) \
  CALL(archive_set_error) \
  CALL(archive_entry_pathname) \
  CALL(archive_entry_pathname_utf8) \
  CALL(archive_entry_size_is_set) \
  CALL(archive_entry_size) \
  CALL(archive_entry_is_encrypted) \
  CALL(archive_entry_filetype) \
  CALL(archive_entry_mode) \
  CALL(archive_entry_hardlink) \
  CALL(archive_read_header_position)

struct Libarchive {
#define CALL(name) decltype(&::name) name;
  LIBARCHIVE_CALLS(CALL)
#undef CALL
};

Libarchive la;

// Loads libarchive and finds its calls; false, with why, when it cannot.
bool load(std::string* why) {
  void* l = dlopen(kLibarchiveName, RTLD_NOW | RTLD_LOCAL);
  if (l == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : "dlopen failed";
    return false;
  }
  bool all = true;
#define CALL(name) all = all && (la.name = reinterpret_cast<decltype(&::name)>(dlsym(l, #name))) != nullptr;
  LIBARCHIVE_CALLS(CALL)
#undef CALL
  if (!all) *why = std::string(kLibarchiveName) + " lacks a call this program makes";
  return all;
}
#undef LIBARCHIVE_CALLS

constexpr size_t kBlock = 65536;

// What the reading is held to, from the command line.
struct Bounds {
  ArchiveFormat format = kArchiveFormatUnknown;
  uint64_t memory = 0;   // bytes the reading may allocate
  uint64_t cpu = 0;      // seconds of CPU time
  uint64_t decoded = 0;  // bytes decompressed, all members together
  std::string wanted;    // by size to kMaxHead: '1' where a member's bytes are kept whole; empty for all
};

// True when a member of size bytes by its header is kept whole.
bool wanted_whole(const Bounds& b, uint64_t size) {
  return size <= kMaxHead && (b.wanted.empty() || b.wanted[static_cast<size_t>(size)] == '1');
}

// Writes all of the bytes to standard output; exits when the reader of the
// other end is gone.
void send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(1, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    at += static_cast<size_t>(n);
  }
}

// The end frame, and the exit. A reading that failed after an allocation
// did failed for the memory bound, whatever libarchive made of it (one
// that recovered and read the archive whole stands).
[[noreturn]] void finish(ArchiveStatus status, std::string_view reason) {
  if (allocation_failed && status != kArchiveOk) {
    status = kArchiveUnsafe;
    reason = "too costly to examine: memory";
  }
  std::string payload;
  put(&payload, static_cast<uint32_t>(status), 4);
  put_text(&payload, reason.substr(0, kMaxReason));
  send(frame(kEnd, payload));
  _exit(0);
}

// The bounds on this process, set before the archive is read. The memory
// bound counts what the reading allocates (RLIMIT_DATA: the heap and the
// private mappings), and the address space is held to what the libraries
// mapped at the start plus that bound.
bool set_bounds(const Bounds& b) {
  struct rlimit cpu = {static_cast<rlim_t>(b.cpu), static_cast<rlim_t>(b.cpu + 1)};
  struct rlimit none = {0, 0};
  struct rlimit data = {static_cast<rlim_t>(b.memory), static_cast<rlim_t>(b.memory)};
  long pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld", &pages) != 1) pages = 0;
    fclose(f);
  }
  const uint64_t mapped = static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct rlimit space = {static_cast<rlim_t>(mapped + b.memory), static_cast<rlim_t>(mapped + b.memory)};
  prctl(PR_SET_DUMPABLE, 0);
  return pages > 0 && setrlimit(RLIMIT_CORE, &none) == 0 && setrlimit(RLIMIT_FSIZE, &none) == 0 &&
         setrlimit(RLIMIT_CPU, &cpu) == 0 && setrlimit(RLIMIT_DATA, &data) == 0 &&
         setrlimit(RLIMIT_AS, &space) == 0;
}

// The archive on standard input from base on, read in blocks from our own
// offset.
struct Source {
  uint64_t base = 0;  // the archive's first byte in the file
  uint64_t size = 0;  // its bytes from there
  uint64_t at = 0;
  char block[kBlock];
};

la_ssize_t on_read(struct archive* a, void* user, const void** buffer) {
  auto* s = static_cast<Source*>(user);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, s->size - std::min(s->at, s->size)));
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(0, s->block + got, n - got, static_cast<off_t>(s->base + s->at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      la.archive_set_error(a, EIO, "cannot read the archive");
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  s->at += n;
  *buffer = s->block;
  return static_cast<la_ssize_t>(n);
}

la_int64_t on_seek(struct archive*, void* user, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(user);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->at) : static_cast<int64_t>(s->size);
  const int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  s->at = static_cast<uint64_t>(to);
  return to;
}

la_int64_t on_skip(struct archive*, void* user, la_int64_t request) {
  auto* s = static_cast<Source*>(user);
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(request), s->size - std::min(s->at, s->size));
  s->at += n;
  return static_cast<la_int64_t>(n);
}

// libarchive's text of the reader's last error.
std::string error_of(struct archive* a) {
  const char* text = la.archive_error_string(a);
  return text != nullptr ? text : "libarchive reports an error";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return s;
}

// True when libarchive's failure to decode a member's data is a feature it
// lacks (a method, a filter, encryption), not damage: the member is then
// not examined, and the archive still read.
bool lacks_feature(const std::string& message) {
  const std::string text = lower(message);
  for (const char* word : {"unsupported", "not supported", "encrypt", "passphrase", "unknown filter", "can't handle", "unexpected codec", "unknown codec", "unavailable"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The end of a failed reading: memory when an allocation failed; encrypted
// headers and other features libarchive lacks (a solid RAR of stored
// members) unsupported; not the format
// when nothing was read yet; the rest damage.
[[noreturn]] void fail_with(struct archive* a, bool opening) {
  const std::string message = error_of(a);
  const std::string text = lower(message);
  if (la.archive_errno(a) == ENOMEM || text.find("memory") != std::string::npos)
    finish(kArchiveUnsafe, "too costly to examine: memory");
  if (text.find("encrypt") != std::string::npos || text.find("passphrase") != std::string::npos)
    finish(kArchiveUnsupported, "encrypted: " + message);
  if (text.find("dictionary") != std::string::npos)
    finish(kArchiveUnsupported, "a dictionary libarchive does not take: " + message);
  if (lacks_feature(message)) finish(kArchiveUnsupported, "libarchive cannot read it: " + message);
  if (opening && text.find("unrecognized archive format") != std::string::npos) finish(kArchiveNotFormat, message);
  finish(kArchiveDamaged, message);
}

struct Closer {
  void operator()(struct archive* a) const { la.archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, Closer>;

// A reader of the one format over *source, opened; exits when it cannot be.
// A tar's reader reads on past an end of archive (GNU tar -i, cat a.tar
// b.tar), so that no member there goes unseen, unless past_end is false: then it stops there, as tar does.
Reader open_reader(ArchiveFormat format, Source* source, bool past_end = true) {
  Reader reader(la.archive_read_new());
  struct archive* a = reader.get();
  if (a == nullptr) finish(kArchiveUnsafe, "too costly to examine: memory");
  if (format == kArchiveFormatRar) {
    la.archive_read_support_format_rar(a);
    la.archive_read_support_format_rar5(a);
  } else if (format == kArchiveFormatSevenZip) {
    la.archive_read_support_format_7zip(a);
  } else {
    la.archive_read_support_format_tar(a);
    la.archive_read_support_format_gnutar(a);
    la.archive_read_support_filter_gzip(a);
    la.archive_read_support_filter_bzip2(a);
    la.archive_read_support_filter_xz(a);
    if (past_end && la.archive_read_set_format_option(a, "tar", "read_concatenated_archives", "1") != ARCHIVE_OK)
      finish(kArchiveUnsupported, "libarchive cannot read members after a tar's end");
  }
  la.archive_read_set_read_callback(a, on_read);
  la.archive_read_set_seek_callback(a, on_seek);
  la.archive_read_set_skip_callback(a, on_skip);
  la.archive_read_set_callback_data(a, source);
  if (la.archive_read_open1(a) != ARCHIVE_OK) fail_with(a, true);
  return reader;
}

// What one member's header says, and what decoding it found.
struct Member {
  uint32_t index = 0;
  Type type = kRegular;
  uint8_t flags = 0;
  uint32_t mode = 0;
  uint64_t header_size = 0;
  uint64_t decoded_size = 0;
  uint32_t crc = 0;
  std::string name;
  std::string undecodable;
  std::string head;
};

// RAR 5's variable-length number at *at in bytes, moved past; false when
// it runs past them.
bool vint(std::string_view bytes, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; *at < bytes.size() && shift < 64; shift += 7) {
    const unsigned char c = static_cast<unsigned char>(bytes[(*at)++]);
    *value |= static_cast<uint64_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// The RAR 5 block at offset: true when it parses with its CRC holding;
// *type, *encrypted (a file or service header with an encryption record)
// and *next (the offset after its data) from it.
bool rar5_block_at(uint64_t offset, uint64_t* type, bool* encrypted, uint64_t* next) {
  char buffer[4096];
  const ssize_t n = pread(0, buffer, sizeof buffer, static_cast<off_t>(offset));
  if (n < 8) return false;
  const std::string_view h(buffer, static_cast<size_t>(n));
  size_t at = 4;
  uint64_t size = 0, flags = 0, extra = 0, data = 0;
  if (!vint(h, &at, &size) || size > h.size() - at) return false;
  const size_t end = at + static_cast<size_t>(size);
  uint32_t stored = 0;
  for (int i = 3; i >= 0; --i) stored = stored << 8 | static_cast<unsigned char>(h[static_cast<size_t>(i)]);
  if (crc32(0, reinterpret_cast<const Bytef*>(h.data() + 4), static_cast<uInt>(end - 4)) != stored) return false;
  if (!vint(h, &at, type) || !vint(h, &at, &flags)) return false;
  if ((flags & 1) != 0 && !vint(h, &at, &extra)) return false;
  if ((flags & 2) != 0 && !vint(h, &at, &data)) return false;
  if (extra > end - at) return false;
  *encrypted = false;
  for (at = end - static_cast<size_t>(extra); at < end;) {
    uint64_t record = 0, kind = 0;
    if (!vint(h, &at, &record) || record == 0 || record > end - at) return false;
    const size_t start = at;
    if (!vint(h, &at, &kind)) return false;
    *encrypted = *encrypted || kind == 1;
    at = start + static_cast<size_t>(record);
  }
  *next = offset + end + data;
  return true;
}

// True when the RAR 5 file header that libarchive read last has an
// encryption record: libarchive 3.6 reads such data as if it were plain.
// offset is where libarchive started that read: the file header itself,
// or a block before it (the signature, the main header, a service
// header), or, for the first member, the start of a self-extractor.
bool rar5_encrypted_after(uint64_t offset) {
  static constexpr char kSignature[] = "Rar!\x1a\x07\x01\x00";
  static constexpr size_t kStubScan = 1u << 20;
  std::string head(offset == 0 ? kStubScan + 8 : 8, '\0');
  const ssize_t n = pread(0, head.data(), head.size(), static_cast<off_t>(offset));
  if (n < 8) return false;
  head.resize(static_cast<size_t>(n));
  const size_t signature = offset == 0 ? head.find(std::string_view(kSignature, 8)) : head.rfind(kSignature, 0);
  if (signature != std::string::npos) offset += signature + 8;
  for (int blocks = 0; blocks < 16; ++blocks) {
    uint64_t type = 0, next = 0;
    bool encrypted = false;
    if (!rar5_block_at(offset, &type, &encrypted, &next)) return false;
    if (type == 2) return encrypted;
    offset = next;
  }
  return false;
}

// The entry's fields; a RAR 5 member whose header has an encryption record
// is encrypted, whatever libarchive says of it. A name longer than a frame
// holds ends the reading as unsafe: cut short it would be another name.
Member member_of(struct archive* a, struct archive_entry* e, uint32_t index, ArchiveFormat format) {
  Member m;
  m.index = index;
  const char* utf8 = la.archive_entry_pathname_utf8(e);
  const char* raw = utf8 != nullptr ? utf8 : la.archive_entry_pathname(e);
  const size_t length = raw != nullptr ? strlen(raw) : 0;
  if (length > kMaxName)
    finish(kArchiveUnsafe, "a member name of " + std::to_string(length) + " bytes, over the limit of " +
                               std::to_string(kMaxName));
  m.name = std::string(raw != nullptr ? raw : "", length);
  const mode_t type = la.archive_entry_filetype(e);
  m.type = la.archive_entry_hardlink(e) != nullptr ? kHardlink
           : type == AE_IFREG                  ? kRegular
           : type == AE_IFDIR                  ? kDirectory
           : type == AE_IFLNK                  ? kSymlink
                                               : kSpecial;
  m.mode = static_cast<uint32_t>(la.archive_entry_mode(e));
  if (la.archive_entry_size_is_set(e)) {
    m.flags |= kSizeSet;
    m.header_size = static_cast<uint64_t>(la.archive_entry_size(e));
  }
  if (la.archive_entry_is_encrypted(e)) m.flags |= kEncrypted;
  const la_int64_t at = la.archive_read_header_position(a);
  if (format == kArchiveFormatRar && at >= 0 && rar5_encrypted_after(static_cast<uint64_t>(at))) m.flags |= kEncrypted;
  return m;
}

std::string payload_of(const Member& m) {
  std::string p;
  put(&p, m.index, 4);
  put(&p, m.type, 1);
  put(&p, m.flags, 1);
  put(&p, m.mode, 4);
  put(&p, m.header_size, 8);
  put(&p, m.decoded_size, 8);
  put(&p, m.crc, 4);
  put_text(&p, m.name);
  put_text(&p, m.undecodable.substr(0, kMaxReason));
  put_text(&p, m.head);
  return p;
}

// How decoding one member's data ended.
enum Decoded { kWhole, kLacking, kBroken };

// Decodes the current entry's data whole into *m: its size, CRC-32 and
// first bytes (up to keep); each piece also to the program (when bound is
// given), at most *bound bytes. *decoded counts the bytes of the whole
// archive; the reading ends past bounds.decoded, and when memory ran out.
// kLacking leaves m->undecodable saying which feature libarchive lacks;
// kBroken leaves libarchive's message in *broken.
Decoded decode(struct archive* a, const Bounds& bounds, size_t keep, Member* m, uint64_t* decoded,
               std::string* broken, const uint64_t* bound = nullptr) {
  char buffer[kBlock];
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    const la_ssize_t n = la.archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      const std::string message = error_of(a);
      if (allocation_failed || la.archive_errno(a) == ENOMEM) finish(kArchiveUnsafe, "too costly to examine: memory");
      m->head.clear();
      if (!lacks_feature(message)) return *broken = message, kBroken;
      m->undecodable = "libarchive cannot decode it: " + message;
      return kLacking;
    }
    const size_t got = static_cast<size_t>(n);
    *decoded += got;
    if (*decoded > bounds.decoded) finish(kArchiveUnsafe, "too costly to examine: bytes decompressed");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got));
    if (m->head.size() < keep) m->head.append(buffer, std::min(got, keep - m->head.size()));
    if (bound != nullptr) {
      if (m->decoded_size + got > *bound) finish(kArchiveTooBig, "more bytes than the bound");
      send(frame(kData, std::string_view(buffer, got)));
    }
    m->decoded_size += got;
  }
  m->crc = static_cast<uint32_t>(crc);
  m->flags |= kDecoded;
  return kWhole;
}

// True when the tar in *source, read as tar reads it (to its end of
// archive), ends after members members: then what a reading past the end
// failed on lies after the end, bytes that no reader takes for members.
bool tar_ends_after(const Source& source, uint32_t members) {
  static Source again;
  again.size = source.size;
  Reader reader = open_reader(kArchiveFormatTar, &again, false);
  for (uint32_t n = 0;; ++n) {
    struct archive_entry* e = nullptr;
    const int rc = la.archive_read_next_header(reader.get(), &e);
    if (rc == ARCHIVE_EOF) return n == members;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return false;
  }
}

// The end of a tar's reading past its end of archive, once something
// there was no tar header: more such bytes up to the file's end are no
// members and the reading ends well, a member among them (GNU tar -i finds
// it) leaves the archive damaged, as the bytes before it are.
[[noreturn]] void finish_past_end(struct archive* a) {
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = la.archive_read_next_header(a, &e);
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN)
      finish(kArchiveDamaged, "bytes after the tar's end that are no tar header, then a member");
    if (rc != ARCHIVE_RETRY) finish(kArchiveOk, "");
  }
}

// Every member in order, each decoded whole; all the bytes of those of at
// most kMaxHead bytes, the first kStartHead of the others, kept while all
// kept stay within kMaxHeads. A
// member libarchive cannot decode leaves its reader in a state it does not
// recover from (the next member of its folder, or the next header, fails):
// so the first failure after one is tried again on a new reader, which
// passes the members sent already without decoding them.
[[noreturn]] void list(const Bounds& bounds, Source* source) {
  Reader reader = open_reader(bounds.format, source);
  uint64_t decoded = 0, heads = 0;
  uint32_t index = 0;    // the entry the next header gives
  uint32_t sent = 0;     // the members sent: the next to send
  bool lacking = false;  // a member on this reader could not be decoded
  for (;;) {
    struct archive* a = reader.get();
    struct archive_entry* e = nullptr;
    const int rc = la.archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF && index < sent) finish(kArchiveDamaged, "the archive reads differently a second time");
    if (rc == ARCHIVE_EOF) break;
    bool again = rc != ARCHIVE_OK && rc != ARCHIVE_WARN;
    if (again && bounds.format == kArchiveFormatTar && tar_ends_after(*source, sent)) finish_past_end(a);
    if (again && !lacking) fail_with(a, sent == 0);
    if (!again && index++ < sent) continue;
    Member m;
    if (!again) {
      m = member_of(a, e, sent, bounds.format);
      std::string broken;
      const bool readable = m.type == kRegular && !(m.flags & kEncrypted);
      const size_t wanted = wanted_whole(bounds, m.header_size) ? kMaxHead : kStartHead;
      const size_t keep = heads + wanted <= kMaxHeads ? wanted : 0;
      const Decoded d = readable ? decode(a, bounds, keep, &m, &decoded, &broken) : kWhole;
      if (d == kBroken && !lacking) finish(kArchiveDamaged, "member \"" + m.name.substr(0, 200) + "\": " + broken);
      again = d == kBroken;
      lacking = lacking || d == kLacking;
    }
    if (again) {
      reader.reset();
      source->at = 0;
      reader = open_reader(bounds.format, source);
      index = 0;
      lacking = false;
      continue;
    }
    if (!wanted_whole(bounds, m.decoded_size)) m.head.resize(std::min(m.head.size(), kStartHead));
    heads += m.head.size();
    send(frame(kMember, payload_of(m)));
    ++sent;
  }
  finish(kArchiveOk, "");
}

// The member at index: its frame, then its data.
[[noreturn]] void extract(const Bounds& bounds, Source* source, uint32_t wanted, uint64_t bound) {
  Reader reader = open_reader(bounds.format, source);
  struct archive* a = reader.get();
  uint64_t decoded = 0;
  for (uint32_t index = 0;; ++index) {
    struct archive_entry* e = nullptr;
    const int rc = la.archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) finish(kArchiveDamaged, "the member is no longer in the archive");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail_with(a, index == 0);
    if (index < wanted) continue;
    Member m = member_of(a, e, index, bounds.format);
    send(frame(kMember, payload_of(m)));
    std::string broken;
    const Decoded d = m.type == kRegular && !(m.flags & kEncrypted) ? decode(a, bounds, 0, &m, &decoded, &broken, &bound)
                                                                  : kWhole;
    if (d == kBroken) finish(kArchiveDamaged, broken);
    if (d == kLacking) finish(kArchiveUnsupported, m.undecodable);
    finish(kArchiveOk, "");
  }
}

// The number in text, or false.
bool number(const char* text, uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The wanted sizes' argument: "all" (every size, *out empty), or one digit
// 0 or 1 a size to kMaxHead.
bool wanted_sizes(const char* text, std::string* out) {
  out->clear();
  if (strcmp(text, kWantedAll) == 0) return true;
  const std::string_view digits(text);
  if (digits.size() != kMaxHead + 1 || digits.find_first_not_of("01") != std::string_view::npos) return false;
  out->assign(digits);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The name as UTF-8 whatever the caller's locale.
  setlocale(LC_ALL, "C.UTF-8");
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const bool listing = argc == 8 && strcmp(argv[1], kModeList) == 0;
  const bool extracting = argc == 10 && strcmp(argv[1], kModeExtract) == 0;
  Bounds bounds;
  uint64_t format = 0, start = 0, index = 0, bound = 0;
  if (!(listing || extracting) || !number(argv[2], &format) || !number(argv[3], &bounds.memory) ||
      !number(argv[4], &bounds.cpu) || !number(argv[5], &bounds.decoded) ||
      !wanted_sizes(argv[6], &bounds.wanted) || !number(argv[7], &start) ||
      (extracting && (!number(argv[8], &index) || !number(argv[9], &bound) || index > UINT32_MAX)) ||
      (format != kArchiveFormatRar && format != kArchiveFormatSevenZip && format != kArchiveFormatTar)) {
    static const char kUsage[] =
        "usage: purgex-listed list|extract FORMAT MEMORY CPU DECODED WANTED START [INDEX BOUND]\n";
    if (write(2, kUsage, sizeof kUsage - 1) < 0) return 2;
    return 2;
  }
  bounds.format = static_cast<ArchiveFormat>(format);
  std::string why;
  if (!load(&why)) finish(kArchiveUnsupported, "libarchive cannot be loaded: " + why);
  static Source source;
  struct stat st {};
  if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || start > static_cast<uint64_t>(st.st_size))
    finish(kArchiveIoError, "cannot look at the archive");
  source.base = start;
  source.size = static_cast<uint64_t>(st.st_size) - start;
  if (!set_bounds(bounds)) finish(kArchiveIoError, "cannot set the bounds of the archive's reader");
  try {
    if (listing) list(bounds, &source);
    extract(bounds, &source, static_cast<uint32_t>(index), bound);
  } catch (const std::bad_alloc&) {
    finish(kArchiveUnsafe, "too costly to examine: memory");
  }
}
