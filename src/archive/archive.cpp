// The format-neutral calls: one table of the formats, the probe that asks
// each format for its bid and takes the best by rule, and every other call
// passed to its format's row.
#include "archive/archive.h"

#include <algorithm>

#include "archive/archive_io.h"
#include "archive/arj.h"
#include "archive/formats.h"
#include "archive/lha.h"
#include "archive/listed.h"
#include "archive/zip.h"
#include "core/ascii.h"

using archive_io::fail;

namespace {

// The formats read through libarchive, one row each.
template <ArchiveFormat F>
ProbeBid listed_probe_as(const ProbeInput& file, ProbeReach) {
  return listed_probe(file, F);
}
template <ArchiveFormat F>
ArchiveStatus listed_read_as(int fd, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  return listed_read(fd, F, limits, archive, reason);
}
template <ArchiveFormat F>
ArchiveStatus listed_extract_as(int fd, const ArchiveMember& member, size_t bound, std::string* data,
                                std::string* reason) {
  return listed_extract(fd, F, member, bound, data, reason);
}

// An LHA archive has no comment to keep or drop.
ArchiveStatus lha_write_row(int in_fd, const Archive& archive, const std::vector<bool>& keep, bool, int out_fd,
                            std::string* reason, std::vector<CopiedMember>* copied, unsigned threads) {
  return lha_write(in_fd, archive, keep, out_fd, reason, copied, threads);
}
ArchiveStatus lha_verify_row(int in_fd, const Archive& archive, const std::vector<bool>& keep, bool,
                             int written_fd, const ArchiveLimits& limits, std::string* reason,
                             const std::vector<CopiedMember>* copied) {
  return lha_verify(in_fd, archive, keep, written_fd, limits, reason, copied);
}

// In the order of the ArchiveFormat values, which index it; the order
// decides nothing else (the probe takes the best bid by rule).
constexpr FormatOps kFormats[] = {
    {kArchiveFormatZip, "a ZIP", zip_probe, true, zip_read, zip_inflate, zip_can_decode, zip_write, zip_verify},
    {kArchiveFormatLha, "an LHA", lha_probe, true, lha_read, lha_extract, lha_can_decode, lha_write_row,
     lha_verify_row},
    {kArchiveFormatArj, "an ARJ", arj_probe, true, arj_read, arj_extract, arj_can_decode, arj_write, arj_verify},
    {kArchiveFormatRar, "a RAR", listed_probe_as<kArchiveFormatRar>, true, listed_read_as<kArchiveFormatRar>,
     listed_extract_as<kArchiveFormatRar>, nullptr, nullptr, nullptr},
    {kArchiveFormatSevenZip, "a 7z", listed_probe_as<kArchiveFormatSevenZip>, true,
     listed_read_as<kArchiveFormatSevenZip>, listed_extract_as<kArchiveFormatSevenZip>, nullptr, nullptr, nullptr},
    {kArchiveFormatTar, "a tar", listed_probe_as<kArchiveFormatTar>, false, listed_read_as<kArchiveFormatTar>,
     listed_extract_as<kArchiveFormatTar>, nullptr, nullptr, nullptr},
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

constexpr bool in_value_order() {
  for (size_t i = 0; i < kFormatCount; ++i)
    if (kFormats[i].format != static_cast<ArchiveFormat>(i + 1)) return false;
  return true;
}
static_assert(in_value_order(), "row i of kFormats is the format of value i + 1");

// The format's row; null for kArchiveFormatUnknown.
const FormatOps* row_of(ArchiveFormat format) {
  const size_t index = static_cast<size_t>(format) - 1;
  return index < kFormatCount && kFormats[index].format == format ? &kFormats[index] : nullptr;
}

// The format with the best bid of all that reach as far; *any is set when
// some format found a signature, *unreadable when a probe could not read.
ArchiveFormat best_format(const ProbeInput& file, ProbeReach reach, bool* any, bool* unreadable) {
  ProbeBid bids[kFormatCount];
  *any = false;
  for (size_t i = 0; i < kFormatCount; ++i) {
    bids[i] = kFormats[i].probe(file, reach);
    *any = *any || bids[i].place != kProbeNone;
    *unreadable = *unreadable || bids[i].unreadable;
  }
  const int best = best_bid(bids, kFormatCount);
  return best < 0 ? kArchiveFormatUnknown : kFormats[best].format;
}

ArchiveStatus not_rewritable(ArchiveFormat format, std::string* reason) {
  return fail(reason, format == kArchiveFormatUnknown ? kArchiveBadArgument : kArchiveUnsupported,
              "archives of this format are only listed, never rewritten");
}

}  // namespace

// Better means: a better place, then (at one place) a smaller offset, then
// a higher confidence.
int best_bid(const ProbeBid* bids, size_t count) {
  auto better = [](const ProbeBid& a, const ProbeBid& b) {
    if (a.place != b.place) return a.place > b.place;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.confidence > b.confidence;
  };
  int best = -1;
  bool tied = false;
  for (size_t i = 0; i < count; ++i) {
    if (bids[i].place == kProbeNone) continue;
    if (best < 0 || better(bids[i], bids[best])) {
      best = static_cast<int>(i);
      tied = false;
    } else if (!better(bids[best], bids[i])) {
      tied = true;
    }
  }
  return tied ? -1 : best;
}

// The file's head is read once for every format. A header at the start
// beats every later one and the tail, so when some format has one the
// formats' stub scans and tail reads are not needed.
// A read that fails anywhere fails the probe: a format missed for it would
// let an archive pass as a plain file.
ArchiveStatus archive_probe(int fd, ArchiveFormat* format, std::string* reason) {
  *format = kArchiveFormatUnknown;
  std::string head;
  ProbeInput file;
  const ArchiveStatus status = archive_io::probe_input(fd, &head, &file, reason);
  if (status != kArchiveOk) return status;
  bool any = false;
  bool unreadable = false;
  const ArchiveFormat at_start = best_format(file, kProbeStartOnly, &any, &unreadable);
  const ArchiveFormat found = any ? at_start : best_format(file, kProbeWhole, &any, &unreadable);
  if (unreadable) return fail(reason, kArchiveIoError, "cannot read the file to tell its format");
  *format = found;
  return kArchiveOk;
}

bool archive_format_found(ArchiveFormat format) { return row_of(format) != nullptr; }

bool archive_probe_certain(ArchiveFormat format) {
  const FormatOps* row = row_of(format);
  return row != nullptr && row->probe_certain;
}

const char* archive_format_name(ArchiveFormat format) {
  const FormatOps* row = row_of(format);
  return row != nullptr ? row->name : "an unknown";
}

namespace {

// The extensions that name a format, upper-cased. None ends with another,
// so a name matches one at most.
struct NamedFormat {
  std::string_view extension;
  ArchiveFormat format;
};
constexpr NamedFormat kExtensions[] = {
    {".ZIP", kArchiveFormatZip},     {".LZH", kArchiveFormatLha},     {".LHA", kArchiveFormatLha},
    {".ARJ", kArchiveFormatArj},     {".RAR", kArchiveFormatRar},     {".7Z", kArchiveFormatSevenZip},
    {".TAR.GZ", kArchiveFormatTar},  {".TAR.BZ2", kArchiveFormatTar}, {".TAR.XZ", kArchiveFormatTar},
    {".TAR", kArchiveFormatTar},     {".TGZ", kArchiveFormatTar},     {".TBZ", kArchiveFormatTar},
    {".TXZ", kArchiveFormatTar},
};

// True when name ends with the upper-cased suffix, in any case.
bool ends_with_folded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) { return ascii_upper(a) == b; });
}

}  // namespace

