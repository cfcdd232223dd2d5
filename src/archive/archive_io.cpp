// Shared file and name helpers of the archive layers.
#include "archive/archive_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/crc32.h"
#include "core/parts.h"
#include "hostio/calls.h"

namespace archive_io {

namespace {

constexpr size_t kChunk = 65536;
constexpr size_t kCopyChunk = 1u << 20;

}  // namespace

std::string normal_path(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

ArchiveStatus fail(std::string* reason, ArchiveStatus status, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return status;
}

std::string num(uint64_t v) { return std::to_string(v); }

size_t printable_utf8(std::string_view text) {
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(0);
  const size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4) return 0;
  uint32_t code = lead & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0xA0, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string quoted(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const std::string_view shown = name.substr(0, 200);
  for (size_t i = 0; i < shown.size();) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    const size_t utf8 = printable_utf8(shown.substr(i));
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else if (utf8 != 0) {
      out.append(shown.substr(i, utf8));
      i += utf8;
      continue;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    ++i;
  }
  if (name.size() > 200) out += "...";
  return out + "\"";
}

namespace {

// The file's offset of the part's byte at.
off_t file_offset(ArchiveFile part, uint64_t at) { return static_cast<off_t>(part.base + at); }

// Of length bytes at offset of the part, those that lie in it.
size_t within(ArchiveFile part, uint64_t offset, size_t length) {
  if (part.length == ArchiveFile::kToEnd) return length;
  return offset >= part.length ? 0 : static_cast<size_t>(std::min<uint64_t>(length, part.length - offset));
}

}  // namespace

ArchiveStatus file_size(ArchiveFile fd, uint64_t* size, std::string* reason) {
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return fail(reason, kArchiveIoError, std::string("stat failed: ") + strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(reason, kArchiveBadArgument, "not a regular file");
  const uint64_t file = static_cast<uint64_t>(st.st_size);
  *size = std::min(file > fd.base ? file - fd.base : 0, fd.length);
  return kArchiveOk;
}

ArchiveStatus read_at(ArchiveFile fd, uint64_t offset, size_t length, void* buffer, std::string* reason) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const size_t wanted = within(fd, offset + done, length - done);
    ssize_t n = wanted == 0 ? 0 : hostio::pread(fd.fd, p + done, wanted, file_offset(fd, offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(reason, kArchiveIoError, std::string("read failed: ") + strerror(errno));
    if (n == 0) return fail(reason, kArchiveIoError, "file ended early: it changed while read");
    done += static_cast<size_t>(n);
  }
  return kArchiveOk;
}

ArchiveStatus read_string(ArchiveFile fd, uint64_t offset, size_t length, std::string* out, std::string* reason) {
  out->resize(length);
  return read_at(fd, offset, length, out->data(), reason);
}

ArchiveStatus probe_input(ArchiveFile fd, std::string* head, ProbeInput* input, std::string* reason) {
  ArchiveStatus status = file_size(fd, &input->size, reason);
  if (status == kArchiveOk)
    status = read_string(fd, 0, static_cast<size_t>(std::min<uint64_t>(input->size, kProbeHead)), head, reason);
  input->fd = fd;
  input->head = status == kArchiveOk ? std::string_view(*head) : std::string_view();
  return status;
}

ArchiveStatus write_at(ArchiveFile fd, uint64_t offset, const char* data, size_t length, std::string* reason) {
  size_t done = 0;
  if (within(fd, offset, length) != length) return fail(reason, kArchiveBadArgument, "a write past the part's end");
  while (done < length) {
    ssize_t n = hostio::pwrite(fd.fd, data + done, length - done, file_offset(fd, offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(reason, kArchiveIoError, std::string("write failed: ") + strerror(errno));
    done += static_cast<size_t>(n);
  }
  return kArchiveOk;
}

ArchiveStatus copy_range(ArchiveFile in_fd, uint64_t in_offset, ArchiveFile out_fd, uint64_t out_offset, uint64_t length,
                         std::string* reason) {
  bool kernel = true;
  std::string chunk;
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    if (kernel && (within(in_fd, in_offset, n) != n || within(out_fd, out_offset, n) != n))
      return fail(reason, kArchiveIoError, "input ended early: it changed while copied");
    if (kernel) {
      off_t in = file_offset(in_fd, in_offset), out = file_offset(out_fd, out_offset);
      ssize_t done = hostio::copy_file_range(in_fd.fd, &in, out_fd.fd, &out, n);
      if (done < 0 && errno == EINTR) continue;
      if (done > 0) {
        in_offset += static_cast<uint64_t>(done);
        out_offset += static_cast<uint64_t>(done);
        length -= static_cast<uint64_t>(done);
        continue;
      }
      if (done == 0) return fail(reason, kArchiveIoError, "input ended early: it changed while copied");
      kernel = false;  // EXDEV, ENOSYS, EINVAL, EOPNOTSUPP...: copy through memory
      chunk.resize(kChunk);
    }
    n = std::min(n, kChunk);
    ArchiveStatus status = read_at(in_fd, in_offset, n, chunk.data(), reason);
    if (status == kArchiveOk) status = write_at(out_fd, out_offset, chunk.data(), n, reason);
    if (status != kArchiveOk) return status;
    in_offset += n;
    out_offset += n;
    length -= n;
  }
  return kArchiveOk;
}

namespace {

// Compares length bytes at a_at in a_fd with those at b_at in b_fd, read in
// chunks of chunk bytes into the two buffers: *same is false at the first
// that differs. Byte for byte rather than by CRC: a memcmp is several times
// faster than two CRCs of the same bytes.
ArchiveStatus same_bytes(ArchiveFile a_fd, uint64_t a_at, ArchiveFile b_fd, uint64_t b_at, uint64_t length, std::string* a,
                         std::string* b, bool* same, std::string* reason, size_t chunk = kCopyChunk) {
  *same = true;
  a->resize(chunk);
  b->resize(chunk);
  for (uint64_t done = 0; done < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, length - done));
    ArchiveStatus status = read_at(a_fd, a_at + done, n, a->data(), reason);
    if (status == kArchiveOk) status = read_at(b_fd, b_at + done, n, b->data(), reason);
    if (status != kArchiveOk) return status;
    if (std::memcmp(a->data(), b->data(), n) != 0) {
      *same = false;
      return kArchiveOk;
    }
    done += n;
  }
  return kArchiveOk;
}

}  // namespace

uint32_t crc32_of(const void* data, size_t size) {
  return crc32_update(kCrcStart, static_cast<const unsigned char*>(data), size) ^ 0xFFFFFFFFu;
}

ArchiveStatus check_member_name(std::string_view name, std::string* reason) {
  if (name.find('\0') != std::string_view::npos)
    return fail(reason, kArchiveUnsafe, "member name " + quoted(name) + " holds a NUL byte");
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (!name.empty() && (name[0] == '/' || name[0] == '\\' || drive))
    return fail(reason, kArchiveUnsafe, "member name " + quoted(name) + " is absolute");
  std::string path = normal_path(name);
  if (path.empty()) return fail(reason, kArchiveUnsafe, "member name " + quoted(name) + " names no file");
  if (path == ".." || path.starts_with("../") || path.ends_with("/..") ||
      path.find("/../") != std::string::npos)
    return fail(reason, kArchiveUnsafe, "member name " + quoted(name) + " climbs out with ..");
  return kArchiveOk;
}

ArchiveStatus check_duplicates(const Archive& archive, std::string* reason) {
  std::vector<std::pair<std::string, uint32_t>> paths;
  paths.reserve(archive.members.size());
  for (uint32_t i = 0; i < archive.members.size(); ++i)
    paths.emplace_back(normal_path(archive.members[i].name), i);
  std::sort(paths.begin(), paths.end());
  for (size_t k = 1; k < paths.size(); ++k)
    if (paths[k].first == paths[k - 1].first)
      return fail(reason, kArchiveUnsafe, "duplicate member path: " +
                                              quoted(archive.members[paths[k - 1].second].name) + " and " +
                                              quoted(archive.members[paths[k].second].name));
  return kArchiveOk;
}

ArchiveStatus check_keep(const Archive& archive, const std::vector<bool>& keep, std::string* reason) {
  if (keep.size() != archive.members.size())
    return fail(reason, kArchiveBadArgument, "the keep list does not have one flag per member");
  return kArchiveOk;
}

namespace {

// A run whose offsets in the two files differ by whole pages is moved by
// the kernel page by page; any other offset makes the kernel's copy split
// every page, slower than a copy through memory.
constexpr uint64_t kPageBytes = 4096;
// Each thread of a copy or a check takes at least this many bytes: fewer
// are not worth a thread. The threads of a check read through smaller
// windows, which stay in the processor's cache.
constexpr uint64_t kBytesPerThread = 4u << 20;
constexpr size_t kSmallestChunk = 256u << 10;
// The disk's writing of what a copy wrote is started each time this many
// bytes more are written, so that the sync at the end has little left.
constexpr uint64_t kWritebackStep = 8u << 20;

// How many parts work on items of these bytes is split into, threads at most.
size_t part_count(const std::vector<uint64_t>& bytes, unsigned threads) {
  uint64_t total = 0;
  for (uint64_t b : bytes) total += b;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, total / kBytesPerThread)));
}

