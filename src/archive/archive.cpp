// The format-neutral calls: one table of the formats, the probe that asks
// each format for its bid and takes the best by rule, and every other call
// passed to its format's row.
#include "archive/archive.h"

#include <algorithm>

#include "archive/arc.h"
#include "archive/archive_io.h"
#include "archive/arj.h"
#include "archive/formats.h"
#include "archive/lha.h"
#include "archive/listed.h"
#include "archive/zip.h"
#include "core/ascii.h"
#include "core/crc32.h"

using archive_io::fail;

namespace {

// The formats read through libarchive, one row each.
template <ArchiveFormat F>
ProbeBid listed_probe_as(const ProbeInput& file, ProbeReach reach) {
  return listed_probe(file, F, reach);
}
template <ArchiveFormat F>
ArchiveStatus listed_read_as(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason) {
  return listed_read(fd, F, limits, archive, reason);
}
template <ArchiveFormat F>
ArchiveStatus listed_extract_as(ArchiveFile fd, const ArchiveMember& member, size_t bound, std::string* data,
                                std::string* reason) {
  return listed_extract(fd, F, member, bound, data, reason);
}

// An LHA archive has no comment to keep or drop.
ArchiveStatus lha_write_row(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool, ArchiveFile out_fd,
                            std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode) {
  return lha_write(in_fd, archive, keep, out_fd, reason, copied, mode);
}
ArchiveStatus lha_verify_row(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool,
                             ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                             const std::vector<CopiedMember>* copied) {
  return lha_verify(in_fd, archive, keep, written_fd, limits, reason, copied);
}
ArchiveStatus lha_write_replacing_row(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool,
                                      const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                      WriteMode mode) {
  return lha_write_replacing(in_fd, archive, keep, replaced, out_fd, reason, mode);
}
ArchiveStatus lha_verify_replacing_row(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool,
                                       const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                       const ArchiveLimits& limits, std::string* reason) {
  return lha_verify_replacing(in_fd, archive, keep, replaced, written_fd, limits, reason);
}

// In the order of the ArchiveFormat values, which index it; the order
// decides nothing else (the probe takes the best bid by rule).
constexpr FormatOps kFormats[] = {
    {kArchiveFormatZip, "a ZIP", zip_probe, true, true, zip_read, zip_inflate, zip_can_decode, zip_decode, zip_write,
     zip_verify, zip_write_replacing, zip_verify_replacing, zip_layout, 0},
    {kArchiveFormatLha, "an LHA", lha_probe, false, true, lha_read, lha_extract, lha_can_decode, lha_decode,
     lha_write_row, lha_verify_row, lha_write_replacing_row, lha_verify_replacing_row, lha_layout, 0},
    {kArchiveFormatArj, "an ARJ", arj_probe, false, true, arj_read, arj_extract, arj_can_decode, arj_decode_member,
     arj_write, arj_verify, arj_write_replacing, arj_verify_replacing, arj_layout, 0},
    {kArchiveFormatRar, "a RAR", listed_probe_as<kArchiveFormatRar>, false, true, listed_read_as<kArchiveFormatRar>,
     listed_extract_as<kArchiveFormatRar>, nullptr, nullptr, nullptr, nullptr},
    {kArchiveFormatSevenZip, "a 7z", listed_probe_as<kArchiveFormatSevenZip>, false, true,
     listed_read_as<kArchiveFormatSevenZip>, listed_extract_as<kArchiveFormatSevenZip>, nullptr, nullptr, nullptr, nullptr},
    {kArchiveFormatTar, "a tar", listed_probe_as<kArchiveFormatTar>, false, false, listed_read_as<kArchiveFormatTar>,
     listed_extract_as<kArchiveFormatTar>, nullptr, nullptr, nullptr, nullptr},
    {kArchiveFormatArc, "an ARC", arc_probe, false, true, arc_read, arc_extract, arc_can_decode, arc_decode, arc_write,
     arc_verify, arc_write_replacing, arc_verify_replacing, arc_layout, 2},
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

// Every format's bid at reach into bids; *unreadable is set when a probe
// could not read the file. At kProbeFromEnd only the rows whose directory
// sits at the end bid.
void ask_formats(const ProbeInput& file, ProbeReach reach, ProbeBid* bids, bool* unreadable) {
  for (size_t i = 0; i < kFormatCount; ++i) {
    const bool asked = reach != kProbeFromEnd || kFormats[i].directory_at_end;
    bids[i] = asked ? kFormats[i].probe(file, reach) : ProbeBid{};
    *unreadable = *unreadable || bids[i].unreadable;
  }
}

bool any_bid(const ProbeBid* bids) {
  for (size_t i = 0; i < kFormatCount; ++i)
    if (bids[i].place != kProbeNone) return true;
  return false;
}

// A reading from the end whose directory checks out: the format's readers
// find members there whatever else the file holds.
bool checked_from_end(const ProbeBid& bid) { return bid.place == kProbeAfterStub && bid.confidence == kProbeChecked; }

ArchiveStatus ambiguous(size_t a, size_t b, std::string* reason) {
  return fail(reason, kArchiveUnsafe,
              std::string("ambiguous: the file reads as ") + kFormats[a].name + " archive and as " + kFormats[b].name +
                  " archive, and readers differ on which");
}

// The winner among formats with a header at the start, beside the readings
// from the end. A directory at the end that points at the start's own header
// checks that header (a ZIP whose first member's name puts tar's magic at
// offset 257 is a ZIP). A directory at the end that checks out beats a
// start that is magic alone (gzip, bzip2 or xz before a ZIP); against a
// checked header at the start it is a second reading of the file.
ArchiveStatus pick_at_start(ProbeBid* start, const ProbeBid* from_end, size_t* winner, std::string* reason) {
  for (size_t i = 0; i < kFormatCount; ++i)
    if (checked_from_end(from_end[i]) && from_end[i].offset == 0 && start[i].place == kProbeAtStart)
      start[i].confidence = kProbeChecked;
  const BidPick pick = pick_bid(start, kFormatCount);
  if (pick.rival >= 0) return ambiguous(pick.best, pick.rival, reason);
  *winner = static_cast<size_t>(pick.best);
  for (size_t i = 0; i < kFormatCount; ++i) {
    if (i == *winner || !checked_from_end(from_end[i])) continue;
    if (start[*winner].confidence != kProbeMagic) return ambiguous(*winner, i, reason);
    *winner = i;
  }
  return kArchiveOk;
}

// The winner among the formats' bids anywhere, when none has a header at
// the start; a directory at the end that checks out beside another
// format's header is a second reading of the file.
ArchiveStatus pick_anywhere(const ProbeBid* whole, const ProbeBid* from_end, size_t* winner, std::string* reason) {
  const BidPick pick = pick_bid(whole, kFormatCount);
  if (pick.rival >= 0) return ambiguous(pick.best, pick.rival, reason);
  if (pick.best < 0) return kArchiveNotFormat;
  *winner = static_cast<size_t>(pick.best);
  for (size_t i = 0; i < kFormatCount; ++i)
    if (i != *winner && checked_from_end(from_end[i])) return ambiguous(*winner, i, reason);
  return kArchiveOk;
}

// Refuses an archive whose stub holds an archive of a format we know (a
// checked bid of a format's probe over the stub alone): a reader that
// looks for that format from the file's start reads it, and ours the one
// after it.
ArchiveStatus check_stub_holds_none(ArchiveFile fd, const FormatOps& row, const Archive& archive, std::string* reason) {
  if (archive.stub_length == 0) return kArchiveOk;
  std::string head;
  const size_t head_length = static_cast<size_t>(std::min<uint64_t>(archive.stub_length, kProbeHead));
  const ArchiveStatus status = archive_io::read_string(fd, 0, head_length, &head, reason);
  if (status != kArchiveOk) return status;
  const ProbeInput stub{fd, archive.stub_length, head};
  for (const FormatOps& other : kFormats) {
    const ProbeBid bid = other.probe(stub, kProbeWhole);
    if (bid.unreadable) return fail(reason, kArchiveIoError, "cannot read the stub to tell what it holds");
    if (bid.place == kProbeNone || bid.confidence != kProbeChecked) continue;
    return fail(reason, kArchiveUnsafe,
                "ambiguous: the " + archive_io::num(archive.stub_length) + " bytes before the first member of " +
                    row.name + " archive hold " + other.name + " archive, and readers differ on which they read");
  }
  return kArchiveOk;
}

ArchiveStatus not_rewritable(ArchiveFormat format, std::string* reason) {
  return fail(reason, format == kArchiveFormatUnknown ? kArchiveBadArgument : kArchiveUnsupported,
              "archives of this format are only listed, never rewritten");
}

// Stored new bytes can put another format's structure where a probe looks
// (a ZIP stored as an LHA's or ARJ's last member ends the file with its end
// record, which unzip then reads): the written archive must read as its own
// format alone, as the next reader of it takes it.
ArchiveStatus check_reads_as(ArchiveFile fd, ArchiveFormat format, std::string* reason, bool empty = false) {
  ArchiveFormat found = kArchiveFormatUnknown;
  std::string why;
  const ArchiveStatus status = archive_probe(fd, &found, &why);
  if (status == kArchiveIoError) return fail(reason, status, why);
  if (status == kArchiveOk && found == format) return kArchiveOk;
  // An archive left without members may be too small for its probe (an
  // LHA of its end byte alone): what matters is that no other reads it.
  if (status == kArchiveOk && found == kArchiveFormatUnknown && empty) return kArchiveOk;
  return fail(reason, kArchiveUnsafe,
              std::string("the written archive does not read as ") + row_of(format)->name + " archive alone" +
                  (why.empty() ? "" : ": " + why));
}

ArchiveStatus not_replaceable(ArchiveFormat format, std::string* reason) {
  return fail(reason, format == kArchiveFormatUnknown ? kArchiveBadArgument : kArchiveUnsupported,
              "members of this format cannot be replaced");
}

}  // namespace

// Better means: a better place, then (at one place) a smaller offset, then
// a higher confidence.
BidPick pick_bid(const ProbeBid* bids, size_t count) {
  auto better = [](const ProbeBid& a, const ProbeBid& b) {
    if (a.place != b.place) return a.place > b.place;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.confidence > b.confidence;
  };
  BidPick pick;
  for (size_t i = 0; i < count; ++i) {
    if (bids[i].place == kProbeNone) continue;
    if (pick.best < 0 || better(bids[i], bids[pick.best])) {
      pick.best = static_cast<int>(i);
      pick.rival = -1;
    } else if (!better(bids[pick.best], bids[i]) && pick.rival < 0) {
      pick.rival = static_cast<int>(i);
    }
  }
  return pick;
}

// The file's head is read once for every format, and the directories at
// the file's end (ZIP's) always: a format's reader finds its members there
// whatever the start holds. A header at the start beats every later one, so
// when some format has one the stub scans are not needed. A read that fails
// anywhere fails the probe: a format missed for it would let an archive pass
// as a plain file.
ArchiveStatus archive_probe(ArchiveFile fd, ArchiveFormat* format, std::string* reason) {
  *format = kArchiveFormatUnknown;
  std::string head;
  ProbeInput file;
  const ArchiveStatus status = archive_io::probe_input(fd, &head, &file, reason);
  if (status != kArchiveOk) return status;
  ProbeBid start[kFormatCount], from_end[kFormatCount], whole[kFormatCount];
  bool unreadable = false;
  ask_formats(file, kProbeStartOnly, start, &unreadable);
  const bool at_start = any_bid(start);
  // A lone winner at the start whose directory sits at the end has no
  // other reading to meet; with no header at the start the whole pass
  // reads those directories anyway.
  const BidPick first = pick_bid(start, kFormatCount);
  const bool alone = at_start && first.rival < 0 && kFormats[first.best].directory_at_end;
  if (at_start && !alone) ask_formats(file, kProbeFromEnd, from_end, &unreadable);
  if (!at_start) {
    ask_formats(file, kProbeWhole, whole, &unreadable);
    for (size_t i = 0; i < kFormatCount; ++i) from_end[i] = kFormats[i].directory_at_end ? whole[i] : ProbeBid{};
  }
  if (unreadable) return fail(reason, kArchiveIoError, "cannot read the file to tell its format");
  size_t winner = static_cast<size_t>(first.best);
  ArchiveStatus picked = kArchiveOk;
  if (!at_start) picked = pick_anywhere(whole, from_end, &winner, reason);
  else if (!alone) picked = pick_at_start(start, from_end, &winner, reason);
  if (picked == kArchiveNotFormat) return kArchiveOk;
  if (picked != kArchiveOk) return picked;
  *format = kFormats[winner].format;
  return kArchiveOk;
}

// No file stands behind data: a read a probe makes fails, and marks its
// bid unreadable, which only a probe that found its magic first makes.
static_assert(kArchiveStartBytes == kProbeHead, "the start a member is probed by is the probe's head");

ArchiveFormat archive_probe_start(std::string_view data) {
  if (data.find_first_not_of('\0') == std::string_view::npos) return kArchiveFormatUnknown;
  ProbeInput file;
  file.size = data.size();
  file.head = data.substr(0, kProbeHead);
  for (const FormatOps& row : kFormats) {
    const ProbeBid bid = row.probe(file, kProbeStartOnly);
    if (bid.place == kProbeAtStart || bid.unreadable) return row.format;
  }
  return kArchiveFormatUnknown;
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
    {".TXZ", kArchiveFormatTar},     {".ARC", kArchiveFormatArc},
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
  else if (!member.undecodable.empty()) *why = member.undecodable;
  else if (row->can_decode != nullptr) row->can_decode(member, why);
  return why->empty();
}

ArchiveStatus archive_read(ArchiveFile fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                           std::string* reason) {
  const FormatOps* row = row_of(format);
  if (row == nullptr) {
    *archive = Archive{};
    return fail(reason, kArchiveBadArgument, "no format to read the archive as");
  }
  ArchiveStatus status = row->read(fd, limits, archive, reason);
  if (status == kArchiveOk) status = check_stub_holds_none(fd, *row, *archive, reason);
  if (status != kArchiveOk) {
    *archive = Archive{};
    return status;
  }
  archive->format = format;
  return kArchiveOk;
}

// The member's whole data as its reader kept it while listing (the
// formats read through libarchive decode every member then), or null.
static const MemberTest* kept_whole(const Archive& archive, const ArchiveMember& member) {
  if (archive.tested.size() != archive.members.size() || archive.members.empty()) return nullptr;
  const size_t index = static_cast<size_t>(&member - archive.members.data());
  if (index >= archive.members.size() || !member.undecodable.empty() || member.encrypted) return nullptr;
  const MemberTest& t = archive.tested[index];
  return t.size == member.uncompressed_size && t.head.size() == t.size ? &t : nullptr;
}

ArchiveStatus archive_extract(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, size_t bound,
                              std::string* data, std::string* reason) {
  const FormatOps* row = row_of(archive.format);
  const MemberTest* kept = row != nullptr ? kept_whole(archive, member) : nullptr;
  if (kept != nullptr && kept->size <= bound) {
    *data = kept->head;
    return kArchiveOk;
  }
  if (row != nullptr) return row->extract(fd, member, bound, data, reason);
  data->clear();
  return fail(reason, kArchiveBadArgument, "the archive was not read by archive_read");
}

namespace {

// Counts what a decoder hands over, takes its CRC-32, keeps its first
// bytes, and stops it once past the member's declared size (a bomb stops
// there).
struct Tester {
  const ArchiveMember& member;
  size_t keep;
  MemberTest* test;
  uint32_t crc = kCrcStart;
  ArchiveFile out_fd = -1;  // where the bytes are also written, from offset 0; -1 for nowhere
};

ArchiveStatus take_decoded(void* context, const unsigned char* data, size_t size, std::string* reason) {
  Tester* t = static_cast<Tester*>(context);
  if (size > t->member.uncompressed_size - t->test->size)
    return fail(reason, kArchiveDamaged,
                "member " + archive_io::quoted(t->member.name) + ": decodes past its declared size of " +
                    archive_io::num(t->member.uncompressed_size));
  if (t->out_fd.fd >= 0) {
    const ArchiveStatus written =
        archive_io::write_at(t->out_fd, t->test->size, reinterpret_cast<const char*>(data), size, reason);
    if (written != kArchiveOk) return written;
  }
  t->test->size += size;
  t->crc = crc32_update(t->crc, data, size);
  if (t->test->head.size() < t->keep)
    t->test->head.append(reinterpret_cast<const char*>(data), std::min(size, t->keep - t->test->head.size()));
  return kArchiveOk;
}

// Without a streaming decoder: the member extracted in memory, at most
// this many bytes.
constexpr size_t kExtractedTestBound = 16u << 20;

ArchiveStatus test_by_extract(ArchiveFile fd, const FormatOps& row, const ArchiveMember& member, Tester* t,
                              std::string* reason) {
  std::string data;
  const ArchiveStatus status = row.extract(fd, member, kExtractedTestBound, &data, reason);
  if (status != kArchiveOk) return status;
  return take_decoded(t, reinterpret_cast<const unsigned char*>(data.data()), data.size(), reason);
}

// The reader's own test of the member, when it holds the bytes asked for.
const MemberTest* tested_already(const Archive& archive, const ArchiveMember& member, size_t keep) {
  if (archive.tested.size() != archive.members.size() || archive.members.empty()) return nullptr;
  const size_t index = static_cast<size_t>(&member - archive.members.data());
  if (index >= archive.members.size()) return nullptr;
  const MemberTest& t = archive.tested[index];
  return t.head.size() >= std::min<uint64_t>(keep, t.size) ? &t : nullptr;
}

// The decoded size and CRC-32 against the member's header.
ArchiveStatus check_tested(const ArchiveMember& member, const MemberTest& test, std::string* reason) {
  const std::string what = "member " + archive_io::quoted(member.name) + ": ";
  if (test.size != member.uncompressed_size)
    return fail(reason, kArchiveDamaged,
                what + "decodes to " + archive_io::num(test.size) + " bytes, not " +
                    archive_io::num(member.uncompressed_size));
  if (member.has_crc32 && test.crc32 != member.crc32)
    return fail(reason, kArchiveDamaged, what + "CRC-32 does not match its data");
  return kArchiveOk;
}

}  // namespace

namespace {

// Decodes the member through tester, or takes the reader's own test of it
// when there is nothing to write and it holds the bytes asked for.
ArchiveStatus decode_member(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, Tester* tester,
                            std::string* reason) {
  *tester->test = MemberTest{};
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr) return fail(reason, kArchiveBadArgument, "the archive was not read by archive_read");
  std::string why;
  if (!archive_can_decode(archive, member, &why))
    return fail(reason, kArchiveUnsupported, "member " + archive_io::quoted(member.name) + ": " + why);
  const MemberTest* done = tester->out_fd.fd < 0 ? tested_already(archive, member, tester->keep) : nullptr;
  if (done == nullptr && tester->out_fd.fd < 0 && archive.tested.size() == archive.members.size())
    return fail(reason, kArchiveUnsupported,
                "its bytes were not kept by the reader (" + archive_io::num(kReaderHeldBytes >> 20) +
                    " MiB of small members an archive at most)");
  if (done != nullptr) {
    *tester->test = MemberTest{done->size, done->crc32, done->head.substr(0, tester->keep)};
  } else {
    const ArchiveStatus status = row->decode != nullptr
                                     ? row->decode(fd, member, DecodeSink{tester, take_decoded}, reason)
                                     : test_by_extract(fd, *row, member, tester, reason);
    if (status != kArchiveOk) return status;
    tester->test->crc32 = tester->crc ^ 0xFFFFFFFFu;
  }
  return check_tested(member, *tester->test, reason);
}

}  // namespace

