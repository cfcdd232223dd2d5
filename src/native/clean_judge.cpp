#include "native/clean_judge.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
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
std::string detector_name(const ArchiveMember& m) {
  const std::string_view base = archive_base_name(m);
  std::string cp437;
  if (!m.utf8 || !utf8_to_cp437(base, &cp437)) cp437 = std::string(base);
  return fold_name(cp437);
}

// FILE_ID.DIZ and DESC.SDI: descriptions that boards import and append to.
bool is_description(const std::string& name) {
  std::string n = name;
  normalise_name(n.data());
  n.resize(std::strlen(n.c_str()));
  return n == "FILE_ID.DIZ" || n == "DESC.SDI";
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

// The archive that the judging reads, and which decoded bytes it keeps.
struct Source {
  int fd;
  const Archive& archive;
  const KeptContent& kept;
  bool likely;  // --likely: a member no detector matched is scored
};

// The member's content in *data. A member that cannot be decoded, as its
// header tells, gives kArchiveOk, *why set and no data; any other failure
// is the archive's.
ArchiveStatus read_member(const Source& s, const ArchiveMember& m, std::string* data, std::string* why,
                          std::string* reason) {
  data->clear();
  if (!archive_can_decode(s.archive, m, why)) return kArchiveOk;
  return archive_extract(s.fd, s.archive, m, kExaminedLimit, data, reason);
}

// ---- Deciding -------------------------------------------------------------

// What the detectors need of a member: a member is read when the keyword
// sets apply or its size is a record's and its stored CRC-32 too (a format
// without one, LHA's CRC-16 or none, is read for every size that a record
// has).
Need member_need(const Detectors& d, const ArchiveMember& m) {
  return file_needs(d, m.uncompressed_size, m.has_crc32 ? &m.crc32 : nullptr);
}

// A member of the name band, judged by its name; one that is removed is
// read all the same, so that its CRC is checked as every read member's is.
ArchiveStatus judge_name(const Source& s, const Detectors& d, const ArchiveMember& m, std::string& name,
                         Verdict* v, std::string* data, std::string* reason) {
  const FileReader no_content = {nullptr, open_nothing, nullptr, nullptr};
  decide_file(d, name.data(), static_cast<uint32_t>(m.uncompressed_size), no_content, &v->found.match);
  if (v->found.match.kind == kNoMatch) return kArchiveOk;
  return read_member(s, m, data, &v->unreadable, reason);
}

// A member judged by its content, read when a detector needs it. One that
// cannot be decoded is a fingerprint match by its stored CRC-32 alone, or
// gets a note.
ArchiveStatus judge_content(const Source& s, const Detectors& d, const ArchiveMember& m, const Need& need,
                            std::string& name, Verdict* v, std::string* data, std::string* reason) {
  if (need.read_bytes == 0) return kArchiveOk;
  const ArchiveStatus status = read_member(s, m, data, &v->unreadable, reason);
  if (status != kArchiveOk) return status;
  if (v->unreadable.empty()) {
    v->found.match = decide_bytes(d, &name, m.uncompressed_size, *data);
  } else if (need.fingerprint && m.has_crc32) {
    v->found.match = Match{kDatabaseMatch, 0};
  } else {
    v->found.note = (need.keywords ? "not searched for keywords (" : "not checked for a fingerprint (") +
                    v->unreadable + ")";
  }
  return kArchiveOk;
}

// An ad that is never removed: a description matched by keywords or taken
// for a likely ad, or any in an archive of a format that is never rewritten.
void keep_unremoved(const Archive& a, const std::string& name, Verdict* v) {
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
// detector needed them; one that cannot be decoded is not scored.
ArchiveStatus judge_likely(const Source& s, const ArchiveMember& m, const Need& need, Verdict* v,
                           std::string* data, std::string* reason) {
  if (!likely_scored_size(m.uncompressed_size)) return kArchiveOk;
  if (need.read_bytes == 0) {
    std::string unreadable;
    const ArchiveStatus status = read_member(s, m, data, &unreadable, reason);
    if (status != kArchiveOk || !unreadable.empty()) return status;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  v->found.score = likely_ad(bytes, std::min(data->size(), kLikelyWindow));
  if (v->found.score != 0) v->found.match = Match{kKeywordMatch, 0};
  return kArchiveOk;
}

// One part's judging: its findings and the decoded bytes it may still keep.
struct Part {
  Judged judged;
  uint64_t room = 0;
};

// Keeps the decoded bytes of a removed member whose copy is to be stored,
// while the part has room for them.
void keep_content(const KeptContent& kept, std::string* data, Verdict* v, uint64_t* room) {
  if (!removes(*v) || !kept.kinds[v->found.match.kind] || !v->unreadable.empty() || data->size() > *room) return;
  *room -= data->size();
  v->content = std::move(*data);
}

// Decides one member; a member that is an ad or has a note gets a verdict.
ArchiveStatus judge_member(const Source& s, const Detectors& d, size_t index, Part* part) {
  const ArchiveMember& m = s.archive.members[index];
  if (m.is_directory) return kArchiveOk;
  const Need need = member_need(d, m);
  if (need.band == kTooLargeBand) return kArchiveOk;
  ++part->judged.examined;
  Verdict v{index, Finding{}, "", false, std::nullopt};
  std::string name = detector_name(m);
  std::string data;
  std::string* reason = &part->judged.why;
  const ArchiveStatus status = need.band == kNameBand ? judge_name(s, d, m, name, &v, &data, reason)
                                                      : judge_content(s, d, m, need, name, &v, &data, reason);
  if (status != kArchiveOk) return status;
  if (v.found.match.kind == kNoMatch && v.found.note.empty() && s.likely) {
    const ArchiveStatus scored = judge_likely(s, m, need, &v, &data, reason);
    if (scored != kArchiveOk) return scored;
  }
  keep_unremoved(s.archive, name, &v);
  if (v.found.match.kind == kNoMatch && v.found.note.empty()) return kArchiveOk;
  keep_content(s.kept, &data, &v, &part->room);
  part->judged.verdicts.push_back(std::move(v));
  return kArchiveOk;
}

// Members [first, last), up to the first that fails.
void judge_range(const Source& s, const Detectors& d, size_t first, size_t last, Part* part) {
  for (size_t i = first; i < last && part->judged.status == kArchiveOk; ++i)
    part->judged.status = judge_member(s, d, i, part);
}

// ---- Judging in parts -----------------------------------------------------

// What judging the member costs, about: a little for each, and the bytes
// decoded for those that are read.
uint64_t judging_cost(const Detectors& d, const ArchiveMember& m) {
  constexpr uint64_t kEach = 64;
  if (m.is_directory) return kEach;
  return kEach + member_need(d, m).read_bytes;
}

// Archives with much to judge are judged in parts on the threads the run
// leaves idle, each with detectors of its own, a part about this cost at
// least; the formats read through libarchive decode in order, on one.
constexpr uint64_t kCostPerPart = 128u << 10;

// Where each part of the judging begins, and then the end: one part unless
// the format allows more and there are threads to share them.
std::vector<size_t> part_bounds(const Archive& a, const Detectors& d, unsigned threads) {
  const std::vector<size_t> whole = {0, a.members.size()};
  if (!archive_can_rewrite(a.format) || threads <= 1) return whole;
  std::vector<uint64_t> costs;
  uint64_t total = 0;
  for (const ArchiveMember& m : a.members) total += costs.emplace_back(judging_cost(d, m));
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

// The parts' findings as one, up to the first part that failed.
Judged in_order(std::vector<Part>* parts) {
  Judged all;
  for (Part& part : *parts) {
    all.examined += part.judged.examined;
    all.verdicts.insert(all.verdicts.end(), std::make_move_iterator(part.judged.verdicts.begin()),
                        std::make_move_iterator(part.judged.verdicts.end()));
    if (part.judged.status == kArchiveOk) continue;
    all.status = part.judged.status;
    all.why = std::move(part.judged.why);
    break;
  }
  return all;
}

}  // namespace

Judged judge_members(const CleanContext& context, Worker* worker, const ArchiveWork& w) {
  const std::vector<size_t> starts = part_bounds(w.archive, worker->detectors, context.limits.threads);
  const size_t parts = starts.size() - 1;
  std::vector<Part> judged(parts);
  for (Part& part : judged) part.room = context.kept.bytes / parts;
  add_helpers(worker, context.loaded, parts - 1);
  const Source source = {w.held.fd, w.archive, context.kept, context.options.likely};
  run_parts(parts, [&](size_t p) {
    const Detectors& d = p == 0 ? worker->detectors : worker->helpers[p - 1]->detectors;
    judge_range(source, d, starts[p], starts[p + 1], &judged[p]);
  });
  return in_order(&judged);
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