size_t check_chunk(size_t parts) { return std::max(kSmallestChunk, kCopyChunk / parts); }

// Runs work(part, reason) for each part at once, each part stopping at its
// first failure; returns the failure of the first part in order that
// failed, as the work done part after part would.
template <typename Work>
ArchiveStatus run_failing_parts(size_t parts, Work work, std::string* reason) {
  std::vector<ArchiveStatus> status(parts, kArchiveOk);
  std::vector<std::string> why(parts);
  run_parts(parts, [&](size_t p) { status[p] = work(p, &why[p]); });
  for (size_t p = 0; p < parts; ++p)
    if (status[p] != kArchiveOk) return fail(reason, status[p], std::move(why[p]));
  return kArchiveOk;
}

// Asks the kernel to start writing [from, to) of fd to the disk, without
// waiting. 0, or its errno. A failure fails the new file: the writing it
// started may have failed (delayed allocation out of space, a device
// error), and the kernel need not keep that error for the fsync that makes
// the file durable, which would then succeed over lost bytes. Only the
// refusals that come before any writing starts lose nothing but the head
// start: ENOSYS (no such call), EINVAL and ESPIPE (arguments or a file it
// does not take).
int start_writing(ArchiveFile fd, uint64_t from, uint64_t to) {
  if (hostio::sync_file_range(fd.fd, file_offset(fd, from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE) == 0)
    return 0;
  return errno == ENOSYS || errno == EINVAL || errno == ESPIPE ? 0 : errno;
}

// What one thread of a copy has written and how much of it is on its way
// to the disk (nothing of a scratch file's).
struct Written {
  ArchiveFile fd;
  bool scratch = false;       // never made durable: its writing is left to the kernel
  uint64_t from = 0, to = 0;  // written and not yet started
  int error = 0;              // the first failure of start_writing

  void start(uint64_t begin, uint64_t end) {
    if (scratch) return;
    const int e = start_writing(fd, begin, end);
    if (error == 0) error = e;
  }

  void add(uint64_t at, uint64_t length) {
    if (at != to) {
      if (to > from) start(from, to);
      from = at;
    }
    to = at + length;
    if (to - from >= kWritebackStep) {
      start(from, to);
      from = to;
    }
  }
};

// The status of a copy whose writes all succeeded, given what starting
// their way to the disk gave.
ArchiveStatus written_status(const Written& written, std::string* reason) {
  if (written.error == 0) return kArchiveOk;
  return fail(reason, kArchiveIoError, std::string("write failed: ") + strerror(written.error));
}

// Adds the n bytes at data, which lie at pos in the original, to the CRC-32
// of the kept members they belong to, from kept[*member] on.
void hash_copied(const unsigned char* data, uint64_t pos, size_t n, const std::vector<const ArchiveMember*>& kept,
                 size_t* member, std::vector<CopiedMember>* copied) {
  for (size_t done = 0; done < n; ++*member) {
    const ArchiveMember& m = *kept[*member];
    CopiedMember& c = (*copied)[*member];
    const uint64_t here = pos + done;
    if (here == m.local_offset) c.crc = kCrcStart;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, m.data_end - here));
    c.crc = crc32_update(c.crc, data + done, take);
    done += take;
    if (here + take < m.data_end) return;  // the member goes on in the next chunk
    c.crc ^= 0xFFFFFFFFu;
    c.seen = true;
  }
}

