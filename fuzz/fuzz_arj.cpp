// The ARJ layer on hostile bytes: the probe, the header walk, the decoder
// on each member with a small bound, and the writer keeping the members that
// the input's first byte picks, whose output must verify against the input.
// Links only the archive sources it needs and their libraries.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/arj.h"

namespace {

constexpr size_t kBound = 4096;

[[noreturn]] void finding(const char* what, const std::string& reason) {
  fprintf(stderr, "FUZZ FINDING: %s: %s\n", what, reason.c_str());
  abort();
}

int memory_file(const char* name, const uint8_t* data, size_t size) {
  int fd = memfd_create(name, 0);
  if (fd < 0) finding("memfd_create failed", "");
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) finding("cannot write the input", "");
    done += static_cast<size_t>(n);
  }
  return fd;
}

void rewrite(int in, const Archive& archive, uint8_t pick) {
  std::vector<bool> keep(archive.members.size());
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = ((pick >> (i % 7)) & 1) != 0;
  bool keep_comment = (pick & 0x80) != 0;
  ArchiveLimits limits;
  limits.max_members = 1024;
  int out = memory_file("arj-out", nullptr, 0);
  std::string reason;
  if (arj_write(in, archive, keep, keep_comment, out, &reason) != kArchiveOk) finding("write failed", reason);
  if (arj_verify(in, archive, keep, keep_comment, out, limits, &reason) != kArchiveOk)
    finding("the written archive does not verify", reason);
  close(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArchiveMember header;
  std::string comment, reason;
  size_t length = 0;
  bool end = false;
  for (bool main : {true, false})
    if (arj_parse_header(data, size, main, &header, &comment, &length, &end, &reason) == kArchiveOk && length > size)
      finding("a header longer than its bytes", header.name);
  int in = memory_file("arj-in", data, size);
  arj_probe(in);
  ArchiveLimits limits;
  limits.max_members = 1024;
  limits.max_directory_bytes = 1 << 20;
  Archive archive;
  int status = arj_read(in, limits, &archive, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a refusal without a reason", "");
  if (status == kArchiveOk) {
    for (const ArchiveMember& m : archive.members) {
      if (m.data_end > archive.file_size || m.local_offset >= m.data_end) finding("member range out of file", m.name);
      std::string bytes;
      int decoded = arj_extract(in, m, kBound, &bytes, &reason);
      if (bytes.size() > kBound) finding("decode held more than its bound", m.name);
      if (decoded == kArchiveOk && !m.is_directory && bytes.size() != m.uncompressed_size) finding("decoded size differs", m.name);
    }
    rewrite(in, archive, size > 0 ? data[0] : 0);
  }
  close(in);
  return 0;
}
