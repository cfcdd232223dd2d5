#include "native/clean_judge.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/likely.h"
#include "core/parts.h"
#include "hostpath/resolve.h"
#include "native/files.h"

namespace {

// ---- Names ----------------------------------------------------------------

// The base name as the detectors see it: CP437 bytes (a UTF-8 name in
// CP437 where it can be, else its own bytes), a-z upper-cased.
std::string detector_name(std::string_view base, bool utf8) {
  std::string cp437;
  if (!utf8 || !utf8_to_cp437(base, &cp437)) cp437 = std::string(base);
  return fold_name(cp437);
}

// The names a member is judged under, as the detectors see them: its
// header's, and its Unicode Path field's when that names another file.
struct Names {
  std::string each[2];
  size_t count = 1;
};

Names detector_names(const ArchiveMember& m) {
  Names names;
  names.each[0] = detector_name(archive_base_name(m), m.utf8);
  if (m.unicode_name.empty()) return names;
  const std::string_view path = m.unicode_name;
  const size_t slash = path.find_last_of("/\\");
  std::string other = detector_name(slash == std::string_view::npos ? path : path.substr(slash + 1), true);
  if (other != names.each[0]) names.each[names.count++] = std::move(other);
  return names;
}

// FILE_ID.DIZ and DESC.SDI: descriptions that boards import and append to.
bool is_description(const std::string& name) {
  std::string n = name;
  normalise_name(n.data());
  n.resize(std::strlen(n.c_str()));
  return n == "FILE_ID.DIZ" || n == "DESC.SDI";
}

// True when any of the member's names is a description's.
bool is_description(const Names& names) {
  for (size_t i = 0; i < names.count; ++i)
    if (is_description(names.each[i])) return true;
  return false;
}

// ---- Reading members ------------------------------------------------------

struct MemoryFile {
  const std::string* data;
  size_t at;
};

OpenResult open_memory(void* context) {
  static_cast<MemoryFile*>(context)->at = 0;
  return kFileOpened;
}

int read_memory(void* context, unsigned char* buffer, int size) {
  MemoryFile* f = static_cast<MemoryFile*>(context);
  const size_t n = std::min(static_cast<size_t>(size), f->data->size() - f->at);
  std::memcpy(buffer, f->data->data() + f->at, n);
  f->at += n;
  return static_cast<int>(n);
}

void close_memory(void*) {}

OpenResult open_nothing(void*) { return kFileOpenFailed; }

// Decides the bytes in data for a file named name (normalised in place) of
// size bytes by its listing.
Match decide_bytes(const Detectors& d, std::string* name, uint64_t size, const std::string& data) {
  Match match{kNoMatch, 0};
  MemoryFile file = {&data, 0};
  decide_file(d, name->data(), static_cast<uint32_t>(size),
              FileReader{&file, open_memory, read_memory, close_memory}, &match);
  return match;
}

// Decides the bytes under each of the member's names, up to the first that
// matches.
Match decide_named(const Detectors& d, const Names& names, uint64_t size, const std::string& data) {
  Match match{kNoMatch, 0};
  for (size_t i = 0; i < names.count && match.kind == kNoMatch; ++i) {
    std::string name = names.each[i];
    match = decide_bytes(d, &name, size, data);
  }
  return match;
}

// What is left of a LargeHold's files and bytes.
struct HoldRoom {
  std::atomic<uint64_t> files;
  std::atomic<uint64_t> bytes;
};

// The archive that the judging reads, and which decoded bytes it keeps.
struct Source {
  ArchiveFile fd;
  const Archive& archive;
  const KeptContent& kept;
  bool likely;  // --likely: a member no detector matched is scored
  bool quick;   // --quick: members decoded only where a detector needs their bytes, never tested whole
  const std::vector<bool>& wanted;  // by size: the members whose bytes a detector reads
  const LargeHold& hold;
  HoldRoom* held;  // what is left of hold's files and bytes, the parts' threads sharing it
};

// Why a member is not examined, beside the reasons archive_can_decode gives.
constexpr char kNested[] = "an archive inside the upload";
constexpr char kTooLarge[] = "too large for this decoder";

// A member's decoded first bytes (all of one the detectors examine), read
// once: by the test of its whole data before it is judged, or under
// --quick when a detector first needs them.
struct Content {
  std::string data;
  bool read = false;
};

// A member whose bytes hold an archive (a header at their start) is not
// examined: what it holds is not seen until it is cleaned in its turn.
void mark_nested(const Content& c, Verdict* v) {
  if (!v->unreadable.empty() || !archive_format_found(archive_probe_start(c.data))) return;
  v->found.not_examined = kNested;
  v->holds_archive = true;
}

// Takes amount of what is left of *room; false when it does not fit.
bool take_room(std::atomic<uint64_t>* room, uint64_t amount) {
  uint64_t left = room->load();
  while (left >= amount)
    if (room->compare_exchange_weak(left, left - amount)) return true;
  return false;
}

// True for a member whose first bytes show an archive that the judging
// holds whole (LargeHold), a file and its size taken from what is left.
bool take_hold(const Source& s, const ArchiveMember& m) {
  if (s.hold.upload == nullptr || m.uncompressed_size <= s.hold.larger_than || archive_member_stored(s.archive, m))
    return false;
  std::string head, why;
  if (archive_member_head(s.fd, s.archive, m, kArchiveStartBytes, &head, &why) != kArchiveOk ||
      !archive_format_found(archive_probe_start(head)))
    return false;
  if (!take_room(&s.held->files, 1)) return false;
  if (take_room(&s.held->bytes, m.uncompressed_size)) return true;
  s.held->files += 1;
  return false;
}

void give_back(const Source& s, const ArchiveMember& m) {
  s.held->files += 1;
  s.held->bytes += m.uncompressed_size;
}

// Tests the member (at index) whole as archive_test_member does; one held
// whole is decoded into a temporary file beside the upload as it is
// tested, which goes into *decoded. The file only spares a second
// decoding: one that cannot be made or written (a full disk) leaves the
// member tested as any other.
ArchiveStatus test_or_hold(const Source& s, const ArchiveMember& m, size_t index, size_t keep, MemberTest* test,
                           std::vector<DecodedMember>* decoded, std::string* reason) {
  if (!take_hold(s, m)) return archive_test_member(s.fd, s.archive, m, keep, test, reason);
  DecodedMember held{index, TempFile{}};
  const ArchiveStatus status = create_temp_beside(*s.hold.upload, &held.file) == 0
                                   ? archive_copy_member(s.fd, s.archive, m, held.file.fd, keep, test, reason)
                                   : kArchiveIoError;
  if (status == kArchiveOk) {
    decoded->push_back(std::move(held));
    return status;
  }
  give_back(s, m);
  if (status != kArchiveIoError) return status;
  held = DecodedMember{index, TempFile{}};
  reason->clear();
  return archive_test_member(s.fd, s.archive, m, keep, test, reason);
}

// Tests the member's whole data against its headers, keeping its first
// bytes for the detectors. One that cannot be decoded (its header tells
// why, its decoder finds a feature it lacks, or it is larger than the
// decoder holds) gives kArchiveOk with v->unreadable and
// v->found.not_examined set; a damaged one kArchiveDamaged.
ArchiveStatus test_member(const Source& s, const ArchiveMember& m, Content* c, Verdict* v,
                          std::vector<DecodedMember>* decoded, std::string* reason) {
  c->read = true;
  if (!archive_can_decode(s.archive, m, &v->unreadable)) {
    v->found.not_examined = v->unreadable;
    return kArchiveOk;
  }
  MemberTest test;
  const bool whole = m.uncompressed_size < s.wanted.size() && s.wanted[static_cast<size_t>(m.uncompressed_size)];
  const size_t keep = whole ? kExaminedLimit : kArchiveStartBytes;
  const ArchiveStatus status = test_or_hold(s, m, v->index, keep, &test, decoded, reason);
  if (status == kArchiveTooBig || status == kArchiveUnsupported) {
    v->unreadable = v->found.not_examined = status == kArchiveTooBig ? kTooLarge : *reason;
    reason->clear();
    return kArchiveOk;
  }
  if (status != kArchiveOk) return status;
  c->data = std::move(test.head);
  mark_nested(*c, v);
  return kArchiveOk;
}

// Under --quick, what the header tells before anything is read: a member
// that cannot be decoded is not examined.
void check_header(const Source& s, const ArchiveMember& m, Verdict* v) {
  if (!archive_can_decode(s.archive, m, &v->unreadable)) v->found.not_examined = v->unreadable;
}

// The member's content, read when a detector first needs it (under
// --quick: extracted in memory). A member that cannot be decoded gives
// kArchiveOk, v->unreadable set and no data; any other failure is the
// archive's.
ArchiveStatus need_content(const Source& s, const ArchiveMember& m, Content* c, Verdict* v, std::string* reason) {
  if (c->read) return kArchiveOk;
  c->read = true;
  if (!v->unreadable.empty()) return kArchiveOk;
  const ArchiveStatus status = archive_extract(s.fd, s.archive, m, kExaminedLimit, &c->data, reason);
  if (status == kArchiveOk) mark_nested(*c, v);
  return status;
}

// ---- Deciding -------------------------------------------------------------

// What the detectors need of a member: a member is read when the keyword
// sets apply or its size is a record's and its stored CRC-32 too (a format
// without one, LHA's CRC-16 or none, is read for every size that a record
// has).
Need member_need(const Detectors& d, const ArchiveMember& m) {
  return file_needs(d, m.uncompressed_size, m.has_crc32 ? &m.crc32 : nullptr);
}

// A member of the name band, judged by its names; one that is removed is
// read all the same, so that its CRC is checked as every read member's is.
ArchiveStatus judge_name(const Source& s, const Detectors& d, const ArchiveMember& m, const Names& names,
                         Content* c, Verdict* v, std::string* reason) {
  const FileReader no_content = {nullptr, open_nothing, nullptr, nullptr};
  for (size_t i = 0; i < names.count && v->found.match.kind == kNoMatch; ++i) {
    std::string name = names.each[i];
    decide_file(d, name.data(), static_cast<uint32_t>(m.uncompressed_size), no_content, &v->found.match);
  }
  if (v->found.match.kind == kNoMatch) return kArchiveOk;
  return need_content(s, m, c, v, reason);
}

// A member judged by its content, read when a detector needs it. One that
// is not examined (it cannot be decoded, or holds an archive) is a
// fingerprint match by its stored CRC-32 alone, or no ad.
ArchiveStatus judge_content(const Source& s, const Detectors& d, const ArchiveMember& m, const Need& need,
                            const Names& names, Content* c, Verdict* v, std::string* reason) {
  if (need.read_bytes == 0) return kArchiveOk;
  const ArchiveStatus status = need_content(s, m, c, v, reason);
  if (status != kArchiveOk) return status;
  if (v->found.not_examined.empty()) v->found.match = decide_named(d, names, m.uncompressed_size, c->data);
  else if (need.fingerprint && m.has_crc32) v->found.match = Match{kDatabaseMatch, 0};
  return kArchiveOk;
}

// An ad that is never removed: a description matched by keywords or taken
// for a likely ad, or any in an archive of a format that is never rewritten.
void keep_unremoved(const Archive& a, const Names& name, Verdict* v) {
  if (v->found.match.kind == kKeywordMatch && is_description(name)) {
    v->found.action = kReported;
    v->found.note = v->found.score != 0 ? "a description file: never removed for a likely ad"
                                        : "a description file: never removed for a keyword match";
  }
  if (removes(*v) && !archive_can_rewrite(a.format)) {
    v->found.action = kReported;
    v->kept_by_format = true;
    v->found.note = std::string(archive_format_name(a.format)) + " archive is never rewritten";
  }
}

// A member that no detector matched, of a size --likely scores: a likely ad
// is a keyword match with its score. Its bytes are read here when no
// detector needed them; one that is not examined is not scored.
ArchiveStatus judge_likely(const Source& s, const ArchiveMember& m, Content* c, Verdict* v, std::string* reason) {
  if (!likely_scored_size(m.uncompressed_size)) return kArchiveOk;
  const ArchiveStatus status = need_content(s, m, c, v, reason);
  if (status != kArchiveOk || !v->found.not_examined.empty()) return status;
  const auto* bytes = reinterpret_cast<const unsigned char*>(c->data.data());
  v->found.score = likely_ad(bytes, std::min(c->data.size(), kLikelyWindow));
  if (v->found.score != 0) v->found.match = Match{kKeywordMatch, 0};
  return kArchiveOk;
}

// One part's judging: its findings and the decoded bytes it may still keep.
struct Part {
  Judged judged;
  uint64_t room = 0;
};

// Keeps the decoded bytes of a removed member whose copy is to be stored,
// when they are all of it and the part has room for them.
void keep_content(const KeptContent& kept, uint64_t size, std::string* data, Verdict* v, uint64_t* room) {
  if (!removes(*v) || !kept.kinds[v->found.match.kind] || !v->unreadable.empty() || data->size() != size ||
      data->size() > *room)
    return;
  *room -= data->size();
  v->content = std::move(*data);
}

// What the detectors say of a member of the examined sizes.
ArchiveStatus judge_detected(const Source& s, const Detectors& d, const ArchiveMember& m, const Need& need,
                             Content* c, Verdict* v, std::string* reason) {
  const Names names = detector_names(m);
  const ArchiveStatus status = need.band == kNameBand ? judge_name(s, d, m, names, c, v, reason)
                                                      : judge_content(s, d, m, need, names, c, v, reason);
  if (status != kArchiveOk) return status;
  if (v->found.match.kind == kNoMatch && s.likely) {
    const ArchiveStatus scored = judge_likely(s, m, c, v, reason);
    if (scored != kArchiveOk) return scored;
  }
  keep_unremoved(s.archive, names, v);
  return kArchiveOk;
}

// Tests and decides one member; a member that is an ad, has a note or is
// not examined gets a verdict. A removed ad leaves nothing unseen.
ArchiveStatus judge_member(const Source& s, const Detectors& d, size_t index, Part* part) {
  const ArchiveMember& m = s.archive.members[index];
  if (m.is_directory) return kArchiveOk;
  Verdict v{index, Finding{}, "", false, std::nullopt};
  Content content;
  std::string* reason = &part->judged.why;
  if (s.quick) check_header(s, m, &v);
  else if (const ArchiveStatus tested = test_member(s, m, &content, &v, &part->judged.decoded, reason);
           tested != kArchiveOk)
    return tested;
  const Need need = member_need(d, m);
  if (need.band != kTooLargeBand) {
    ++part->judged.examined;
    const ArchiveStatus status = judge_detected(s, d, m, need, &content, &v, reason);
    if (status != kArchiveOk) return status;
  }
  if (removes(v)) v.found.not_examined.clear();
  if (v.found.match.kind == kNoMatch && v.found.note.empty() && v.found.not_examined.empty()) return kArchiveOk;
  keep_content(s.kept, m.uncompressed_size, &content.data, &v, &part->room);
  part->judged.verdicts.push_back(std::move(v));
  return kArchiveOk;
}

// Members [first, last), up to the first that fails.
void judge_range(const Source& s, const Detectors& d, size_t first, size_t last, Part* part) {
  for (size_t i = first; i < last && part->judged.status == kArchiveOk; ++i)
    part->judged.status = judge_member(s, d, i, part);
}

// ---- Judging in parts -----------------------------------------------------

// What judging the member costs, about: a little for each, and the packed
// bytes of those tested whole (under --quick, the bytes decoded for those
// that are read).
uint64_t judging_cost(const Detectors& d, const ArchiveMember& m, bool quick) {
  constexpr uint64_t kEach = 64;
  if (m.is_directory) return kEach;
  return kEach + (quick ? member_need(d, m).read_bytes : m.compressed_size);
}

// Archives with much to judge are judged in parts on the threads the run
// leaves idle, each with detectors of its own, a part about this cost at
// least; the formats read through libarchive decode in order, on one.
constexpr uint64_t kCostPerPart = 128u << 10;

// Where each part of the judging begins, and then the end: one part unless
// the format allows more and there are threads to share them.
std::vector<size_t> part_bounds(const Archive& a, const Detectors& d, unsigned threads, bool quick) {
  const std::vector<size_t> whole = {0, a.members.size()};
  if (!archive_can_rewrite(a.format) || threads <= 1) return whole;
  std::vector<uint64_t> costs;
  uint64_t total = 0;
  for (const ArchiveMember& m : a.members) total += costs.emplace_back(judging_cost(d, m, quick));
  const size_t parts = std::clamp<size_t>(total / kCostPerPart, 1, threads);
  return parts == 1 ? whole : part_starts(costs, parts);
}

// Gives the worker count helpers at least, each with detectors of its own.
void add_helpers(Worker* worker, const LoadedDetectors& loaded, size_t count) {
  while (worker->helpers.size() < count) {
    worker->helpers.push_back(std::make_unique<Worker>());
    Worker& helper = *worker->helpers.back();
    helper.detectors = detectors_view(loaded, &helper.scratch);
  }
}

// The parts' findings as one, up to the first part that failed. One part's
// are taken as they are; the verdicts of several are moved into one vector
// of their total size, each part's freed once moved, so that an archive of
// 65,535 verdicts never holds them twice over.
Judged in_order(std::vector<Part>* parts) {
  if (parts->size() == 1) return std::move(parts->front().judged);
  size_t total = 0;
  for (const Part& part : *parts) total += part.judged.verdicts.size();
  Judged all;
  all.verdicts.reserve(total);
  for (Part& part : *parts) {
    all.examined += part.judged.examined;
    std::move(part.judged.verdicts.begin(), part.judged.verdicts.end(), std::back_inserter(all.verdicts));
    std::move(part.judged.decoded.begin(), part.judged.decoded.end(), std::back_inserter(all.decoded));
    std::vector<Verdict>().swap(part.judged.verdicts);
    if (part.judged.status == kArchiveOk) continue;
    all.status = part.judged.status;
    all.why = std::move(part.judged.why);
    break;
  }
  return all;
}

}  // namespace