// Kept members [first, last), adjacent in the original, to be copied to
// offset to of the new file by one part of the copy.
struct CopyPiece {
  size_t first, last;
  uint64_t to;
  size_t part;
};

// The pieces of the copy: the runs of adjacent kept members, cut where a
// part's share of the bytes ends, and where a member the caller writes
// anew (room[k] its length; room empty, or 0, for one copied) leaves its
// room. *at ends past the last byte, and offsets (when given) gets each
// kept member's new offset.
std::vector<CopyPiece> plan_copy(const std::vector<const ArchiveMember*>& kept, const std::vector<uint64_t>& room,
                                 const std::vector<size_t>& starts, uint64_t* at, std::vector<uint64_t>* offsets) {
  std::vector<CopyPiece> pieces;
  size_t part = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    const size_t before = part;
    while (starts[part + 1] <= k) ++part;
    const uint64_t fresh = room.empty() ? 0 : room[k];
    const bool joins = k > 0 && part == before && !pieces.empty() && pieces.back().last == k &&
                       kept[k]->local_offset == kept[k - 1]->data_end;
    if (fresh == 0 && joins) pieces.back().last = k + 1;
    else if (fresh == 0) pieces.push_back(CopyPiece{k, k + 1, *at, part});
    if (offsets != nullptr) offsets->push_back(*at);
    *at += fresh != 0 ? fresh : kept[k]->data_end - kept[k]->local_offset;
  }
  return pieces;
}

// Copies the piece through memory, chunk bytes at a time; copied (when
// given) gets the CRC-32 of each of its members.
ArchiveStatus copy_through_memory(ArchiveFile in_fd, const std::vector<const ArchiveMember*>& kept, const CopyPiece& piece,
                                  ArchiveFile out_fd, std::string* chunk, Written* written, std::vector<CopiedMember>* copied,
                                  std::string* reason) {
  const uint64_t start = kept[piece.first]->local_offset;
  const uint64_t end = kept[piece.last - 1]->data_end;
  auto* data = reinterpret_cast<unsigned char*>(chunk->data());
  size_t member = piece.first;
  for (uint64_t pos = start; pos < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk->size(), end - pos));
    ArchiveStatus status = read_at(in_fd, pos, n, data, reason);
    if (status == kArchiveOk) status = write_at(out_fd, piece.to + (pos - start), chunk->data(), n, reason);
    if (status != kArchiveOk) return status;
    written->add(piece.to + (pos - start), n);
    if (copied != nullptr) hash_copied(data, pos, n, kept, &member, copied);
    pos += n;
  }
  return kArchiveOk;
}

