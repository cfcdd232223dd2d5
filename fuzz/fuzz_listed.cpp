// The libarchive formats' side in this program on hostile bytes: the probe
// of each of the three formats (a self-extractor's stub scanned too), and
// the parse of a reader process's answer, which is as hostile as the
// upload: every refusal has a reason, and what is taken holds to the
// bounds (members, first bytes, one test a member).
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/listed.h"
#include "archive/listed_wire.h"
#include "fuzz_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int in = memory_file("listed-in", data, size);
  check_probe([](const ProbeInput& f, ProbeReach r) { return listed_probe(f, kArchiveFormatRar, r); }, in, size);
  check_probe([](const ProbeInput& f, ProbeReach r) { return listed_probe(f, kArchiveFormatSevenZip, r); }, in, size);
  check_probe([](const ProbeInput& f, ProbeReach r) { return listed_probe(f, kArchiveFormatTar, r); }, in, size);
  close(in);
  ArchiveLimits limits = read_limits();
  Archive archive;
  std::string reason;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const ArchiveStatus status = listed_parse_listing(answer, limits, &archive, &reason);
  if (status != kArchiveOk && reason.empty()) finding("a refusal without a reason", "");
  if (status != kArchiveOk && !archive.members.empty()) finding("members kept after a refusal", reason);
  if (archive.tested.size() != archive.members.size()) finding("not one test a member", "");
  if (archive.members.size() > limits.max_members) finding("more members than the limit", "");
  uint64_t heads = 0;
  for (size_t i = 0; i < archive.tested.size(); ++i) {
    const MemberTest& t = archive.tested[i];
    if (t.head.size() > t.size || t.head.size() > listed_wire::kMaxHead) finding("first bytes past their bound", "");
    if (archive.members[i].entry_index != i) finding("a member out of its place", archive.members[i].name);
    heads += t.head.size();
  }
  if (heads > listed_wire::kMaxHeads) finding("all first bytes past their bound", "");
  return 0;
}