Judged judge_members(const CleanContext& context, Worker* worker, const ArchiveWork& w, const LargeHold& hold) {
  return judge_archive(context, worker, w.held.fd, w.archive, context.kept, hold);
}

Judged judge_archive(const CleanContext& context, Worker* worker, ArchiveFile fd, const Archive& archive,
                     const KeptContent& kept, const LargeHold& hold) {
  const bool quick = context.options.quick;
  const std::vector<size_t> starts = part_bounds(archive, worker->detectors, context.limits.threads, quick);
  const size_t parts = starts.size() - 1;
  std::vector<Part> judged(parts);
  for (Part& part : judged) part.room = kept.bytes / parts;
  add_helpers(worker, context.loaded, parts - 1);
  HoldRoom held{hold.files, hold.budget};
  const Source source = {fd, archive, kept, context.options.likely, quick, context.wanted_sizes, hold, &held};
  run_parts(parts, [&](size_t p) {
    const Detectors& d = p == 0 ? worker->detectors : worker->helpers[p - 1]->detectors;
    judge_range(source, d, starts[p], starts[p + 1], &judged[p]);
  });
  return in_order(&judged);
}

std::vector<bool> wanted_sizes(const LoadedDetectors& loaded, bool likely) {
  DetectorScratch scratch;
  const Detectors d = detectors_view(loaded, &scratch);
  std::vector<bool> wanted(kMemberSizesWanted);
  for (size_t size = 0; size < wanted.size(); ++size)
    wanted[size] = size <= kNameOnlyLimit || file_needs(d, size, nullptr).read_bytes != 0 ||
                   (likely && likely_scored_size(size));
  return wanted;
}

