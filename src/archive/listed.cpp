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

// The libarchive calls this file makes, with the types of its header.
struct Libarchive {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_support_format_rar) support_rar;
  decltype(&archive_read_support_format_rar5) support_rar5;
  decltype(&archive_read_support_format_7zip) support_7zip;
  decltype(&archive_read_support_format_tar) support_tar;
  decltype(&archive_read_support_format_gnutar) support_gnutar;
  decltype(&archive_read_support_filter_gzip) support_gzip;
  decltype(&archive_read_support_filter_bzip2) support_bzip2;
  decltype(&archive_read_support_filter_xz) support_xz;
  decltype(&archive_read_set_read_callback) set_read_callback;
  decltype(&archive_read_set_seek_callback) set_seek_callback;
  decltype(&archive_read_set_skip_callback) set_skip_callback;
  decltype(&archive_read_set_callback_data) set_callback_data;
  decltype(&archive_read_open1) open1;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_error_string) error_string;
  decltype(&archive_set_error) set_error;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_is_encrypted) entry_is_encrypted;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_mode) entry_mode;
  decltype(&archive_entry_hardlink) entry_hardlink;
};

template <typename F>
bool find(void* library, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(library, name));
  return *f != nullptr;
}

// Loads libarchive and finds its calls; false, with why, when it cannot.
bool load(Libarchive* la, std::string* why) {
  void* l = dlopen(kLibarchiveName, RTLD_NOW | RTLD_LOCAL);
  if (l == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : "dlopen failed";
    return false;
  }
  const bool all =
      find(l, "archive_read_new", &la->read_new) && find(l, "archive_read_free", &la->read_free) &&
      find(l, "archive_read_support_format_rar", &la->support_rar) &&
      find(l, "archive_read_support_format_rar5", &la->support_rar5) &&
      find(l, "archive_read_support_format_7zip", &la->support_7zip) &&
      find(l, "archive_read_support_format_tar", &la->support_tar) &&
      find(l, "archive_read_support_format_gnutar", &la->support_gnutar) &&
      find(l, "archive_read_support_filter_gzip", &la->support_gzip) &&
      find(l, "archive_read_support_filter_bzip2", &la->support_bzip2) &&
      find(l, "archive_read_support_filter_xz", &la->support_xz) &&
      find(l, "archive_read_set_read_callback", &la->set_read_callback) &&
      find(l, "archive_read_set_seek_callback", &la->set_seek_callback) &&
      find(l, "archive_read_set_skip_callback", &la->set_skip_callback) &&
      find(l, "archive_read_set_callback_data", &la->set_callback_data) &&
      find(l, "archive_read_open1", &la->open1) && find(l, "archive_read_next_header", &la->next_header) &&
      find(l, "archive_read_data", &la->read_data) && find(l, "archive_error_string", &la->error_string) &&
      find(l, "archive_set_error", &la->set_error) && find(l, "archive_entry_pathname", &la->entry_pathname) &&
      find(l, "archive_entry_size_is_set", &la->entry_size_is_set) && find(l, "archive_entry_size", &la->entry_size) &&
      find(l, "archive_entry_is_encrypted", &la->entry_is_encrypted) &&
      find(l, "archive_entry_filetype", &la->entry_filetype) && find(l, "archive_entry_mode", &la->entry_mode) &&
      find(l, "archive_entry_hardlink", &la->entry_hardlink);
  if (!all) *why = std::string(kLibarchiveName) + " lacks a call this program makes";
  return all;
}

// The loaded calls (loaded once, for the whole run), or null with the reason.
const Libarchive* libarchive(std::string* reason) {
  static std::string why;
  static const Libarchive* loaded = [] {
    static Libarchive la;
    return load(&la, &why) ? &la : nullptr;
  }();
  if (loaded == nullptr) fail(reason, kArchiveUnsupported, "libarchive cannot be loaded: " + why);
  return loaded;
}

// The calls, where a reader exists: libarchive() loaded them before it was made.
const Libarchive& lib() { return *libarchive(nullptr); }

constexpr size_t kBlock = 65536;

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
    lib().set_error(a, EIO, "%s", reason.c_str());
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
  void operator()(struct archive* a) const { lib().read_free(a); }
};
using Reader = std::unique_ptr<struct archive, Closer>;

