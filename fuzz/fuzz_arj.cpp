// The ARJ layer on hostile bytes: the probe, the header walk, the decoder
// on each member with a small bound and streamed, and the writer keeping the members that
// the input's first byte picks, whose output must verify against the input,
// with and without a member replaced by some of the input's bytes.
// Links only the archive sources it needs and their libraries.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/arj.h"
#include "fuzz_archive.h"

namespace {

// Counts what the streaming decoder hands over.
ArchiveStatus count_piece(void* context, const unsigned char*, size_t size, std::string*) {
  *static_cast<uint64_t*>(context) += size;
  // Accepts every piece, so the total can run past the member's declared size and the caller's
  // comparison sees it.
  return kArchiveOk;
}

// The lambdas borrow keep and keep_comment by reference, so they must not outlive this call.
// Writer and verifier get the same selection, because output judged against another one would
// differ for no fault of the writer.
void rewrite(int in, const Archive& archive, uint8_t pick, const uint8_t* data, size_t size) {
  std::vector<bool> keep = picked_keep(archive.members.size(), pick, 7);
  // The top bit of pick decides on the archive comment: 0x85 keeps it, 0x05 drops it.
  bool keep_comment = (pick & 0x80) != 0;
  replace_and_verify(
      "arj-replaced", fuzz_replacement(archive, keep, data, size),
      [&](const std::vector<ReplacedMember>& replaced, int out, std::string* reason) {
        return arj_write_replacing(in, archive, keep, keep_comment, replaced, out, reason);
      },
      [&](const std::vector<ReplacedMember>& replaced, int out, const ArchiveLimits& limits, std::string* reason) {
        return arj_verify_replacing(in, archive, keep, keep_comment, replaced, out, limits, reason);
      },
      [&](size_t index, uint64_t* at, std::string* reason) {
        return placed_offset(in, archive, arj_layout, keep, keep_comment, index, at, reason);
      });
  write_and_verify(
      "arj-out",
      [&](int out, std::vector<CopiedMember>* copied, std::string* reason) {
        return arj_write(in, archive, keep, keep_comment, out, reason, copied);
      },
      [&](int out, const ArchiveLimits& limits, std::vector<CopiedMember>* copied, std::string* reason) {
        return arj_verify(in, archive, keep, keep_comment, out, limits, reason, copied);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArchiveMember header;
  std::string comment, reason;
  size_t length = 0;
  bool end = false;
  // The same bytes are parsed both as a main header and as a member's, whether or not arj_read
  // accepts them later.
  for (bool main : {true, false})
    if (arj_parse_header(data, size, main, &header, &comment, &length, &end, &reason) == kArchiveOk && length > size)
      finding("a header longer than its bytes", header.name);
  int in = memory_file("arj-in", data, size);
  check_probe(arj_probe, in, size);
  ArchiveLimits limits = read_limits();
  Archive archive;
  ArchiveStatus status = arj_read(in, limits, &archive, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a refusal without a reason", "");
  if (status == kArchiveOk) {
    for (const ArchiveMember& m : archive.members) {
      // A range must be non-empty and end within the file: with a file_size of 100, data_end may
      // be 100 but not 101, and local_offset at most 99.
      if (m.data_end > archive.file_size || m.local_offset >= m.data_end) finding("member range out of file", m.name);
      std::string bytes;
      ArchiveStatus decoded = arj_extract(in, m, kFuzzBound, &bytes, &reason);
      std::string why;
      // One way only: a decodable member may still fail on damaged data, so a refusal is no
      // finding.
      if (decoded == kArchiveOk && !m.is_directory && !m.encrypted && !arj_can_decode(m, &why))
        finding("decoded what it cannot", why);
      // Checked whatever the status, so bytes left by a failed decode count too.
      if (bytes.size() > kFuzzBound) finding("decode held more than its bound", m.name);
      if (decoded == kArchiveOk && !m.is_directory && bytes.size() != m.uncompressed_size) finding("decoded size differs", m.name);
      // count_piece never stops a decode, so the declared size limits which members are streamed.
      if (m.uncompressed_size > 16 * kFuzzBound) continue;
      uint64_t streamed = 0;
      // Text left by arj_extract would otherwise pass for the streamed decode's reason.
      reason.clear();
      ArchiveStatus status_streamed = arj_decode_member(in, m, DecodeSink{&streamed, count_piece}, &reason);
      if (status_streamed != kArchiveOk && reason.empty()) finding("a streamed decode refused without a reason", m.name);
      if (status_streamed == kArchiveOk && !m.is_directory && streamed != m.uncompressed_size)
        finding("streamed size differs", m.name);
      // The reverse is allowed: a member declaring twice kFuzzBound may stream whole though
      // arj_extract cannot hold it.
      if (decoded == kArchiveOk && !m.is_directory && status_streamed != kArchiveOk)
        finding("extracted but not streamed", m.name);
    }
    // Empty input has no first byte to read, so pick is then 0.
    rewrite(in, archive, size > 0 ? data[0] : 0, data, size);
  }
  // Closed only after rewrite, whose writers and verifiers still use in.
  close(in);
  return 0;
}
