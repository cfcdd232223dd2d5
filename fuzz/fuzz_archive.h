// What the archive format targets (fuzz_zip, fuzz_lha, fuzz_arj, fuzz_arc) share: the
// input as a memory file, the probe's bids checked, the limits of the read,
// the keep list picked from an input byte, and the write of the kept members
// checked by the verifier.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_io.h"
#include "archive/formats.h"

// The bound each member is decoded under.
constexpr size_t kFuzzBound = 4096;

// Reports a finding on stderr and aborts, so that libFuzzer keeps the input.
[[noreturn]] void finding(const char* what, const std::string& reason);

// A memory file (memfd) named name holding the size bytes of data.
int memory_file(const char* name, const uint8_t* data, size_t size);

// The format's probe(file, reach) on the input in fd, of size bytes, both
// reaches: a finding when a bid lies outside the file or the two disagree
// about a header at the start (archive_probe looks only at those when one
// has one).
template <class Probe>
void check_probe(Probe probe, int fd, size_t size) {
  std::string head;
  ProbeInput file;
  if (archive_io::probe_input(fd, &head, &file, nullptr) != kArchiveOk) finding("the probe cannot read the input", "");
  const ProbeBid start = probe(file, kProbeStartOnly), whole = probe(file, kProbeWhole);
  if (start.place != kProbeNone && start.place != kProbeAtStart) finding("a start-only bid past the start", "");
  if ((start.place == kProbeAtStart) != (whole.place == kProbeAtStart)) finding("the reaches disagree on the start", "");
  if (start.place == kProbeAtStart && (start.offset != 0 || whole.offset != 0 || start.confidence != whole.confidence))
    finding("the reaches bid differently at the start", "");
  if (whole.place != kProbeNone && whole.place != kProbeTail && whole.offset >= size) finding("a bid past the file", "");
}

// The limits the targets read the input under.
ArchiveLimits read_limits();

// One flag a member: member i is kept when bit (i % period) of pick is set.
std::vector<bool> picked_keep(size_t members, uint8_t pick, unsigned period);

// write(out_fd, &copied, &reason) into a fresh memory file named name must
// succeed, and then verify(out_fd, limits, &copied, &reason), which checks
// the members copied through memory by their CRC-32s: a finding when either
// refuses.
template <class Write, class Verify>
void write_and_verify(const char* name, Write write, Verify verify) {
  int out = memory_file(name, nullptr, 0);
  ArchiveLimits limits;
  limits.max_members = 1024;
  std::vector<CopiedMember> copied;
  std::string reason;
  if (write(out, &copied, &reason) != kArchiveOk) finding("write failed", reason);
  if (verify(out, limits, &copied, &reason) != kArchiveOk) finding("the written archive does not verify", reason);
  close(out);
}

// The new bytes of a replacing write: some of the input's bytes in a memory
// file, with their CRC-32 and LHA CRC-16, replacing the first kept member
// that is no directory.
struct FuzzReplacement {
  std::vector<ReplacedMember> replaced;  // empty when no member can be replaced
  int fd = -1;
};
FuzzReplacement fuzz_replacement(const Archive& archive, const std::vector<bool>& keep, const uint8_t* data,
                                 size_t size);

// archive_replaced_offset by the format's layout.
ArchiveStatus placed_offset(int in, const Archive& archive, ReplacedLayout layout, const std::vector<bool>& keep,
                            bool keep_comment, size_t index, uint64_t* offset, std::string* reason);

// All bytes of the file in fd.
std::string file_bytes(int fd);

// write(replaced, out_fd, &reason) into a fresh memory file must succeed,
// and then verify(replaced, out_fd, limits, &reason): a finding when either
// refuses. The same new bytes written first where place(index, &offset,
// &reason) says must be found there: the same archive, which verifies.
// Nothing when no member can be replaced.
template <class Write, class Verify, class Place>
void replace_and_verify(const char* name, const FuzzReplacement& r, Write write, Verify verify, Place place) {
  if (r.replaced.empty()) return;
  int out = memory_file(name, nullptr, 0);
  ArchiveLimits limits;
  limits.max_members = 1024;
  std::string reason;
  if (write(r.replaced, out, &reason) != kArchiveOk) finding("replacing write failed", reason);
  if (verify(r.replaced, out, limits, &reason) != kArchiveOk)
    finding("the archive written with a member replaced does not verify", reason);
  ReplacedMember in_place = r.replaced[0];
  uint64_t at = 0;
  if (place(in_place.index, &at, &reason) != kArchiveOk) finding("no place for the new bytes", reason);
  const std::string bytes = file_bytes(r.fd);
  int placed = memory_file(name, nullptr, 0);
  if (pwrite(placed, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
    finding("cannot write the new bytes in place", "");
  in_place.fd = ArchiveFile(placed, at, bytes.size());
  if (write(std::vector<ReplacedMember>{in_place}, placed, &reason) != kArchiveOk)
    finding("a replacing write with the new bytes in place failed", reason);
  if (file_bytes(placed) != file_bytes(out)) finding("the new bytes in place give another archive", "");
  if (verify(std::vector<ReplacedMember>{in_place}, placed, limits, &reason) != kArchiveOk)
    finding("the archive written with the new bytes in place does not verify", reason);
  close(placed);
  close(out);
  close(r.fd);
}