// Copies the pieces of one part: by the kernel those that move by whole
// pages, the others through memory; into a scratch file all through
// memory, so that its check (which is all that reads it before it is
// copied on and removed) reads only it, by the CRC-32s seen.
ArchiveStatus copy_part(ArchiveFile in_fd, const std::vector<const ArchiveMember*>& kept, const std::vector<CopyPiece>& pieces,
                        size_t part, ArchiveFile out_fd, bool scratch, std::vector<CopiedMember>* copied, std::string* reason) {
  std::string chunk;
  Written written{out_fd, scratch};
  for (const CopyPiece& piece : pieces) {
    if (piece.part != part) continue;
    const uint64_t start = kept[piece.first]->local_offset;
    const uint64_t length = kept[piece.last - 1]->data_end - start;
    ArchiveStatus status;
    // Unsigned differences keep their remainder by a page whichever offset is larger.
    if (!scratch && (in_fd.base + start - (out_fd.base + piece.to)) % kPageBytes == 0) {
      status = copy_range(in_fd, start, out_fd, piece.to, length, reason);
      if (status == kArchiveOk) written.add(piece.to, length);
    } else {
      // The buffer grows to what the largest piece so far takes, 1 MiB at most.
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, length));
      if (chunk.size() < wanted) chunk.resize(wanted);
      status = copy_through_memory(in_fd, kept, piece, out_fd, &chunk, &written, copied, reason);
    }
    if (status == kArchiveOk) status = written_status(written, reason);
    if (status != kArchiveOk) return status;
  }
  if (written.to > written.from) written.start(written.from, written.to);
  return written_status(written, reason);
}

// The buffers of the member-by-member check. The written file's bytes for
// the CRC-32s come through a window of it, so that members that follow
// each other cost one read a window rather than one each.
struct MemberCheck {
  std::string a, b;
  size_t chunk = kCopyChunk;  // bytes a window or a comparison reads at a time
  uint64_t window_start = 0;  // a holds the window's bytes when window_bytes > 0
  size_t window_bytes = 0;
};

// Fills the check's window from offset: as much of its chunk as the file
// holds, at least one byte.
ArchiveStatus fill_window(ArchiveFile fd, uint64_t offset, MemberCheck* check, std::string* reason) {
  check->a.resize(check->chunk);
  check->window_start = offset;
  check->window_bytes = 0;
  while (check->window_bytes < check->chunk) {
    const size_t wanted = within(fd, offset + check->window_bytes, check->chunk - check->window_bytes);
    ssize_t n = wanted == 0 ? 0
                            : hostio::pread(fd.fd, check->a.data() + check->window_bytes, wanted,
                                            file_offset(fd, offset + check->window_bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(reason, kArchiveIoError, std::string("read failed: ") + strerror(errno));
    if (n == 0) break;
    check->window_bytes += static_cast<size_t>(n);
  }
  if (check->window_bytes == 0) return fail(reason, kArchiveIoError, "the file ended early");
  return kArchiveOk;
}

// The CRC-32 of length bytes at offset of fd, read through the check's window.
ArchiveStatus crc_of_range(ArchiveFile fd, uint64_t offset, uint64_t length, MemberCheck* check, uint32_t* crc,
                           std::string* reason) {
  uint32_t reg = kCrcStart;
  while (length > 0) {
    if (offset < check->window_start || offset - check->window_start >= check->window_bytes) {
      const ArchiveStatus status = fill_window(fd, offset, check, reason);
      if (status != kArchiveOk) return status;
    }
    const size_t at = static_cast<size_t>(offset - check->window_start);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, check->window_bytes - at));
    reg = crc32_update(reg, reinterpret_cast<const unsigned char*>(check->a.data()) + at, n);
    offset += n;
    length -= n;
  }
  *crc = reg ^ 0xFFFFFFFFu;
  return kArchiveOk;
}

}  // namespace