ArchiveStatus archive_test_member(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, size_t keep,
                                  MemberTest* test, std::string* reason) {
  Tester tester{member, keep, test};
  return decode_member(fd, archive, member, &tester, reason);
}

namespace {

// Takes a decoding's first n bytes, then stops it.
struct HeadTaker {
  std::string* head;
  size_t n;
  bool full = false;
};

ArchiveStatus take_head(void* context, const unsigned char* data, size_t size, std::string*) {
  HeadTaker* t = static_cast<HeadTaker*>(context);
  t->head->append(reinterpret_cast<const char*>(data), std::min(size, t->n - t->head->size()));
  t->full = t->head->size() >= t->n;
  return t->full ? kArchiveTooBig : kArchiveOk;
}

}  // namespace

ArchiveStatus archive_member_head(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, size_t n,
                                  std::string* head, std::string* reason) {
  head->clear();
  const FormatOps* row = row_of(archive.format);
  std::string why;
  if (row == nullptr || row->decode == nullptr || !archive_can_decode(archive, member, &why))
    return fail(reason, kArchiveUnsupported, "member " + archive_io::quoted(member.name) + ": no streaming decoder");
  if (n == 0) return kArchiveOk;
  HeadTaker taker{head, n};
  std::string stopped;
  const ArchiveStatus status = row->decode(fd, member, DecodeSink{&taker, take_head}, &stopped);
  if (taker.full) return kArchiveOk;
  if (reason != nullptr) *reason = std::move(stopped);
  return status;
}

