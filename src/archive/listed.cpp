// RAR, 7z and tar through libarchive, read from the file descriptor with
// pread at our own offset (the descriptor's position is left alone). Only the
// one format asked for is enabled, so a file is never read as another.
// libarchive is loaded the first time such an archive is read: a run that
// meets none does not load it and the ten libraries it needs (3 ms a start
// here, most of a small upload's test).
#include "archive/listed.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/archive_io.h"

using namespace archive_io;

namespace {

// Every libarchive 3 has this name; a version 4 would need a look first.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000, "libarchive 3 expected");
constexpr char kLibarchiveName[] = "libarchive.so.13";

// The libarchive calls this file makes, each named once: the table's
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
  CALL(archive_read_set_read_callback) \
  CALL(archive_read_set_seek_callback) \
  CALL(archive_read_set_skip_callback) \
  CALL(archive_read_set_callback_data) \
  CALL(archive_read_open1) \
  CALL(archive_read_next_header) \
  CALL(archive_read_data) \
  CALL(archive_error_string) \
  CALL(archive_set_error) \
  CALL(archive_entry_pathname) \
  CALL(archive_entry_size_is_set) \
  CALL(archive_entry_size) \
  CALL(archive_entry_is_encrypted) \
  CALL(archive_entry_filetype) \
  CALL(archive_entry_mode) \
  CALL(archive_entry_hardlink)

struct Libarchive {
#define CALL(name) decltype(&::name) name;
  LIBARCHIVE_CALLS(CALL)
#undef CALL
};

// Loads libarchive and finds its calls; false, with why, when it cannot.
bool load(Libarchive* la, std::string* why) {
  void* l = dlopen(kLibarchiveName, RTLD_NOW | RTLD_LOCAL);
  if (l == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : "dlopen failed";
    return false;
  }
  bool all = true;
#define CALL(name) all = all && (la->name = reinterpret_cast<decltype(&::name)>(dlsym(l, #name))) != nullptr;
  LIBARCHIVE_CALLS(CALL)
#undef CALL
  if (!all) *why = std::string(kLibarchiveName) + " lacks a call this program makes";
  return all;
}
#undef LIBARCHIVE_CALLS

// The loaded calls (loaded once, for the whole run), or null with the reason.
const Libarchive* libarchive(std::string* reason) {
  static std::string why;
  static const Libarchive* loaded = [] {
    static Libarchive la;
    return load(&la, &why) ? &la : nullptr;
  }();
  if (loaded == nullptr && reason != nullptr) *reason = "libarchive cannot be loaded: " + why;
  return loaded;
}

// The calls, where a reader exists: libarchive() loaded them before it was made.
const Libarchive& lib() { return *libarchive(nullptr); }

constexpr size_t kBlock = 65536;
constexpr size_t kTarBlock = 512;  // a tar header, and what the probe reads

// The reader's source: the file in blocks from our own offset.
struct Source {
  int fd;
  uint64_t size;
  uint64_t at = 0;
  char block[kBlock];
};

la_ssize_t on_read(struct archive* a, void* user, const void** buffer) {
  auto* s = static_cast<Source*>(user);
  size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, s->size - std::min(s->at, s->size)));
  if (n == 0) return 0;
  std::string reason;
  if (read_at(s->fd, s->at, n, s->block, &reason) != kArchiveOk) {
    lib().archive_set_error(a, EIO, "%s", reason.c_str());
    return -1;
  }
  s->at += n;
  *buffer = s->block;
  return static_cast<la_ssize_t>(n);
}

la_int64_t on_seek(struct archive*, void* user, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(user);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->at) : static_cast<int64_t>(s->size);
  int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  s->at = static_cast<uint64_t>(to);
  return to;
}

la_int64_t on_skip(struct archive*, void* user, la_int64_t request) {
  auto* s = static_cast<Source*>(user);
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(request), s->size - std::min(s->at, s->size));
  s->at += n;
  return static_cast<la_int64_t>(n);
}

