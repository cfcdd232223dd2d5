// The ARC layer on hostile bytes: the probe, the header walk, the streaming
// decoder on each member (never handing over more than the member's
// declared size) and the bounded extract beside it, and the writer keeping
// the members that the input's last byte picks, whose output must verify
// against the input, with and without a member replaced by some of the
// input's bytes. Links only the archive sources it needs.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/arc.h"
#include "fuzz_archive.h"

namespace {

// What the decoder handed over of one member.
struct Counted {
  uint64_t bytes = 0;
};

ArchiveStatus count(void* context, const unsigned char*, size_t size, std::string*) {
  static_cast<Counted*>(context)->bytes += size;
  return kArchiveOk;
}

void decode(int in, const ArchiveMember& m) {
  std::string reason, why;
  Counted counted;
  const ArchiveStatus decoded = arc_decode(in, m, DecodeSink{&counted, count}, &reason);
  if (counted.bytes > m.uncompressed_size) finding("decoded past the declared size", m.name);
  if (decoded != kArchiveOk && reason.empty()) finding("a decode refused without a reason", m.name);
  if (decoded == kArchiveOk && counted.bytes != m.uncompressed_size) finding("decoded size differs", m.name);
  const bool can = arc_can_decode(m, &why);
  if (decoded == kArchiveUnsupported && can) finding("refused a method it can decode", m.method_name);
  if (!can && decoded != kArchiveUnsupported) finding("decoded a method it cannot", why);
  std::string bytes;
  const ArchiveStatus extracted = arc_extract(in, m, kFuzzBound, &bytes, &reason);
  if (bytes.size() > kFuzzBound) finding("extract held more than its bound", m.name);
  if (extracted == kArchiveOk && decoded != kArchiveOk) finding("extract and decode disagree", m.name);
}

void rewrite(int in, const Archive& archive, uint8_t pick, const uint8_t* data, size_t size) {
  std::vector<bool> keep = picked_keep(archive.members.size(), pick, 8);
  replace_and_verify(
      "arc-replaced", fuzz_replacement(archive, keep, data, size),
      [&](const std::vector<ReplacedMember>& replaced, int out, std::string* reason) {
        return arc_write_replacing(in, archive, keep, true, replaced, out, reason);
      },
      [&](const std::vector<ReplacedMember>& replaced, int out, const ArchiveLimits& limits, std::string* reason) {
        return arc_verify_replacing(in, archive, keep, true, replaced, out, limits, reason);
      },
      [&](size_t index, uint64_t* at, std::string* reason) {
        return placed_offset(in, archive, arc_layout, keep, true, index, at, reason);
      });
  write_and_verify(
      "arc-out",
      [&](int out, std::vector<CopiedMember>* copied, std::string* reason) {
        return arc_write(in, archive, keep, true, out, reason, copied);
      },
      [&](int out, const ArchiveLimits& limits, std::vector<CopiedMember>* copied, std::string* reason) {
        return arc_verify(in, archive, keep, true, out, limits, reason, copied);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser alone on the bytes as they are.
  ArchiveMember header;
  size_t length = 0;
  bool end = false;
  std::string reason;
  if (arc_parse_header(data, size, &header, &length, &end, &reason) == kArchiveOk && length > size)
    finding("a header longer than its bytes", header.name);
  int in = memory_file("arc-in", data, size);
  check_probe(arc_probe, in, size);
  ArchiveLimits limits = read_limits();
  Archive archive;
  ArchiveStatus status = arc_read(in, limits, &archive, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a refusal without a reason", "");
  if (status == kArchiveOk) {
    if (archive.stub_length + archive.trailing_length > archive.file_size) finding("stub and trailing past the file", "");
    for (const ArchiveMember& m : archive.members) {
      if (m.data_end > archive.file_size || m.local_offset >= m.data_end || m.data_start > m.data_end)
        finding("member range out of file", m.name);
      decode(in, m);
    }
    rewrite(in, archive, size > 0 ? data[size - 1] : 0, data, size);
  }
  close(in);
  return 0;
}