ArchiveStatus copy_kept(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile out_fd, uint64_t* at,
                        std::vector<uint64_t>* offsets, std::vector<CopiedMember>* copied, WriteMode mode,
                        std::string* reason, const std::vector<FreshMember>* fresh) {
  std::vector<const ArchiveMember*> kept;
  std::vector<uint64_t> bytes, room;
  size_t next_fresh = 0;
  for (size_t i = 0; i < archive.members.size(); ++i) {
    if (!keep[i]) continue;
    const bool is_fresh = fresh != nullptr && next_fresh < fresh->size() && (*fresh)[next_fresh].index == i;
    if (fresh != nullptr) room.push_back(is_fresh ? (*fresh)[next_fresh++].length : 0);
    kept.push_back(&archive.members[i]);
    bytes.push_back(is_fresh ? 0 : archive.members[i].data_end - archive.members[i].local_offset);
  }
  if (copied != nullptr) copied->assign(kept.size(), CopiedMember{});
  const size_t parts = part_count(bytes, mode.threads);
  const std::vector<CopyPiece> pieces = plan_copy(kept, room, part_starts(bytes, parts), at, offsets);
  auto copy = [&](size_t part, std::string* why) {
    return copy_part(in_fd, kept, pieces, part, out_fd, mode.scratch, copied, why);
  };
  return run_failing_parts(parts, copy, reason);
}

ArchiveStatus check_kept_count(const Archive& written, const std::vector<bool>& keep, std::string* reason) {
  size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
  if (written.members.size() != kept)
    return fail(reason, kArchiveDamaged, "the written archive has " + num(written.members.size()) + " members, not " +
                                             num(kept));
  return kArchiveOk;
}

ArchiveStatus check_same_stub(ArchiveFile in_fd, ArchiveFile written_fd, uint64_t stub_length, std::string* reason) {
  std::string a, b;
  bool same = true;
  ArchiveStatus status = same_bytes(in_fd, 0, written_fd, 0, stub_length, &a, &b, &same, reason);
  if (status != kArchiveOk) return status;
  if (!same) return fail(reason, kArchiveDamaged, "the written archive has another stub");
  return kArchiveOk;
}

ArchiveStatus check_same_trailing(ArchiveFile in_fd, const Archive& archive, ArchiveFile written_fd, const Archive& written,
                                  const char* differs, std::string* reason) {
  if (written.trailing_length != archive.trailing_length) return fail(reason, kArchiveDamaged, differs);
  std::string a, b;
  bool same = true;
  const ArchiveStatus status =
      same_bytes(in_fd, archive.file_size - archive.trailing_length, written_fd,
                 written.file_size - written.trailing_length, archive.trailing_length, &a, &b, &same, reason);
  if (status != kArchiveOk) return status;
  if (!same) return fail(reason, kArchiveDamaged, differs);
  return kArchiveOk;
}

namespace {

// The k-th kept member's entry of copied when the copy saw its bytes, else null.
const CopiedMember* copied_entry(const std::vector<CopiedMember>* copied, size_t k) {
  return copied != nullptr && k < copied->size() && (*copied)[k].seen ? &(*copied)[k] : nullptr;
}

// Whether written member w's raw bytes (as long as m's) are original member
// m's: by the CRC-32 in copied when given (only written_fd is read), else
// byte for byte.
ArchiveStatus same_member_bytes(ArchiveFile in_fd, const ArchiveMember& m, ArchiveFile written_fd, const ArchiveMember& w,
                                const CopiedMember* copied, MemberCheck* check, bool* same, std::string* reason) {
  const uint64_t length = m.data_end - m.local_offset;
  if (copied == nullptr) {
    check->window_bytes = 0;  // the comparison takes over a
    return same_bytes(in_fd, m.local_offset, written_fd, w.local_offset, length, &check->a, &check->b, same, reason,
                      check->chunk);
  }
  uint32_t crc = 0;
  const ArchiveStatus status = crc_of_range(written_fd, w.local_offset, length, check, &crc, reason);
  *same = status == kArchiveOk && crc == copied->crc;
  return status;
}

// One kept member, the written archive's member in its place, and what the
// copy saw of its bytes.
struct KeptPair {
  const ArchiveMember* original;
  const ArchiveMember* written;
  const CopiedMember* copied;
};

// The bytes of pairs [first, last), up to the first that differs.
ArchiveStatus check_range_bytes(ArchiveFile in_fd, ArchiveFile written_fd, const std::vector<KeptPair>& pairs, size_t first,
                                size_t last, size_t chunk, std::string* reason) {
  MemberCheck check;
  check.chunk = chunk;
  for (size_t k = first; k < last; ++k) {
    const KeptPair& p = pairs[k];
    bool same = true;
    const ArchiveStatus status = same_member_bytes(in_fd, *p.original, written_fd, *p.written, p.copied, &check, &same,
                                                   reason);
    if (status != kArchiveOk) return status;
    if (!same)
      return fail(reason, kArchiveDamaged, "the written archive's member " + quoted(p.written->name) + " has other bytes");
  }
  return kArchiveOk;
}

// The bytes of every pair, in parts of about the same bytes.
ArchiveStatus check_bytes(ArchiveFile in_fd, ArchiveFile written_fd, const std::vector<KeptPair>& pairs, unsigned threads,
                          std::string* reason) {
  std::vector<uint64_t> bytes;
  for (const KeptPair& p : pairs) bytes.push_back(p.original->data_end - p.original->local_offset);
  const size_t parts = part_count(bytes, threads);
  const std::vector<size_t> starts = part_starts(bytes, parts);
  auto check = [&](size_t part, std::string* why) {
    return check_range_bytes(in_fd, written_fd, pairs, starts[part], starts[part + 1], check_chunk(parts), why);
  };
  return run_failing_parts(parts, check, reason);
}

bool same_fields(const ArchiveMember& m, const ArchiveMember& w) {
  return w.name == m.name && w.data_end - w.local_offset == m.data_end - m.local_offset && w.crc32 == m.crc32 &&
         w.crc16 == m.crc16 && w.compressed_size == m.compressed_size && w.uncompressed_size == m.uncompressed_size;
}

}  // namespace

