// The ZIP layer on hostile bytes: the probe, the reader, the inflater on each
// member with a small bound and the streaming decoder beside it, and the
// writer keeping the members that the input's first byte picks, whose output
// must verify against the input, with and without a member replaced by some
// of the input's bytes.
// Links only the archive sources and zlib.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "core/cp437.h"
#include "fuzz_archive.h"

namespace {

// What zip_decode hands over, up to a cap that keeps a run short.
struct Decoded {
  std::string bytes;
  uint64_t size = 0;
};
constexpr size_t kDecodeCap = 1u << 20;

ArchiveStatus take(void* context, const unsigned char* data, size_t size, std::string* reason) {
  Decoded* d = static_cast<Decoded*>(context);
  d->size += size;
  if (d->size > kDecodeCap) return archive_io::fail(reason, kArchiveTooBig, "past the cap");
  d->bytes.append(reinterpret_cast<const char*>(data), size);
  return kArchiveOk;
}

// The streaming decode never hands over more than the member's size, and
// agrees with the in-memory inflation on every member that inflates.
void check_decode(int in, const ArchiveMember& m, ArchiveStatus inflated, const std::string& inflated_bytes) {
  Decoded d;
  std::string reason;
  const ArchiveStatus status = zip_decode(in, m, DecodeSink{&d, take}, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a decode refusal without a reason", m.name);
  if (d.size > m.uncompressed_size) finding("decoded past the member's size", m.name);
  if (inflated == kArchiveOk && (status != kArchiveOk || d.bytes != inflated_bytes))
    finding("the streaming decode differs from the inflation", m.name + ": " + reason);
}

void rewrite(int in, const Archive& archive, uint8_t pick, const uint8_t* data, size_t size) {
  std::vector<bool> keep = picked_keep(archive.members.size(), pick, 7);
  bool keep_comment = (pick & 0x80) != 0;
  replace_and_verify(
      "zip-replaced", fuzz_replacement(archive, keep, data, size),
      [&](const std::vector<ReplacedMember>& replaced, int out, std::string* reason) {
        return zip_write_replacing(in, archive, keep, keep_comment, replaced, out, reason);
      },
      [&](const std::vector<ReplacedMember>& replaced, int out, const ArchiveLimits& limits, std::string* reason) {
        return zip_verify_replacing(in, archive, keep, keep_comment, replaced, out, limits, reason);
      },
      [&](size_t index, uint64_t* at, std::string* reason) {
        return placed_offset(in, archive, zip_layout, keep, keep_comment, index, at, reason);
      });
  write_and_verify(
      "zip-out",
      [&](int out, std::vector<CopiedMember>* copied, std::string* reason) {
        return zip_write(in, archive, keep, keep_comment, out, reason, copied);
      },
      [&](int out, const ArchiveLimits& limits, std::vector<CopiedMember>* copied, std::string* reason) {
        return zip_verify(in, archive, keep, keep_comment, out, limits, reason, copied);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int in = memory_file("zip-in", data, size);
  check_probe(zip_probe, in, size);
  ArchiveLimits limits = read_limits();
  Archive archive;
  std::string reason;
  ArchiveStatus status = zip_read(in, limits, &archive, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a refusal without a reason", "");
  if (status == kArchiveOk) {
    for (const ArchiveMember& m : archive.members) {
      std::string bytes;
      ArchiveStatus inflated = zip_inflate(in, m, kFuzzBound, &bytes, &reason);
      std::string why;
      if (inflated == kArchiveOk && !m.encrypted && !zip_can_decode(m, &why)) finding("decoded what it cannot", why);
      if (bytes.size() > kFuzzBound) finding("inflate held more than its bound", m.name);
      if (inflated == kArchiveOk && bytes.size() != m.uncompressed_size) finding("inflated size differs", m.name);
      if (m.data_end > archive.file_size || m.local_offset >= m.data_end) finding("member range out of file", m.name);
      check_decode(in, m, inflated, bytes);
      cp437_to_utf8(m.name);
    }
    rewrite(in, archive, size > 0 ? data[0] : 0, data, size);
  }
  close(in);
  return 0;
}
