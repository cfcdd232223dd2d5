// The LHA layer on hostile bytes: the probe, the header walk, the decoder
// on each member with a small bound and streamed, and the writer keeping the members that
// the input's first byte picks, whose output must verify against the input,
// with and without a member replaced by some of the input's bytes.
// Links only the archive sources it needs and their libraries.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/lha.h"
#include "fuzz_archive.h"

namespace {

// Counts the bytes a decode hands over, stopping it past the declared size.
struct Counted {
  uint64_t declared;
  uint64_t size = 0;
};

ArchiveStatus count_piece(void* context, const unsigned char*, size_t size, std::string* reason) {
  Counted* c = static_cast<Counted*>(context);
  c->size += size;
  if (size > 65536) finding("a decoded piece larger than 64 KB", "");
  if (c->size <= c->declared) return kArchiveOk;
  *reason = "decodes past its declared size";
  return kArchiveDamaged;
}

void rewrite(int in, const Archive& archive, uint8_t pick, const uint8_t* data, size_t size) {
  std::vector<bool> keep = picked_keep(archive.members.size(), pick, 8);
  replace_and_verify(
      "lha-replaced", fuzz_replacement(archive, keep, data, size),
      [&](const std::vector<ReplacedMember>& replaced, int out, std::string* reason) {
        return lha_write_replacing(in, archive, keep, replaced, out, reason);
      },
      [&](const std::vector<ReplacedMember>& replaced, int out, const ArchiveLimits& limits, std::string* reason) {
        return lha_verify_replacing(in, archive, keep, replaced, out, limits, reason);
      },
      [&](size_t index, uint64_t* at, std::string* reason) {
        return placed_offset(in, archive, lha_layout, keep, true, index, at, reason);
      });
  write_and_verify(
      "lha-out",
      [&](int out, std::vector<CopiedMember>* copied, std::string* reason) {
        return lha_write(in, archive, keep, out, reason, copied);
      },
      [&](int out, const ArchiveLimits& limits, std::vector<CopiedMember>* copied, std::string* reason) {
        return lha_verify(in, archive, keep, out, limits, reason, copied);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser alone on the bytes as they are.
  ArchiveMember header;
  size_t length = 0;
  bool end = false;
  std::string reason;
  if (lha_parse_header(data, size, &header, &length, &end, &reason) == kArchiveOk && length > size)
    finding("a header longer than its bytes", header.name);
  int in = memory_file("lha-in", data, size);
  check_probe(lha_probe, in, size);
  ArchiveLimits limits = read_limits();
  Archive archive;
  ArchiveStatus status = lha_read(in, limits, &archive, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a refusal without a reason", "");
  if (status == kArchiveOk) {
    for (const ArchiveMember& m : archive.members) {
      if (m.data_end > archive.file_size || m.local_offset >= m.data_end || m.data_start > m.data_end)
        finding("member range out of file", m.name);
      std::string bytes;
      ArchiveStatus decoded = lha_extract(in, m, kFuzzBound, &bytes, &reason);
      // The header tells up front which methods liblhasa lacks.
      std::string why;
      const bool can = lha_can_decode(m, &why);
      if (decoded == kArchiveUnsupported && can) finding("refused a method it can decode", m.method_name);
      if (!can && decoded != kArchiveUnsupported && decoded != kArchiveTooBig) finding("decoded a method it cannot", why);
      if (bytes.size() > kFuzzBound) finding("decode held more than its bound", m.name);
      if (decoded == kArchiveOk && !m.is_directory && bytes.size() != m.uncompressed_size) finding("decoded size differs", m.name);
      // The streamed decode agrees with the one in memory, and gives no more than the header says.
      Counted counted{m.uncompressed_size};
      const ArchiveStatus streamed = lha_decode(in, m, DecodeSink{&counted, count_piece}, &reason);
      if (counted.size > m.uncompressed_size) finding("decoded past its declared size", m.name);
      if (decoded != kArchiveTooBig && (streamed == kArchiveOk) != (decoded == kArchiveOk))
        finding("the streamed decode and the one in memory differ", m.name);
      if (streamed == kArchiveOk && !m.is_directory && counted.size != m.uncompressed_size)
        finding("streamed size differs", m.name);
    }
    rewrite(in, archive, size > 0 ? data[size - 1] : 0, data, size);
  }
  close(in);
  return 0;
}