ArchiveStatus check_kept_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile written_fd,
                                 const Archive& written, const std::vector<CopiedMember>* copied, unsigned threads,
                                 std::string* reason, const std::vector<const ReplacedMember*>* replaced) {
  // The fields first, up to the first member that differs; the bytes of
  // those before it then, so that the first member in order that fails is
  // the one named.
  std::vector<KeptPair> pairs;
  const ArchiveMember* differs = nullptr;
  size_t next_replaced = 0;
  for (size_t i = 0, next = 0; i < archive.members.size() && differs == nullptr; ++i) {
    if (!keep[i]) continue;
    if (replaced != nullptr && next_replaced < replaced->size() && (*replaced)[next_replaced]->index == i) {
      ++next_replaced, ++next;
      continue;
    }
    const ArchiveMember& w = written.members[next];
    if (!same_fields(archive.members[i], w)) differs = &w;
    else pairs.push_back(KeptPair{&archive.members[i], &w, copied_entry(copied, next)});
    ++next;
  }
  const ArchiveStatus status = check_bytes(in_fd, written_fd, pairs, threads, reason);
  if (status != kArchiveOk) return status;
  if (differs != nullptr)
    return fail(reason, kArchiveDamaged, "the written archive's member " + quoted(differs->name) + " differs");
  return kArchiveOk;
}

ArchiveStatus order_replaced(const Archive& archive, const std::vector<bool>& keep,
                             const std::vector<ReplacedMember>& replaced, std::vector<const ReplacedMember*>* ordered,
                             std::string* reason) {
  ordered->clear();
  for (const ReplacedMember& r : replaced) {
    if (r.index >= archive.members.size() || r.index >= keep.size() || !keep[r.index])
      return fail(reason, kArchiveBadArgument, "a replaced member is not a kept member of the archive");
    if (archive.members[r.index].is_directory)
      return fail(reason, kArchiveBadArgument, "member " + quoted(archive.members[r.index].name) +
                                                   " is a directory: no bytes can replace its data");
    if (r.fd.fd < 0) return fail(reason, kArchiveBadArgument, "a replaced member's new bytes have no file");
    ordered->push_back(&r);
  }
  std::sort(ordered->begin(), ordered->end(),
            [](const ReplacedMember* a, const ReplacedMember* b) { return a->index < b->index; });
  for (size_t k = 1; k < ordered->size(); ++k)
    if ((*ordered)[k]->index == (*ordered)[k - 1]->index)
      return fail(reason, kArchiveBadArgument,
                  "member " + quoted(archive.members[(*ordered)[k]->index].name) + " is replaced twice");
  return kArchiveOk;
}

ArchiveStatus order_replaced_fitting(const Archive& archive, const std::vector<bool>& keep,
                                     const std::vector<ReplacedMember>& replaced, HeaderFits fits,
                                     const char* format, std::vector<const ReplacedMember*>* ordered,
                                     std::string* reason) {
  ArchiveStatus status = check_keep(archive, keep, reason);
  if (status == kArchiveOk) status = order_replaced(archive, keep, replaced, ordered, reason);
  if (status != kArchiveOk) return status;
  for (const ReplacedMember* r : *ordered) {
    const ArchiveMember& m = archive.members[r->index];
    if (!fits(m, *r))
      return fail(reason, kArchiveUnsupported,
                  "member " + quoted(m.name) + ": " + num(r->size) + " new bytes do not fit " + format +
                      " header's sizes");
  }
  return kArchiveOk;
}

bool fits_32_bits(const ArchiveMember&, const ReplacedMember& r) { return r.size <= UINT32_MAX; }

std::vector<FreshMember> fresh_same_header(const Archive& archive, const std::vector<const ReplacedMember*>& ordered) {
  std::vector<FreshMember> fresh;
  fresh.reserve(ordered.size());
  for (const ReplacedMember* r : ordered) {
    const ArchiveMember& m = archive.members[r->index];
    fresh.push_back(FreshMember{r->index, m.data_start - m.local_offset + r->size});
  }
  return fresh;
}