// The status for libarchive's error on a: encryption is unsupported, the
// rest damage (or, when nothing was read yet, not the format).
int libarchive_fail(struct archive* a, bool opening, std::string* reason) {
  const char* text = lib().error_string(a);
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
int open_reader(ArchiveFormat format, Source* source, Reader* reader, std::string* reason) {
  if (libarchive(reason) == nullptr) return kArchiveUnsupported;
  reader->reset(lib().read_new());
  struct archive* a = reader->get();
  if (a == nullptr) return fail(reason, kArchiveIoError, "libarchive cannot start");
  switch (format) {
    case kArchiveFormatRar:
      lib().support_rar(a);
      lib().support_rar5(a);
      break;
    case kArchiveFormatSevenZip:
      lib().support_7zip(a);
      break;
    case kArchiveFormatTar:
      lib().support_tar(a);
      lib().support_gnutar(a);
      lib().support_gzip(a);
      lib().support_bzip2(a);
      lib().support_xz(a);
      break;
    default:
      return fail(reason, kArchiveBadArgument, "not a format read through libarchive");
  }
  lib().set_read_callback(a, on_read);
  lib().set_seek_callback(a, on_seek);
  lib().set_skip_callback(a, on_skip);
  lib().set_callback_data(a, source);
  if (lib().open1(a) != ARCHIVE_OK) return libarchive_fail(a, true, reason);
  return kArchiveOk;
}

// The member's fields from libarchive's entry; links and special files refused.
int member_of(struct archive_entry* e, uint32_t index, ArchiveMember* m, std::string* reason) {
  const char* path = lib().entry_pathname(e);
  m->name = path != nullptr ? path : "";
  m->entry_index = index;
  m->has_crc32 = false;
  m->uncompressed_size = lib().entry_size_is_set(e) ? static_cast<uint64_t>(lib().entry_size(e)) : 0;
  m->encrypted = lib().entry_is_encrypted(e) != 0;
  mode_t type = lib().entry_filetype(e);
  m->is_directory = type == AE_IFDIR;
  m->is_symlink = type == AE_IFLNK;
  m->external_attributes = static_cast<uint32_t>(lib().entry_mode(e)) << 16;
  std::string_view trimmed(m->name);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.find_last_of("/\\");
  m->base_offset = slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1);
  if (m->is_symlink || lib().entry_hardlink(e) != nullptr)
    return fail(reason, kArchiveUnsafe, "member " + quoted(m->name) + " is a link");
  if (type != AE_IFREG && type != AE_IFDIR)
    return fail(reason, kArchiveUnsafe, "member " + quoted(m->name) + " is a special file");
  return check_member_name(m->name, reason);
}

int walk(struct archive* a, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  uint64_t names = 0;
  for (uint32_t index = 0;; ++index) {
    struct archive_entry* e = nullptr;
    int rc = lib().next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return libarchive_fail(a, index == 0, reason);
    if (archive->members.size() >= limits.max_members)
      return fail(reason, kArchiveUnsafe, "more members than the limit of " + num(limits.max_members));
    ArchiveMember m;
    int status = member_of(e, index, &m, reason);
    if (status != kArchiveOk) return status;
    names += m.name.size() + sizeof(ArchiveMember);
    if (names > limits.max_directory_bytes)
      return fail(reason, kArchiveUnsafe, "the directory is larger than the limit of " + num(limits.max_directory_bytes));
    archive->members.push_back(std::move(m));
  }
  return check_duplicates(*archive, reason);
}

// Reads the current entry's data into *data, at most bound bytes.
int read_data(struct archive* a, const ArchiveMember& m, size_t bound, std::string* data, std::string* reason) {
  std::string what = "member " + quoted(m.name) + ": ";
  char buffer[kBlock];
  for (;;) {
    la_ssize_t n = lib().read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      int status = libarchive_fail(a, false, reason);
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
int seek_cursor(int fd, ArchiveFormat format, uint32_t index, std::string* reason) {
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
  int status = file_size(fd, &cursor.source->size, reason);
  if (status == kArchiveOk) status = open_reader(format, cursor.source.get(), &cursor.reader, reason);
  if (status != kArchiveOk) cursor.reader.reset();
  return status;
}

// The magic bytes at the file's start.
bool starts(const std::string& head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() && std::string_view(head).substr(at, magic.size()) == magic;
}

}  // namespace

ArchiveFormat listed_probe(int fd) {
  uint64_t size = 0;
  std::string head;
  if (file_size(fd, &size, nullptr) != kArchiveOk ||
      read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, 512)), &head, nullptr) != kArchiveOk)
    return kArchiveFormatUnknown;
  if (starts(head, std::string_view("Rar!\x1a\x07\x00", 7)) || starts(head, std::string_view("Rar!\x1a\x07\x01\x00", 8)))
    return kArchiveFormatRar;
  if (starts(head, std::string_view("7z\xbc\xaf\x27\x1c", 6))) return kArchiveFormatSevenZip;
  if (starts(head, "\x1f\x8b") || starts(head, "BZh") || starts(head, std::string_view("\xfd" "7zXZ\0", 6)) ||
      starts(head, "ustar", 257))
    return kArchiveFormatTar;
  return kArchiveFormatUnknown;
}

int listed_read(int fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  *archive = Archive{};
  auto source = std::make_unique<Source>();
  source->fd = fd;
  int status = file_size(fd, &source->size, reason);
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

int listed_extract(int fd, ArchiveFormat format, const ArchiveMember& m, size_t bound, std::string* data,
                   std::string* reason) {
  data->clear();
  std::string what = "member " + quoted(m.name) + ": ";
  if (m.encrypted) return fail(reason, kArchiveUnsupported, what + "encrypted");
  if (m.is_directory) return kArchiveOk;
  if (m.uncompressed_size > bound)
    return fail(reason, kArchiveTooBig, what + num(m.uncompressed_size) + " bytes, over the bound of " + num(bound));
  int status = seek_cursor(fd, format, m.entry_index, reason);
  if (status != kArchiveOk) return status;
  for (;;) {
    struct archive_entry* e = nullptr;
    struct archive* a = cursor.reader.get();
    int rc = lib().next_header(a, &e);
    const uint32_t index = cursor.next++;
    if (rc == ARCHIVE_EOF) status = fail(reason, kArchiveDamaged, what + "no longer in the archive");
    else if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) status = libarchive_fail(a, false, reason);
    if (status != kArchiveOk) break;
    if (index < m.entry_index) continue;
    const char* path = lib().entry_pathname(e);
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