struct Closer {
  void operator()(struct archive* a) const { lib().archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, Closer>;

// The status for libarchive's error on a: encryption is unsupported, the
// rest damage (or, when nothing was read yet, not the format).
ArchiveStatus libarchive_fail(struct archive* a, bool opening, std::string* reason) {
  const char* text = lib().archive_error_string(a);
  std::string message = text != nullptr ? text : "libarchive reports an error";
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  if (lower.find("encrypt") != std::string::npos || lower.find("passphrase") != std::string::npos)
    return fail(reason, kArchiveUnsupported, "encrypted: " + message);
  if (lower.find("dictionary") != std::string::npos || lower.find("memory") != std::string::npos)
    return fail(reason, kArchiveUnsupported, "needs more memory than allowed: " + message);
  if (opening && lower.find("unrecognized archive format") != std::string::npos)
    return fail(reason, kArchiveNotFormat, message);
  return fail(reason, kArchiveDamaged, message);
}

// Opens a reader of the one format over *source.
ArchiveStatus open_reader(ArchiveFormat format, Source* source, Reader* reader, std::string* reason) {
  if (libarchive(reason) == nullptr) return kArchiveUnsupported;
  reader->reset(lib().archive_read_new());
  struct archive* a = reader->get();
  if (a == nullptr) return fail(reason, kArchiveIoError, "libarchive cannot start");
  switch (format) {
    case kArchiveFormatRar:
      lib().archive_read_support_format_rar(a);
      lib().archive_read_support_format_rar5(a);
      break;
    case kArchiveFormatSevenZip:
      lib().archive_read_support_format_7zip(a);
      break;
    case kArchiveFormatTar:
      lib().archive_read_support_format_tar(a);
      lib().archive_read_support_format_gnutar(a);
      lib().archive_read_support_filter_gzip(a);
      lib().archive_read_support_filter_bzip2(a);
      lib().archive_read_support_filter_xz(a);
      break;
    default:
      return fail(reason, kArchiveBadArgument, "not a format read through libarchive");
  }
  lib().archive_read_set_read_callback(a, on_read);
  lib().archive_read_set_seek_callback(a, on_seek);
  lib().archive_read_set_skip_callback(a, on_skip);
  lib().archive_read_set_callback_data(a, source);
  if (lib().archive_read_open1(a) != ARCHIVE_OK) return libarchive_fail(a, true, reason);
  return kArchiveOk;
}

// The member's fields from libarchive's entry; links and special files refused.
ArchiveStatus member_of(struct archive_entry* e, uint32_t index, ArchiveMember* m, std::string* reason) {
  const char* path = lib().archive_entry_pathname(e);
  m->name = path != nullptr ? path : "";
  m->entry_index = index;
  m->has_crc32 = false;
  m->uncompressed_size = lib().archive_entry_size_is_set(e) ? static_cast<uint64_t>(lib().archive_entry_size(e)) : 0;
  m->encrypted = lib().archive_entry_is_encrypted(e) != 0;
  mode_t type = lib().archive_entry_filetype(e);
  m->is_directory = type == AE_IFDIR;
  m->is_symlink = type == AE_IFLNK;
  m->external_attributes = static_cast<uint32_t>(lib().archive_entry_mode(e)) << 16;
  std::string_view trimmed(m->name);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.find_last_of("/\\");
  m->base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  if (m->is_symlink || lib().archive_entry_hardlink(e) != nullptr)
    return fail(reason, kArchiveUnsafe, "member " + quoted(m->name) + " is a link");
  if (type != AE_IFREG && type != AE_IFDIR)
    return fail(reason, kArchiveUnsafe, "member " + quoted(m->name) + " is a special file");
  return check_member_name(m->name, reason);
}

ArchiveStatus walk(struct archive* a, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  uint64_t names = 0;
  for (uint32_t index = 0;; ++index) {
    struct archive_entry* e = nullptr;
    int rc = lib().archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return libarchive_fail(a, index == 0, reason);
    if (archive->members.size() >= limits.max_members)
      return fail(reason, kArchiveUnsafe, "more members than the limit of " + num(limits.max_members));
    ArchiveMember m;
    ArchiveStatus status = member_of(e, index, &m, reason);
    if (status != kArchiveOk) return status;
    names += m.name.size() + sizeof(ArchiveMember);
    if (names > limits.max_directory_bytes)
      return fail(reason, kArchiveUnsafe, "the directory is larger than the limit of " + num(limits.max_directory_bytes));
    archive->members.push_back(std::move(m));
  }
  return check_duplicates(*archive, reason);
}

// Reads the current entry's data into *data, at most bound bytes.
ArchiveStatus read_data(struct archive* a, const ArchiveMember& m, size_t bound, std::string* data,
                        std::string* reason) {
  std::string what = "member " + quoted(m.name) + ": ";
  char buffer[kBlock];
  for (;;) {
    la_ssize_t n = lib().archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ArchiveStatus status = libarchive_fail(a, false, reason);
      if (reason != nullptr) *reason = what + *reason;
      return status;
    }
    if (static_cast<size_t>(n) > bound - data->size())
      return fail(reason, kArchiveTooBig, what + "more bytes than the bound of " + num(bound));
    data->append(buffer, static_cast<size_t>(n));
  }
  if (data->size() != m.uncompressed_size)
    return fail(reason, kArchiveDamaged, what + "reads as " + num(data->size()) + " bytes, not " + num(m.uncompressed_size));
  return kArchiveOk;
}

// The reader of the last extraction on this thread, kept open so that
// members asked for in the archive's order are all read in one pass (a
// reopen for each would decompress a tar.gz or a solid block once per
// member). Used again only for the same file, unchanged, and a later entry.
struct Cursor {
  int fd = -1;
  ArchiveFormat format = kArchiveFormatUnknown;
  struct stat id {};
  std::unique_ptr<Source> source;
  Reader reader;
  uint32_t next = 0;  // index of the entry the next header read gives
};

thread_local Cursor cursor;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Positions the cursor before entry index of the archive in fd: the open
// reader when it has not passed it, else a new one.
ArchiveStatus seek_cursor(int fd, ArchiveFormat format, uint32_t index, std::string* reason) {
  struct stat id {};
  if (fstat(fd, &id) != 0) return fail(reason, kArchiveIoError, "cannot look at the archive");
  if (cursor.reader && cursor.fd == fd && cursor.format == format && same_file(cursor.id, id) && cursor.next <= index)
    return kArchiveOk;
  cursor.reader.reset();
  cursor.source = std::make_unique<Source>();
  cursor.source->fd = fd;
  cursor.fd = fd;
  cursor.format = format;
  cursor.id = id;
  cursor.next = 0;
  ArchiveStatus status = file_size(fd, &cursor.source->size, reason);
  if (status == kArchiveOk) status = open_reader(format, cursor.source.get(), &cursor.reader, reason);
  if (status != kArchiveOk) cursor.reader.reset();
  return status;
}

// The magic bytes at the file's start.
bool starts(std::string_view head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

// The format that the magic bytes in head, the file's first bytes, name:
// RAR, 7z, tar (a ustar header, or gzip, bzip2 or xz data that may hold
// one), else kArchiveFormatUnknown.
ArchiveFormat format_by_magic(std::string_view head) {
  if (starts(head, std::string_view("Rar!\x1a\x07\x00", 7)) || starts(head, std::string_view("Rar!\x1a\x07\x01\x00", 8)))
    return kArchiveFormatRar;
  if (starts(head, std::string_view("7z\xbc\xaf\x27\x1c", 6))) return kArchiveFormatSevenZip;
  if (starts(head, "\x1f\x8b") || starts(head, "BZh") || starts(head, std::string_view("\xfd" "7zXZ\0", 6)) ||
      starts(head, "ustar", 257))
    return kArchiveFormatTar;
  return kArchiveFormatUnknown;
}

// True when head starts with a whole tar header whose checksum field (octal,
// at 148) is the sum of its bytes with that field taken as spaces, as
// unsigned or (as old tars summed) signed bytes.
bool tar_sum_holds(std::string_view head) {
  if (head.size() < kTarBlock) return false;
  uint64_t stored = 0;
  size_t at = 148;
  while (at < 156 && head[at] == ' ') ++at;
  const size_t digits = at;
  for (; at < 156 && head[at] >= '0' && head[at] <= '7'; ++at)
    stored = stored * 8 + static_cast<uint64_t>(head[at] - '0');
  if (at == digits) return false;
  int64_t sum_unsigned = 0, sum_signed = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : head[i];
    sum_unsigned += static_cast<unsigned char>(c);
    sum_signed += static_cast<signed char>(c);
  }
  return static_cast<int64_t>(stored) == sum_unsigned || static_cast<int64_t>(stored) == sum_signed;
}

}  // namespace