ArchiveFormat archive_format_named(std::string_view name, std::string_view* extension) {
  for (const NamedFormat& named : kExtensions) {
    if (!ends_with_folded(name, named.extension)) continue;
    *extension = name.substr(name.size() - named.extension.size());
    return named.format;
  }
  *extension = {};
  return kArchiveFormatUnknown;
}

bool archive_can_rewrite(ArchiveFormat format) {
  const FormatOps* row = row_of(format);
  return row != nullptr && row->write != nullptr;
}

bool archive_can_decode(const Archive& archive, const ArchiveMember& member, std::string* why) {
  const FormatOps* row = row_of(archive.format);
  why->clear();
  if (row == nullptr) *why = "the archive was not read by archive_read";
  else if (member.encrypted) *why = "encrypted";
  else if (row->can_decode != nullptr) row->can_decode(member, why);
  return why->empty();
}

ArchiveStatus archive_read(int fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                           std::string* reason) {
  const FormatOps* row = row_of(format);
  if (row == nullptr) {
    *archive = Archive{};
    return fail(reason, kArchiveBadArgument, "no format to read the archive as");
  }
  const ArchiveStatus status = row->read(fd, limits, archive, reason);
  if (status == kArchiveOk) archive->format = format;
  return status;
}

ArchiveStatus archive_extract(int fd, const Archive& archive, const ArchiveMember& member, size_t bound,
                              std::string* data, std::string* reason) {
  const FormatOps* row = row_of(archive.format);
  if (row != nullptr) return row->extract(fd, member, bound, data, reason);
  data->clear();
  return fail(reason, kArchiveBadArgument, "the archive was not read by archive_read");
}

ArchiveStatus archive_write(int in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                            int out_fd, std::string* reason, std::vector<CopiedMember>* copied, unsigned threads) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->write == nullptr) return not_rewritable(archive.format, reason);
  return row->write(in_fd, archive, keep, keep_comment, out_fd, reason, copied, threads);
}

ArchiveStatus archive_verify(int in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                             int written_fd, const ArchiveLimits& limits, std::string* reason,
                             const std::vector<CopiedMember>* copied) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->verify == nullptr) return not_rewritable(archive.format, reason);
  return row->verify(in_fd, archive, keep, keep_comment, written_fd, limits, reason, copied);
}
