// Shared file and name helpers of the archive layers.
#include "archive/archive_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace archive_io {

namespace {

constexpr size_t kChunk = 65536;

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

int fail(std::string* reason, int status, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return status;
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string quoted(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (name.size() > 200) out += "...";
  return out + "\"";
}

int file_size(int fd, uint64_t* size, std::string* reason) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(reason, kArchiveIoError, std::string("stat failed: ") + strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(reason, kArchiveBadArgument, "not a regular file");
  *size = static_cast<uint64_t>(st.st_size);
  return kArchiveOk;
}

int read_at(int fd, uint64_t offset, size_t length, void* buffer, std::string* reason) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(reason, kArchiveIoError, std::string("read failed: ") + strerror(errno));
    if (n == 0) return fail(reason, kArchiveIoError, "file ended early: it changed while read");
    done += static_cast<size_t>(n);
  }
  return kArchiveOk;
}

int read_string(int fd, uint64_t offset, size_t length, std::string* out, std::string* reason) {
  out->resize(length);
  return read_at(fd, offset, length, out->data(), reason);
}

int write_at(int fd, uint64_t offset, const char* data, size_t length, std::string* reason) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(reason, kArchiveIoError, std::string("write failed: ") + strerror(errno));
    done += static_cast<size_t>(n);
  }
  return kArchiveOk;
}

int copy_range(int in_fd, uint64_t in_offset, int out_fd, uint64_t out_offset, uint64_t length,
               std::string* reason) {
  bool kernel = true;
  std::string chunk;
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    if (kernel) {
      off_t in = static_cast<off_t>(in_offset), out = static_cast<off_t>(out_offset);
      ssize_t done = copy_file_range(in_fd, &in, out_fd, &out, n, 0);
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
    int status = read_at(in_fd, in_offset, n, chunk.data(), reason);
    if (status == kArchiveOk) status = write_at(out_fd, out_offset, chunk.data(), n, reason);
    if (status != kArchiveOk) return status;
    in_offset += n;
    out_offset += n;
    length -= n;
  }
  return kArchiveOk;
}

// Byte for byte rather than by CRC: the reads cost what they cost, and a
// memcmp is several times faster than two CRCs of the same bytes.
constexpr size_t kCompareChunk = 1u << 20;

int same_bytes(int a_fd, uint64_t a_at, int b_fd, uint64_t b_at, uint64_t length, std::string* a,
               std::string* b, bool* same, std::string* reason) {
  *same = true;
  a->resize(kCompareChunk);
  b->resize(kCompareChunk);
  for (uint64_t done = 0; done < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, length - done));
    int status = read_at(a_fd, a_at + done, n, a->data(), reason);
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


uint32_t crc32_of(const void* data, size_t size) {
  uLong value = crc32(0, Z_NULL, 0);
  auto p = static_cast<const Bytef*>(data);
  while (size > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    value = crc32(value, p, n);
    p += n;
    size -= n;
  }
  return static_cast<uint32_t>(value);
}

int check_member_name(std::string_view name, std::string* reason) {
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

int check_duplicates(const Archive& archive, std::string* reason) {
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

int check_keep(const Archive& archive, const std::vector<bool>& keep, std::string* reason) {
  if (keep.size() != archive.members.size())
    return fail(reason, kArchiveBadArgument, "the keep list does not have one flag per member");
  return kArchiveOk;
}

int copy_kept(int in_fd, const Archive& archive, const std::vector<bool>& keep, int out_fd, uint64_t* at,
              std::vector<uint64_t>* offsets, std::string* reason) {
  int status = kArchiveOk;
  // Kept members that follow each other in the file go in one copy: one
  // system call for a run, not one a member.
  uint64_t run_start = 0, run_end = 0, run_at = *at;
  for (size_t i = 0; status == kArchiveOk && i < archive.members.size(); ++i) {
    if (!keep[i]) continue;
    const ArchiveMember& m = archive.members[i];
    if (run_end != run_start && m.local_offset != run_end) {
      status = copy_range(in_fd, run_start, out_fd, run_at, run_end - run_start, reason);
      run_start = run_end = 0;
    }
    if (run_end == run_start) run_start = run_end = m.local_offset, run_at = *at;
    if (offsets != nullptr) offsets->push_back(*at);
    run_end = m.data_end;
    *at += m.data_end - m.local_offset;
  }
  if (status == kArchiveOk && run_end != run_start)
    status = copy_range(in_fd, run_start, out_fd, run_at, run_end - run_start, reason);
  return status;
}

int check_kept_count(const Archive& written, const std::vector<bool>& keep, std::string* reason) {
  size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
  if (written.members.size() != kept)
    return fail(reason, kArchiveDamaged, "the written archive has " + num(written.members.size()) + " members, not " +
                                             num(kept));
  return kArchiveOk;
}

int check_same_stub(int in_fd, int written_fd, uint64_t stub_length, std::string* reason) {
  std::string a, b;
  bool same = true;
  int status = same_bytes(in_fd, 0, written_fd, 0, stub_length, &a, &b, &same, reason);
  if (status != kArchiveOk) return status;
  if (!same) return fail(reason, kArchiveDamaged, "the written archive has another stub");
  return kArchiveOk;
}

int check_kept_members(int in_fd, const Archive& archive, const std::vector<bool>& keep, int written_fd,
                       const Archive& written, std::string* reason) {
  std::string a, b;
  bool same = true;
  size_t next = 0;
  for (size_t i = 0; i < archive.members.size(); ++i) {
    if (!keep[i]) continue;
    const ArchiveMember& m = archive.members[i];
    const ArchiveMember& w = written.members[next++];
    if (w.name != m.name || w.data_end - w.local_offset != m.data_end - m.local_offset || w.crc32 != m.crc32 ||
        w.crc16 != m.crc16 || w.uncompressed_size != m.uncompressed_size)
      return fail(reason, kArchiveDamaged, "the written archive's member " + quoted(w.name) + " differs");
    const int status = same_bytes(in_fd, m.local_offset, written_fd, w.local_offset, m.data_end - m.local_offset,
                                  &a, &b, &same, reason);
    if (status != kArchiveOk) return status;
    if (!same) return fail(reason, kArchiveDamaged, "the written archive's member " + quoted(w.name) + " has other bytes");
  }
  return kArchiveOk;
}

bool is_padding(std::string_view rest) {
  return rest.find_first_not_of('\x1a') == std::string_view::npos ||
         rest.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace archive_io