ProbeBid listed_probe(const ProbeInput& file, ArchiveFormat format) {
  static_assert(kProbeHead >= kTarBlock, "the probe's head holds a tar header");
  const std::string_view head = file.head.substr(0, kTarBlock);
  if (format_by_magic(head) != format) return ProbeBid{};
  return ProbeBid{kProbeAtStart, 0, format == kArchiveFormatTar && tar_sum_holds(head) ? kProbeChecked : kProbeMagic};
}

ArchiveStatus listed_read(int fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                          std::string* reason) {
  *archive = Archive{};
  auto source = std::make_unique<Source>();
  source->fd = fd;
  ArchiveStatus status = file_size(fd, &source->size, reason);
  Reader reader;
  if (status == kArchiveOk) status = open_reader(format, source.get(), &reader, reason);
  if (status == kArchiveOk) status = walk(reader.get(), limits, archive, reason);
  if (status != kArchiveOk) {
    *archive = Archive{};
    return status;
  }
  archive->file_size = source->size;
  return kArchiveOk;
}

ArchiveStatus listed_extract(int fd, ArchiveFormat format, const ArchiveMember& m, size_t bound, std::string* data,
                             std::string* reason) {
  data->clear();
  std::string what = "member " + quoted(m.name) + ": ";
  if (m.encrypted) return fail(reason, kArchiveUnsupported, what + "encrypted");
  if (m.is_directory) return kArchiveOk;
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig, what + num(m.uncompressed_size) + " bytes, over the bound of " + num(bound));
  ArchiveStatus status = seek_cursor(fd, format, m.entry_index, reason);
  if (status != kArchiveOk) return status;
  for (;;) {
    struct archive_entry* e = nullptr;
    struct archive* a = cursor.reader.get();
    int rc = lib().archive_read_next_header(a, &e);
    const uint32_t index = cursor.next++;
    if (rc == ARCHIVE_EOF) status = fail(reason, kArchiveDamaged, what + "no longer in the archive");
    else if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) status = libarchive_fail(a, false, reason);
    if (status != kArchiveOk) break;
    if (index < m.entry_index) continue;
    const char* path = lib().archive_entry_pathname(e);
    if (path == nullptr || m.name != path) status = fail(reason, kArchiveDamaged, what + "another member is in its place");
    if (status == kArchiveOk) status = read_data(a, m, bound, data, reason);
    break;
  }
  // After a failure the reader's state is unknown: the next call opens anew.
  if (status != kArchiveOk) {
    data->clear();
    cursor.reader.reset();
  }
  return status;
}