ArchiveStatus archive_copy_member(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, ArchiveFile out_fd,
                                  size_t keep, MemberTest* test, std::string* reason) {
  Tester tester{member, keep, test, kCrcStart, out_fd};
  return decode_member(fd, archive, member, &tester, reason);
}

ArchiveStatus archive_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                      bool keep_comment, const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd,
                                      std::string* reason, WriteMode mode) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->write_replacing == nullptr) return not_replaceable(archive.format, reason);
  return row->write_replacing(in_fd, archive, keep, keep_comment, replaced, out_fd, reason, mode);
}

bool archive_member_stored(const Archive& archive, const ArchiveMember& member) {
  const FormatOps* row = row_of(archive.format);
  return row != nullptr && row->stored_method >= 0 && member.method == row->stored_method && !member.encrypted &&
         !member.is_directory && member.compressed_size == member.uncompressed_size;
}

ArchiveStatus archive_replaced_offset(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                      bool keep_comment, const std::vector<ReplacedMember>& before, size_t index,
                                      uint64_t* offset, std::string* reason) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->layout == nullptr) return not_replaceable(archive.format, reason);
  return archive_io::replaced_offset(in_fd, archive, keep, keep_comment, before, index, row->layout, offset, reason);
}

ArchiveStatus archive_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                       bool keep_comment, const std::vector<ReplacedMember>& replaced,
                                       ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->verify_replacing == nullptr) return not_replaceable(archive.format, reason);
  const ArchiveStatus status =
      row->verify_replacing(in_fd, archive, keep, keep_comment, replaced, written_fd, limits, reason);
  if (status != kArchiveOk) return status;
  return check_reads_as(written_fd, archive.format, reason);
}

ArchiveStatus archive_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                            ArchiveFile out_fd, std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->write == nullptr) return not_rewritable(archive.format, reason);
  return row->write(in_fd, archive, keep, keep_comment, out_fd, reason, copied, mode);
}

ArchiveStatus archive_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                             ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                             const std::vector<CopiedMember>* copied) {
  const FormatOps* row = row_of(archive.format);
  if (row == nullptr || row->verify == nullptr) return not_rewritable(archive.format, reason);
  const ArchiveStatus status = row->verify(in_fd, archive, keep, keep_comment, written_fd, limits, reason, copied);
  if (status != kArchiveOk) return status;
  return check_reads_as(written_fd, archive.format, reason, std::find(keep.begin(), keep.end(), true) == keep.end());
}