namespace {

// The place among the kept members of each ordered replaced member (each
// one of them, in archive order).
std::vector<size_t> kept_places(const std::vector<bool>& keep, const std::vector<const ReplacedMember*>& ordered) {
  std::vector<size_t> places;
  places.reserve(ordered.size());
  for (size_t i = 0, k = 0; i < keep.size() && places.size() < ordered.size(); ++i) {
    if (!keep[i]) continue;
    if (ordered[places.size()]->index == i) places.push_back(k);
    ++k;
  }
  return places;
}

}  // namespace

namespace {

// Copies the first length bytes of in_fd to at in out_fd: by the kernel when
// they move by whole pages, else through memory, as copy_part does.
ArchiveStatus copy_new_bytes(ArchiveFile in_fd, ArchiveFile out_fd, uint64_t at, uint64_t length, std::string* reason) {
  if ((out_fd.base + at - in_fd.base) % kPageBytes == 0) return copy_range(in_fd, 0, out_fd, at, length, reason);
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, length)), '\0');
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - done));
    ArchiveStatus status = read_at(in_fd, done, n, chunk.data(), reason);
    if (status == kArchiveOk) status = write_at(out_fd, at + done, chunk.data(), n, reason);
    if (status != kArchiveOk) return status;
    done += n;
  }
  return kArchiveOk;
}

// The new bytes of r, to go at at of out_fd: in place when they lie there
// already (written first where archive_replaced_offset said), else copied.
// New bytes elsewhere in out_fd's own file are a caller's fault: the
// members copied around them may have overwritten them.
ArchiveStatus put_new_bytes(const ReplacedMember& r, ArchiveFile out_fd, uint64_t at, std::string* reason) {
  if (r.fd.fd != out_fd.fd) return copy_new_bytes(r.fd, out_fd, at, r.size, reason);
  if (r.fd.base == out_fd.base + at) return kArchiveOk;
  return fail(reason, kArchiveBadArgument, "a replaced member's new bytes are not where they go in the new file");
}

}  // namespace

ArchiveStatus write_replaced(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                             const std::vector<const ReplacedMember*>& ordered, const std::vector<uint64_t>& offsets,
                             ReplacedHeader make_header, ArchiveFile out_fd, std::string* reason) {
  const std::vector<size_t> places = kept_places(keep, ordered);
  std::string header;
  for (size_t j = 0; j < ordered.size(); ++j) {
    const ReplacedMember& r = *ordered[j];
    const uint64_t at = offsets[places[j]];
    ArchiveStatus status = make_header(in_fd, archive.members[r.index], r, &header, reason);
    if (status == kArchiveOk) status = write_at(out_fd, at, header.data(), header.size(), reason);
    if (status == kArchiveOk) status = put_new_bytes(r, out_fd, at + header.size(), reason);
    if (status != kArchiveOk) return status;
  }
  return kArchiveOk;
}

namespace {

// Compares what a decoder hands over with the replaced member's new bytes,
// read from its file as they come, and takes their CRC-32.
struct NewBytesCheck {
  const ReplacedMember& r;
  const std::string& name;
  uint64_t done = 0;
  uint32_t crc = kCrcStart;
  std::string expected{};  // the new bytes of the piece, read back
};

ArchiveStatus compare_piece(void* context, const unsigned char* data, size_t size, std::string* reason) {
  auto* c = static_cast<NewBytesCheck*>(context);
  const std::string what = "the written archive's member " + quoted(c->name);
  if (size > c->r.size - c->done)
    return fail(reason, kArchiveDamaged, what + " decodes past its new size of " + num(c->r.size));
  c->expected.resize(size);
  const ArchiveStatus status = read_at(c->r.fd, c->done, size, c->expected.data(), reason);
  if (status != kArchiveOk) return status;
  if (std::memcmp(c->expected.data(), data, size) != 0)
    return fail(reason, kArchiveDamaged, what + " does not hold its new bytes");
  c->crc = crc32_update(c->crc, data, size);
  c->done += size;
  return kArchiveOk;
}

// The fields of written member w in the place of original member m that r
// replaced: m's name, time and attributes, stored (stored_method) with r's
// size and CRC.
bool replaced_fields(const ArchiveMember& m, const ArchiveMember& w, const ReplacedMember& r, uint16_t stored_method) {
  const bool crc = m.has_crc32 ? w.has_crc32 && w.crc32 == r.crc32 : w.crc16 == r.crc16;
  return crc && w.name == m.name && w.unicode_name == m.unicode_name && w.dos_time == m.dos_time && w.dos_date == m.dos_date &&
         w.external_attributes == m.external_attributes && w.method == stored_method && !w.encrypted &&
         !w.is_directory && w.compressed_size == r.size && w.uncompressed_size == r.size;
}

ArchiveStatus check_replaced(ArchiveFile written_fd, const ArchiveMember& m, const ArchiveMember& w, const ReplacedMember& r,
                             MemberDecoder decode, uint16_t stored_method, std::string* reason) {
  const std::string what = "the written archive's member " + quoted(w.name);
  if (!replaced_fields(m, w, r, stored_method))
    return fail(reason, kArchiveDamaged, what + " differs from its new bytes' header");
  // New bytes written in place are the stored member's data itself, their CRCs taken from it there: its
  // header holds those, and its data is that part of the file.
  if (r.fd.fd == written_fd.fd && r.fd.base == written_fd.base + w.data_start) return kArchiveOk;
  NewBytesCheck check{r, w.name};
  const ArchiveStatus status = decode(written_fd, w, DecodeSink{&check, compare_piece}, reason);
  if (status != kArchiveOk) return status;
  if (check.done != r.size)
    return fail(reason, kArchiveDamaged, what + " decodes to " + num(check.done) + " bytes, not " + num(r.size));
  if ((check.crc ^ 0xFFFFFFFFu) != r.crc32)
    return fail(reason, kArchiveDamaged, what + ": its new bytes' CRC-32 is not the one given");
  return kArchiveOk;
}

}  // namespace

