/*
 * Builds the inputs and checks that the archive fuzz targets share: descriptors over in-memory
 * files, a keep list, and one replacement member with its checksums. A failure in a helper's own
 * file handling ends the process through finding, so callers get a descriptor or bytes without
 * checking for errors.
 */
#include "fuzz_archive.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "core/crc32.h"

void finding(const char* what, const std::string& reason) {
  fprintf(stderr, "FUZZ FINDING: %s: %s\n", what, reason.c_str());
  abort();
}

int memory_file(const char* name, const uint8_t* data, size_t size) {
  int fd = memfd_create(name, 0);
  if (fd < 0) finding("memfd_create failed", "");
  // A write may take fewer bytes than asked, so the loop goes on from done; with size 0 it never
  // runs, and data may then be null.
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) finding("cannot write the input", "");
    done += static_cast<size_t>(n);
  }
  return fd;
}

ArchiveLimits read_limits() {
  ArchiveLimits limits;
  limits.max_members = 1024;
  limits.max_directory_bytes = 1 << 20;
  return limits;
}

std::vector<bool> picked_keep(size_t members, uint8_t pick, unsigned period) {
  std::vector<bool> keep(members);
  // With period 8, pick 0x05 keeps members 0, 2, 8, 10 and so on.
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = ((pick >> (i % period)) & 1) != 0;
  return keep;
}

FuzzReplacement fuzz_replacement(const Archive& archive, const std::vector<bool>& keep, const uint8_t* data,
                                 size_t size) {
  FuzzReplacement r;
  size_t index = 0;
  while (index < archive.members.size() && (!keep[index] || archive.members[index].is_directory)) ++index;
  // The empty list makes replace_and_verify return before it touches fd, still -1.
  if (index == archive.members.size()) return r;
  const size_t n = std::min<size_t>(size, 700);
  uint16_t crc16 = 0;
  for (size_t i = 0; i < n; ++i) {
    crc16 = static_cast<uint16_t>(crc16 ^ data[i]);
    // Bitwise CRC-16, low bit first, starting from 0.
    for (int k = 0; k < 8; ++k) crc16 = static_cast<uint16_t>((crc16 & 1) ? (crc16 >> 1) ^ 0xA001 : crc16 >> 1);
  }
  r.fd = memory_file("new-bytes", data, n);
  // index counts all members, dropped ones included; replace_and_verify closes the descriptor.
  r.replaced.push_back(ReplacedMember{index, r.fd, n, crc32_update(kCrcStart, data, n) ^ 0xFFFFFFFFu, crc16});
  return r;
}

ArchiveStatus placed_offset(int in, const Archive& archive, ReplacedLayout layout, const std::vector<bool>& keep,
                            bool keep_comment, size_t index, uint64_t* offset, std::string* reason) {
  return archive_io::replaced_offset(in, archive, keep, keep_comment, {}, index, layout, offset, reason);
}

std::string file_bytes(int fd) {
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) finding("cannot read a memory file", "");
  return out;
}