Match judge_comment(const Detectors& d, const std::string& comment) {
  if (file_needs(d, comment.size(), nullptr).band == kNameBand) return Match{kNoMatch, 0};
  std::string no_name;
  return decide_bytes(d, &no_name, comment.size(), comment);
}

Step judge_single(const Detectors& d, const HeldFile& held, bool likely, WholeFile* single) {
  single->found.action = kFileDeleted;
  const uint64_t size = static_cast<uint64_t>(held.st.st_size);
  if (file_needs(d, size, nullptr).band == kTooLargeBand) return Step{};
  const int error = lseek(held.fd, 0, SEEK_SET) != 0 ? errno : read_all(held.fd, &single->data);
  if (error != 0) return stopped(kOutcomeUnfinished, "cannot read: " + reason_of(error));
  if (single->data.size() != size) return stopped(kOutcomeUnfinished, "the file changed while it was read");
  std::string name = fold_name(held.name);
  single->found.match = decide_bytes(d, &name, size, single->data);
  // A description named on its own is never removed for the score, so it
  // is not scored: its file is all there is to keep.
  if (!likely || single->found.match.kind != kNoMatch || !likely_scored_size(size) || likely_exempt_name(held.name))
    return Step{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(single->data.data());
  single->found.score = likely_ad(bytes, std::min(single->data.size(), kLikelyWindow));
  if (single->found.score != 0) single->found.match = Match{kKeywordMatch, 0};
  return Step{};
}