ArchiveStatus check_replaced_members(ArchiveFile written_fd, const Archive& archive, const std::vector<bool>& keep,
                                     const Archive& written, const std::vector<const ReplacedMember*>& ordered,
                                     MemberDecoder decode, std::string* reason, uint16_t stored_method) {
  const std::vector<size_t> places = kept_places(keep, ordered);
  for (size_t j = 0; j < ordered.size(); ++j) {
    const ReplacedMember& r = *ordered[j];
    const ArchiveStatus status = check_replaced(written_fd, archive.members[r.index], written.members[places[j]], r,
                                                decode, stored_method, reason);
    if (status != kArchiveOk) return status;
  }
  return kArchiveOk;
}

ArchiveStatus write_members_and_end(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                    const std::vector<const ReplacedMember*>& ordered,
                                    const std::vector<FreshMember>& fresh, uint64_t at, ReplacedHeader make_header,
                                    std::string_view end, ArchiveFile out_fd, std::string* reason,
                                    std::vector<CopiedMember>* copied, WriteMode mode) {
  const bool replacing = !ordered.empty();
  std::vector<uint64_t> offsets;
  ArchiveStatus status = copy_kept(in_fd, archive, keep, out_fd, &at, replacing ? &offsets : nullptr, copied, mode,
                                   reason, replacing ? &fresh : nullptr);
  if (status == kArchiveOk) status = write_replaced(in_fd, archive, keep, ordered, offsets, make_header, out_fd, reason);
  if (status == kArchiveOk) status = write_at(out_fd, at, end.data(), end.size(), reason);
  if (status != kArchiveOk) return status;
  return copy_range(in_fd, archive.file_size - archive.trailing_length, out_fd, at + end.size(),
                    archive.trailing_length, reason);
}

ArchiveStatus check_written_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                    const std::vector<const ReplacedMember*>& ordered, ArchiveFile written_fd,
                                    const Archive& written, const std::vector<CopiedMember>* copied,
                                    unsigned threads, const char* differs, MemberDecoder decode,
                                    std::string* reason, uint16_t stored_method) {
  ArchiveStatus status = check_same_stub(in_fd, written_fd, archive.stub_length, reason);
  if (status == kArchiveOk) status = check_same_trailing(in_fd, archive, written_fd, written, differs, reason);
  if (status == kArchiveOk)
    status = check_kept_members(in_fd, archive, keep, written_fd, written, copied, threads, reason, &ordered);
  if (status != kArchiveOk) return status;
  return check_replaced_members(written_fd, archive, keep, written, ordered, decode, reason, stored_method);
}

ArchiveStatus replaced_offset(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                              bool keep_comment, const std::vector<ReplacedMember>& before, size_t index,
                              ReplacedLayout layout, uint64_t* offset, std::string* reason) {
  // The member itself as if its new bytes were none: its room is then its new header.
  std::vector<ReplacedMember> all = before;
  ReplacedMember self;
  self.index = index;
  self.fd = in_fd;
  all.push_back(self);
  std::vector<const ReplacedMember*> ordered;
  ArchiveStatus status = check_keep(archive, keep, reason);
  if (status == kArchiveOk) status = order_replaced(archive, keep, all, &ordered, reason);
  std::vector<FreshMember> fresh;
  if (status == kArchiveOk) status = layout(in_fd, archive, keep_comment, ordered, offset, &fresh, reason);
  if (status != kArchiveOk) return status;
  for (size_t i = 0, k = 0; i < index; ++i) {
    if (!keep[i]) continue;
    const ArchiveMember& m = archive.members[i];
    const bool replaced = k < ordered.size() && ordered[k]->index == i;
    *offset += replaced ? fresh[k++].length : m.data_end - m.local_offset;
  }
  for (size_t k = 0; k < ordered.size(); ++k)
    if (ordered[k]->index == index) *offset += fresh[k].length;
  return kArchiveOk;
}

bool is_padding(std::string_view rest) {
  return rest.find_first_not_of('\x1a') == std::string_view::npos ||
         rest.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace archive_io
