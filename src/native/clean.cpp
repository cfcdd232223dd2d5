#include "native/clean.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "core/cp437.h"
#include "core/detect.h"
#include "core/parts.h"
#include "core/session_log.h"
#include "hostpath/resolve.h"
#include "native/checker.h"
#include "native/clean_report.h"
#include "native/detectors.h"
#include "native/files.h"
#include "native/log.h"
#include "native/progress.h"
#include "native/replace.h"
#include "native/store.h"
#include "native/walk.h"

namespace {

// One archive to clean. A file named on the command line that is no archive
// of a known format is decided as one file; one found under a DIR is skipped.
struct Job {
  std::string path;
  bool named;
};

// What the workers share; the fields after the mutex only under it.
struct Run {
  const Options* options;
  const Settings* settings;
  PrintStyle style;
  LoadedDetectors loaded;
  ArchiveLimits limits;
  std::vector<Job> jobs;
  std::atomic<size_t> next_job{0};
  std::mutex mutex;
  std::vector<std::string> outputs;  // per job: its stdout and stderr text, until printed
  std::vector<std::string> errors;
  std::vector<bool> done;
  size_t printed = 0;               // jobs printed, in their order
  Progress progress;                // the line on a terminal: archives done, ads, the last archive
  long next_number = 1;          // the number the next stored copy tries
  std::set<std::string> swept;   // directories whose stale temporary files are gone
  std::string log;               // the session log block
  long members_checked = 0;      // for the log's totals
  long ads_found = 0;
  CleanEvent totals;
  int code = kCleanAccepted;
};

// One worker's detectors and their buffers, and those of the helpers that
// judge parts of a large archive beside it (made the first time).
struct Worker {
  DetectorScratch scratch;
  Detectors detectors;
  std::vector<std::unique_ptr<Worker>> helpers;
};

// What the detectors said of one member.
struct Verdict {
  size_t index;        // in the archive's members
  Match match;         // kNoMatch for a member that only has a note
  int action;          // a CleanAction
  long stored_as;      // 0: none
  std::string note;
  std::string unreadable;  // why its content cannot be read; "" when it can
  bool kept_by_format;     // an ad kept because its archive is never rewritten
};

// One archive in the work.
struct ArchiveWork {
  Run* run;
  Worker* worker;
  size_t job;                     // its index in the run's jobs
  HeldFile held;
  Archive archive;
  std::vector<Verdict> verdicts;  // directory order
  Match comment_match;
  long comment_stored_as;
  std::vector<bool> keep;
  bool keep_comment;
  long examined;                  // members examined, for the log
  bool shown;                     // its ads are printed and logged, whatever the outcome
  bool single;                    // a named file that is no archive, decided as one file
  Match single_match;             // what the detectors said of it
  long single_stored_as;
  std::string single_data;        // its bytes, up to 65535
  CleanEvent result;              // the archive event
};

// examine's outcome for a file under a DIR that is no archive: skipped.
constexpr int kNotAnArchive = -1;

// ---- Names ----------------------------------------------------------------

// The base name as the detectors see it: CP437 bytes (a UTF-8 name in
// CP437 where it can be, else its own bytes), a-z upper-cased.
std::string detector_name(const ArchiveMember& m) {
  const std::string_view base = archive_base_name(m);
  std::string cp437;
  if (!m.utf8 || !utf8_to_cp437(base, &cp437)) cp437 = std::string(base);
  return fold_name(cp437);
}

// The member's name for people and JSON: UTF-8.
std::string shown_name(const ArchiveMember& m) { return m.utf8 ? m.name : cp437_to_utf8(m.name); }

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

int open_memory(void* context) {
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

int open_nothing(void*) { return kFileOpenFailed; }

// The member's content in *data. A member that cannot be decoded, as its
// header tells, gives kArchiveOk, *why set and no data; any other failure
// is the archive's.
int read_member(int fd, const Archive& a, const ArchiveMember& m, std::string* data, std::string* why,
                std::string* reason) {
  data->clear();
  if (!archive_can_decode(a, m, why)) return kArchiveOk;
  return archive_extract(fd, a, m, kExaminedLimit, data, reason);
}

// ---- Deciding -------------------------------------------------------------

// What the detectors need of a member: a member is read when the keyword
// sets apply or its size is a record's and its stored CRC-32 too (a format
// without one, LHA's CRC-16 or none, is read for every size that a record
// has).
Need member_need(const Detectors& d, const ArchiveMember& m) {
  return file_needs(d, m.uncompressed_size, m.has_crc32 ? &m.crc32 : nullptr);
}

int judge_content(const ArchiveWork& w, const Detectors& d, const ArchiveMember& m, const Need& need,
                  std::string& name, Verdict* v, std::string* reason) {
  if (need.read_bytes == 0) return kArchiveOk;
  const uint32_t size = static_cast<uint32_t>(m.uncompressed_size);
  std::string data;
  const int status = read_member(w.held.fd, w.archive, m, &data, &v->unreadable, reason);
  if (status != kArchiveOk) return status;
  if (!v->unreadable.empty()) {
    if (need.fingerprint && m.has_crc32) v->match = Match{kDatabaseMatch, 0};
    else v->note = (need.keywords ? "not searched for keywords (" : "not checked for a fingerprint (") + v->unreadable + ")";
    return kArchiveOk;
  }
  MemoryFile file = {&data, 0};
  decide_file(d, name.data(), size, FileReader{&file, open_memory, read_memory, close_memory}, &v->match);
  return kArchiveOk;
}

// What the judging of some members found: the verdicts in directory order,
// the count examined, and the failure that stopped it.
struct Judged {
  std::vector<Verdict> verdicts;
  long examined = 0;
  int status = kArchiveOk;
  std::string why;
};

// Decides one member; a member that is an ad or has a note gets a verdict.
int judge_member(const ArchiveWork& w, const Detectors& d, size_t index, Judged* judged, std::string* reason) {
  const ArchiveMember& m = w.archive.members[index];
  if (m.is_directory) return kArchiveOk;
  const Need need = member_need(d, m);
  if (need.band == kTooLargeBand) return kArchiveOk;
  ++judged->examined;
  Verdict v = {index, Match{kNoMatch, 0}, kRemoved, 0, "", "", false};
  std::string name = detector_name(m);
  int status = kArchiveOk;
  if (need.band == kNameBand) {
    decide_file(d, name.data(), static_cast<uint32_t>(m.uncompressed_size),
                FileReader{nullptr, open_nothing, nullptr, nullptr}, &v.match);
    // What is removed is checked as every read member is: its CRC.
    std::string data;
    if (v.match.kind != kNoMatch) status = read_member(w.held.fd, w.archive, m, &data, &v.unreadable, reason);
  } else {
    status = judge_content(w, d, m, need, name, &v, reason);
  }
  if (status != kArchiveOk) return status;
  if (v.match.kind == kKeywordMatch && is_description(name)) {
    v.action = kReported;
    v.note = "a description file: never removed for a keyword match";
  }
  if (v.match.kind != kNoMatch && v.action == kRemoved && !archive_can_rewrite(w.archive.format)) {
    v.action = kReported;
    v.kept_by_format = true;
    v.note = std::string(archive_format_name(w.archive.format)) + " archive is never rewritten";
  }
  if (v.match.kind != kNoMatch || !v.note.empty()) judged->verdicts.push_back(v);
  return kArchiveOk;
}

// Members [first, last), up to the first that fails.
void judge_range(const ArchiveWork& w, const Detectors& d, size_t first, size_t last, Judged* judged) {
  for (size_t i = first; i < last && judged->status == kArchiveOk; ++i)
    judged->status = judge_member(w, d, i, judged, &judged->why);
}

// What judging the member costs, about: a little for each, and the bytes
// decoded for those that are read.
uint64_t judging_cost(const ArchiveWork& w, const ArchiveMember& m) {
  constexpr uint64_t kEach = 64;
  if (m.is_directory) return kEach;
  return kEach + member_need(w.worker->detectors, m).read_bytes;
}

// Archives with much to judge are judged in parts on the threads the run
// leaves idle, each with detectors of its own, a part about this cost at
// least; the formats read through libarchive decode in order, on one.
constexpr uint64_t kCostPerPart = 128u << 10;

// Gives the worker count helpers at least, each with detectors of its own.
void add_helpers(Worker* worker, const LoadedDetectors& loaded, size_t count) {
  while (worker->helpers.size() < count) {
    worker->helpers.push_back(std::make_unique<Worker>());
    Worker& helper = *worker->helpers.back();
    helper.detectors = detectors_view(loaded, &helper.scratch);
  }
}

// The parts' findings as one, up to the first part that failed.
Judged in_order(std::vector<Judged>* parts) {
  Judged all;
  for (Judged& part : *parts) {
    all.examined += part.examined;
    all.verdicts.insert(all.verdicts.end(), std::make_move_iterator(part.verdicts.begin()),
                        std::make_move_iterator(part.verdicts.end()));
    if (part.status == kArchiveOk) continue;
    all.status = part.status;
    all.why = std::move(part.why);
    break;
  }
  return all;
}

// Judges every member, in parts of about the same cost; the first part in
// order that failed gives the failure, as judging member after member would.
Judged judge_all(ArchiveWork* w) {
  // The costs only when there are threads to share them.
  const bool may_split = archive_can_rewrite(w->archive.format) && w->run->limits.threads > 1;
  std::vector<uint64_t> costs;
  uint64_t total = 0;
  for (size_t i = 0; may_split && i < w->archive.members.size(); ++i)
    total += costs.emplace_back(judging_cost(*w, w->archive.members[i]));
  const size_t parts = may_split ? std::clamp<size_t>(total / kCostPerPart, 1, w->run->limits.threads) : 1;
  const std::vector<size_t> starts =
      parts == 1 ? std::vector<size_t>{0, w->archive.members.size()} : part_starts(costs, parts);
  std::vector<Judged> judged(parts);
  add_helpers(w->worker, w->run->loaded, parts - 1);
  run_parts(parts, [&](size_t p) {
    const Detectors& d = p == 0 ? w->worker->detectors : w->worker->helpers[p - 1]->detectors;
    judge_range(*w, d, starts[p], starts[p + 1], &judged[p]);
  });
  return in_order(&judged);
}

// The comment, examined as a member of its size would be, name list aside.
void judge_comment(ArchiveWork* w) {
  const std::string& comment = w->archive.comment;
  w->comment_match = Match{kNoMatch, 0};
  if (file_needs(w->worker->detectors, comment.size(), nullptr).band == kNameBand) return;
  std::string no_name;
  MemoryFile file = {&comment, 0};
  decide_file(w->worker->detectors, no_name.data(), static_cast<uint32_t>(comment.size()),
              FileReader{&file, open_memory, read_memory, close_memory}, &w->comment_match);
}

bool removes(const Verdict& v) { return v.match.kind != kNoMatch && v.action == kRemoved; }

// The keep flags; true when something is to be removed.
bool plan_removal(ArchiveWork* w) {
  w->keep.assign(w->archive.members.size(), true);
  bool any = w->comment_match.kind != kNoMatch;
  w->keep_comment = !any;
  for (const Verdict& v : w->verdicts) {
    if (!removes(v)) continue;
    w->keep[v.index] = false;
    any = true;
  }
  return any;
}

// ---- Outcomes -------------------------------------------------------------

int finish(ArchiveWork* w, int outcome, const std::string& reason) {
  w->result.outcome = outcome;
  w->result.reason = reason;
  return outcome;
}

// The outcome of a refusal by the archive layer.
int archive_refusal(ArchiveWork* w, int status, const std::string& why) {
  switch (status) {
    case kArchiveIoError: return finish(w, kOutcomeUnfinished, why);
    case kArchiveNotFormat: return finish(w, kOutcomeRefused, why);
    case kArchiveUnsafe: return finish(w, kOutcomeRefused, "unsafe: " + why);
    case kArchiveUnsupported: return finish(w, kOutcomeRefused, "not supported: " + why);
    default: return finish(w, kOutcomeRefused, "damaged: " + why);
  }
}

int hold_refusal(ArchiveWork* w, HoldError hold, int error) {
  if (hold == HoldError::kSymbolicLink) return finish(w, kOutcomeRefused, "a symbolic link, never replaced");
  if (hold == HoldError::kNotRegularFile) return finish(w, kOutcomeRefused, "not a regular file");
  return finish(w, kOutcomeUnfinished, "cannot open: " + reason_of(error));
}

int refuse_encrypted(ArchiveWork* w) {
  for (const ArchiveMember& m : w->archive.members)
    if (m.encrypted) return finish(w, kOutcomeRefused, "member \"" + shown_name(m) + "\" is encrypted (--strict)");
  return kOutcomeNoAds;
}

// ---- Storage --------------------------------------------------------------

bool store_wanted(const Run& run, int kind) {
  const Config& c = run.settings->config;
  if (run.settings->storage.empty()) return false;
  if (kind == kDatabaseMatch) return c.store_db_match != 0;
  if (kind == kFilenameMatch) return c.store_name_match != 0;
  return kind == kKeywordMatch && c.store_keyword_match != 0;
}

// The member's MS-DOS time as local time (the archive's when it has none).
time_t dos_time(const ArchiveMember& m, time_t archive_time) {
  if (m.dos_date == 0) return archive_time;
  struct tm t {};
  t.tm_year = (m.dos_date >> 9) + 80;
  t.tm_mon = ((m.dos_date >> 5) & 15) - 1;
  t.tm_mday = m.dos_date & 31;
  t.tm_hour = m.dos_time >> 11;
  t.tm_min = (m.dos_time >> 5) & 63;
  t.tm_sec = (m.dos_time & 31) * 2;
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  return when == static_cast<time_t>(-1) ? time(nullptr) : when;
}

long take_number(Run* run) {
  std::lock_guard<std::mutex> lock(run->mutex);
  return run->next_number++;
}

// Stores bytes as the next free stored copy. 0 with *number, or an errno.
int store_one(Run* run, const std::string& bytes, time_t when, long* number) {
  long first = 0;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    first = run->next_number;
  }
  const int error = store_bytes(run->settings->storage, bytes, when, first, number);
  if (error != 0) return error;
  std::lock_guard<std::mutex> lock(run->mutex);
  run->next_number = std::max(run->next_number, *number + 1);
  return 0;
}

// Stores a copy of each removed member that the DISP keys ask for (none of
// one whose content cannot be read); under -n only their numbers are taken.
int store_member(ArchiveWork* w, Verdict* v, std::string* reason) {
  const ArchiveMember& m = w->archive.members[v->index];
  if (!removes(*v) || !store_wanted(*w->run, v->match.kind)) return 0;
  if (!v->unreadable.empty()) {
    v->note = "not stored: its content cannot be read (" + v->unreadable + ")";
    return 0;
  }
  if (w->run->options->dry_run) {
    v->stored_as = take_number(w->run);
    return 0;
  }
  std::string data;
  std::string why;
  const int status = archive_extract(w->held.fd, w->archive, m, kExaminedLimit, &data, &why);
  if (status != kArchiveOk) {
    *reason = why;
    return kOutcomeUnfinished;
  }
  const int error = store_one(w->run, data, dos_time(m, w->held.st.st_mtim.tv_sec), &v->stored_as);
  if (error == 0) return 0;
  *reason = "the stored copy of \"" + shown_name(m) + "\" failed: " + reason_of(error);
  return kOutcomeUnfinished;
}

int store_copies(ArchiveWork* w, std::string* reason) {
  for (Verdict& v : w->verdicts) {
    const int outcome = store_member(w, &v, reason);
    if (outcome != 0) return outcome;
  }
  w->comment_stored_as = 0;
  if (w->comment_match.kind == kNoMatch || !store_wanted(*w->run, w->comment_match.kind)) return 0;
  if (w->run->options->dry_run) {
    w->comment_stored_as = take_number(w->run);
    return 0;
  }
  const int error = store_one(w->run, w->archive.comment, w->held.st.st_mtim.tv_sec, &w->comment_stored_as);
  if (error == 0) return 0;
  *reason = "the stored copy of the comment failed: " + reason_of(error);
  return kOutcomeUnfinished;
}

// ---- Rewriting ------------------------------------------------------------

// The bytes the rewrite saves, as the directory tells them (for -n).
uint64_t planned_saving(const ArchiveWork& w) {
  uint64_t saved = w.keep_comment ? 0 : w.archive.comment.size();
  for (size_t i = 0; i < w.keep.size(); ++i) {
    const ArchiveMember& m = w.archive.members[i];
    if (!w.keep[i]) saved += m.data_end - m.local_offset + m.directory_length;
  }
  return saved;
}

// The original's bytes that the copy read through memory: the check reads
// only the new file for them, and nothing reads them after.
std::vector<ByteRange> read_once(const ArchiveWork& w, const std::vector<CopiedMember>& copied) {
  std::vector<ByteRange> ranges;
  for (size_t i = 0, k = 0; i < w.keep.size(); ++i) {
    if (!w.keep[i]) continue;
    const ArchiveMember& m = w.archive.members[i];
    if (k < copied.size() && copied[k++].seen) {
      if (!ranges.empty() && ranges.back().offset + ranges.back().length == m.local_offset)
        ranges.back().length += m.data_end - m.local_offset;
      else
        ranges.push_back(ByteRange{m.local_offset, m.data_end - m.local_offset});
    }
  }
  return ranges;
}

// Writes the new archive beside the old one, reads it back, stores the
// copies, and puts it in place.
int rewrite(ArchiveWork* w) {
  TempFile temp;  // removed at the end of the scope unless published
  int error = create_temp_beside(w->held, &temp);
  if (error != 0) return finish(w, kOutcomeUnfinished, "cannot create a temporary file: " + reason_of(error));
  std::string why;
  // What the copy read of the original once already: the check then reads only the new file.
  std::vector<CopiedMember> copied;
  int status =
      archive_write(w->held.fd, w->archive, w->keep, w->keep_comment, temp.fd, &why, &copied, w->run->limits.threads);
  Writeback writeback;  // after temp: its thread ends before the file is closed
  if (status == kArchiveOk) start_writeback(w->held, temp, read_once(*w, copied), &writeback);
  if (status == kArchiveOk)
    status = archive_verify(w->held.fd, w->archive, w->keep, w->keep_comment, temp.fd, w->run->limits, &why, &copied);
  // A flush that failed is not reported again by a later fsync: the file is not published.
  error = wait_writeback(&writeback);
  if (status == kArchiveOk && error != 0) status = kArchiveIoError, why = "write failed: " + reason_of(error);
  struct stat written {};
  if (status == kArchiveOk && fstat(temp.fd, &written) != 0) status = kArchiveIoError, why = reason_of(errno);
  if (status != kArchiveOk) return finish(w, kOutcomeUnfinished, "the new archive could not be written: " + why);
  if (store_copies(w, &why) != 0) return finish(w, kOutcomeUnfinished, why);
  error = publish_over(&temp, w->held);
  if (error == ESTALE) return finish(w, kOutcomeUnfinished, "the archive changed while it was cleaned");
  if (error != 0) return finish(w, kOutcomeUnfinished, "cannot put the new archive in place: " + reason_of(error));
  w->result.bytes_saved = static_cast<uint64_t>(w->held.st.st_size - written.st_size);
  return finish(w, kOutcomeCleaned, "");
}

// ---- One archive ----------------------------------------------------------

void sweep_once(ArchiveWork* w) {
  {
    std::lock_guard<std::mutex> lock(w->run->mutex);
    if (!w->run->swept.insert(w->held.dir).second) return;
  }
  sweep_beside(w->held);
}

// A named file that is no archive, decided as scan decides one file.
int examine_single(ArchiveWork* w) {
  w->single = true;
  w->examined = 1;
  const uint64_t size = static_cast<uint64_t>(w->held.st.st_size);
  if (file_needs(w->worker->detectors, size, nullptr).band == kTooLargeBand) return kOutcomeNoAds;
  const int error = lseek(w->held.fd, 0, SEEK_SET) != 0 ? errno : read_all(w->held.fd, &w->single_data);
  if (error != 0) return finish(w, kOutcomeUnfinished, "cannot read: " + reason_of(error));
  if (w->single_data.size() != size) return finish(w, kOutcomeUnfinished, "the file changed while it was read");
  std::string name = fold_name(w->held.name);
  MemoryFile file = {&w->single_data, 0};
  decide_file(w->worker->detectors, name.data(), static_cast<uint32_t>(size),
              FileReader{&file, open_memory, read_memory, close_memory}, &w->single_match);
  return kOutcomeNoAds;
}

// Every check: the directory, the members, the comment. The outcome so far.
int examine(ArchiveWork* w, const Job& job) {
  std::string why;
  ArchiveFormat format = kArchiveFormatUnknown;
  int status = archive_probe(w->held.fd, &format, &why);
  if (status == kArchiveOk)
    status = archive_format_found(format) ? archive_read(w->held.fd, format, w->run->limits, &w->archive, &why)
                                          : kArchiveNotFormat;
  // Compressed data that holds no tar (a lone .gz) is no archive either.
  if (status == kArchiveNotFormat && !archive_probe_certain(format)) {
    w->archive = Archive{};
    if (!job.named) return finish(w, kNotAnArchive, "no archive of a known format");
    return examine_single(w);
  }
  if (status != kArchiveOk) return archive_refusal(w, status, why);
  if (w->run->options->strict && refuse_encrypted(w) == kOutcomeRefused) return kOutcomeRefused;
  Judged judged = judge_all(w);
  w->examined = judged.examined;
  w->verdicts = std::move(judged.verdicts);
  if (judged.status != kArchiveOk) return archive_refusal(w, judged.status, judged.why);
  if (archive_can_rewrite(format)) judge_comment(w);
  return kOutcomeNoAds;
}

// The archive's host path from the root, for the checker.
std::string absolute_path(const HeldFile& held) {
  char* dir = realpath(host_dir_arg(held.dir), nullptr);
  if (dir == nullptr) return held.path;
  std::string path = std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") + held.name;
  free(dir);
  return path;
}

void check_with_checker(ArchiveWork* w) {
  const Config& c = w->run->settings->config;
  if (w->run->options->dry_run || !checker_configured(c)) return;
  std::string detail;
  const int verdict = run_checker_on(c, absolute_path(w->held), &detail);
  w->result.checker = (verdict == kCheckerPassed ? "passed (" : verdict == kCheckerRejected ? "rejected (" : "failed (") +
                      detail + ")";
  if (verdict == kCheckerRejected) finish(w, kOutcomeRejected, "the checker rejected it (" + detail + ")");
  if (verdict == kCheckerFailed) finish(w, kOutcomeUnfinished, detail);
}

// Ads found in an archive that is never rewritten: reported, kept.
long ads_kept(const ArchiveWork& w) {
  return static_cast<long>(
      std::count_if(w.verdicts.begin(), w.verdicts.end(), [](const Verdict& v) { return v.kept_by_format; }));
}

// Deletes the named file that is an ad, after its stored copy, only while
// its name still holds the file examined.
int clean_single(ArchiveWork* w) {
  const bool store = store_wanted(*w->run, w->single_match.kind);
  const uint64_t size = static_cast<uint64_t>(w->held.st.st_size);
  if (w->run->options->dry_run) {
    if (store) w->single_stored_as = take_number(w->run);
    w->result.bytes_saved = size;
    return finish(w, kOutcomeWouldDelete, "");
  }
  int error = store ? store_one(w->run, w->single_data, w->held.st.st_mtim.tv_sec, &w->single_stored_as) : 0;
  if (error != 0) return finish(w, kOutcomeUnfinished, "the stored copy failed: " + reason_of(error));
  error = remove_held(w->held);
  if (error == ESTALE) return finish(w, kOutcomeUnfinished, "the file changed while it was examined");
  if (error != 0) return finish(w, kOutcomeUnfinished, "cannot delete: " + reason_of(error));
  w->result.bytes_saved = size;
  return finish(w, kOutcomeDeleted, "");
}

// An archive never rewritten with ads in it: accepted as it is, or under
// --strict refused, its ads shown either way.
int keep_ads(ArchiveWork* w, long kept) {
  const std::string why = std::string(archive_format_name(w->archive.format)) + " archive is never rewritten";
  w->shown = true;
  if (!w->run->options->strict) return finish(w, kOutcomeAdsKept, why);
  return finish(w, kOutcomeRefused,
                std::to_string(kept) + (kept == 1 ? " ad" : " ads") + " found and " + why + " (--strict)");
}

int clean_examined(ArchiveWork* w) {
  const long kept = ads_kept(*w);
  if (w->single && w->single_match.kind != kNoMatch) return clean_single(w);
  if (kept != 0) {
    if (keep_ads(w, kept) == kOutcomeRefused) return w->result.outcome;
  } else if (!plan_removal(w)) {
    finish(w, kOutcomeNoAds, "");
  } else if (w->run->options->dry_run) {
    std::string ignored;
    store_copies(w, &ignored);
    w->result.bytes_saved = planned_saving(*w);
    finish(w, kOutcomeWouldClean, "");
  } else if (rewrite(w) != kOutcomeCleaned) {
    return w->result.outcome;
  }
  check_with_checker(w);
  return w->result.outcome;
}

// ---- Reporting ------------------------------------------------------------

CleanEvent ad_event(const ArchiveWork& w, const Verdict& v) {
  const ArchiveMember& m = w.archive.members[v.index];
  CleanEvent e;
  e.kind = v.match.kind == kNoMatch ? kMemberNoteEvent : kMemberAdEvent;
  e.archive = w.held.path;
  e.member = shown_name(m);
  e.size = m.uncompressed_size;
  e.match = v.match.kind;
  e.keyword_set = v.match.keyword_set;
  e.action = v.action == kRemoved && w.run->options->dry_run ? kWouldRemove : v.action;
  e.stored_as = v.stored_as;
  e.note = v.note;
  return e;
}

CleanEvent comment_event(const ArchiveWork& w) {
  CleanEvent e;
  e.kind = kMemberAdEvent;
  e.archive = w.held.path;
  e.comment = true;
  e.size = w.archive.comment.size();
  e.match = w.comment_match.kind;
  e.keyword_set = w.comment_match.keyword_set;
  e.action = w.run->options->dry_run ? kWouldRemove : kRemoved;
  e.stored_as = w.comment_stored_as;
  return e;
}

CleanEvent single_event(const ArchiveWork& w) {
  CleanEvent e;
  e.kind = kMemberAdEvent;
  e.archive = w.held.path;
  e.whole_file = true;
  e.size = static_cast<uint64_t>(w.held.st.st_size);
  e.match = w.single_match.kind;
  e.keyword_set = w.single_match.keyword_set;
  e.action = w.run->options->dry_run ? kFileWouldDelete : kFileDeleted;
  e.stored_as = w.single_stored_as;
  return e;
}

bool examined_whole(int outcome) { return outcome != kOutcomeRefused && outcome != kOutcomeUnfinished; }

std::string log_label(const Match& match) { return log_match_label(match.kind, match.keyword_set); }

// The log lines of the archive, in the scan's words, the member after the
// archive's path and a colon.
std::string log_lines(const ArchiveWork& w) {
  std::string block;
  add_log_line(&block, log_processing_line(w.held.path.c_str()));
  for (const Verdict& v : w.verdicts) {
    if (v.match.kind == kNoMatch) continue;
    std::string line = log_label(v.match) + "  " + w.held.path + ":" + w.archive.members[v.index].name;
    if (v.action == kReported) line += " kept, " + v.note;
    else if (v.stored_as != 0) line += " stored as " + storage_name(v.stored_as);
    else line += " deleted";
    add_log_line(&block, line);
  }
  if (w.comment_match.kind != kNoMatch) {
    std::string line = log_label(w.comment_match) + "  " + w.held.path + " (comment)" +
                       (w.comment_stored_as != 0 ? " stored as " + storage_name(w.comment_stored_as) : " deleted");
    add_log_line(&block, line);
  }
  if (w.single && w.single_match.kind != kNoMatch)
    add_log_line(&block, log_label(w.single_match) + "  " + w.held.path +
                             (w.single_stored_as != 0 ? " stored as " + storage_name(w.single_stored_as) : " deleted"));
  return block;
}

int exit_of(int outcome) {
  switch (outcome) {
    case kOutcomeRejected:
    case kOutcomeDeleted:
    case kOutcomeWouldDelete: return kCleanRejected;
    case kOutcomeRefused: return kCleanRefused;
    case kOutcomeUnfinished: return kCleanUnfinished;
    default: return kCleanAccepted;
  }
}

void count(Run* run, const ArchiveWork& w, long ads) {
  CleanEvent& t = run->totals;
  const int outcome = w.result.outcome;
  ++t.archives;
  if (outcome == kOutcomeCleaned || outcome == kOutcomeWouldClean) ++t.cleaned;
  if (outcome == kOutcomeNoAds) ++t.without_ads;
  if (outcome == kOutcomeRefused) ++t.refused;
  if (outcome == kOutcomeUnfinished) ++t.unfinished;
  if (outcome == kOutcomeRejected) ++t.rejected;
  if (outcome == kOutcomeAdsKept) ++t.kept, t.ads_kept += w.result.ads;
  if (outcome == kOutcomeDeleted || outcome == kOutcomeWouldDelete) ++t.deleted;
  if (outcome == kOutcomeRefused || outcome == kOutcomeUnfinished) t.refusals.emplace_back(w.held.path, w.result.reason);
  if (examined_whole(outcome)) {
    t.ads += ads;
    t.bytes_saved += w.result.bytes_saved;
  }
  run->code = std::max(run->code, exit_of(outcome));
}

// Prints the text of job (under the mutex) once every job before it is
// printed, so that the output follows the order of the archives.
void emit(Run* run, size_t job, const std::string& out, const std::string& error) {
  run->outputs[job] = out;
  run->errors[job] = error;
  run->done[job] = true;
  for (; run->printed < run->done.size() && run->done[run->printed]; ++run->printed) {
    const std::string& text = run->outputs[run->printed];
    const std::string& problem = run->errors[run->printed];
    if (!text.empty() || !problem.empty()) progress_clear(&run->progress);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!problem.empty()) {
      std::fflush(stdout);
      std::fwrite(problem.data(), 1, problem.size(), stderr);
    }
    std::string().swap(run->outputs[run->printed]);
    std::string().swap(run->errors[run->printed]);
  }
  std::fflush(stdout);
  progress_update(&run->progress, static_cast<long>(run->printed), run->totals.ads, run->jobs[job].path,
                  monotonic_nanos());
}

// Prints, logs and counts what became of the archive, all at once.
void report(ArchiveWork* w) {
  Run* run = w->run;
  std::string out;
  long ads = 0;
  const bool whole = examined_whole(w->result.outcome) || w->shown;
  for (const Verdict& v : w->verdicts) {
    if (!whole) break;
    if (removes(v)) ++ads;
    out += clean_event_text(run->style, ad_event(*w, v));
  }
  if (whole && w->comment_match.kind != kNoMatch) {
    ++ads;
    out += clean_event_text(run->style, comment_event(*w));
  }
  const bool single_ad = w->single && w->single_match.kind != kNoMatch;
  if (whole && single_ad) {
    ++ads;
    out += clean_event_text(run->style, single_event(*w));
  }
  const long members = w->examined;
  w->result.kind = kArchiveEvent;
  w->result.archive = w->held.path;
  w->result.ads = w->result.outcome == kOutcomeAdsKept ? ads_kept(*w) : ads;
  out += clean_event_text(run->style, w->result);
  const std::string error = !examined_whole(w->result.outcome) || w->result.outcome == kOutcomeRejected
                                ? clean_error_line(w->result)
                                : "";
  std::lock_guard<std::mutex> lock(run->mutex);
  emit(run, w->job, out, error);
  if (whole && !run->options->dry_run) {
    run->log += log_lines(*w);
    run->members_checked += members;
    run->ads_found += static_cast<long>(std::count_if(w->verdicts.begin(), w->verdicts.end(),
                                                      [](const Verdict& v) { return v.match.kind != kNoMatch; })) +
                      (w->comment_match.kind != kNoMatch ? 1 : 0) + (single_ad ? 1 : 0);
  }
  count(run, *w, ads);
}

std::string skipped_text(const Run& run, const std::string& path, const std::string& reason) {
  CleanEvent e;
  e.kind = kSkippedEvent;
  e.archive = path;
  e.reason = reason;
  return clean_event_text(run.style, e);
}

void clean_job(Run* run, Worker* worker, size_t index) {
  const Job& job = run->jobs[index];
  ArchiveWork w{};
  w.run = run;
  w.job = index;
  w.worker = worker;
  w.comment_match = Match{kNoMatch, 0};
  w.single_match = Match{kNoMatch, 0};
  int error = 0;
  const HoldError hold = hold_file(job.path, &w.held, &error);
  if (hold != HoldError::kNone) {
    w.held.path = job.path;
    hold_refusal(&w, hold, error);
    report(&w);
    return;
  }
  if (!run->options->dry_run) sweep_once(&w);
  const int outcome = examine(&w, job);
  if (outcome == kNotAnArchive) {
    std::lock_guard<std::mutex> lock(run->mutex);
    emit(run, index, skipped_text(*run, job.path, w.result.reason), "");
    return;
  }
  if (outcome == kOutcomeNoAds) clean_examined(&w);
  report(&w);
}

void work(Run* run) {
  Worker worker;
  worker.detectors = detectors_view(run->loaded, &worker.scratch);
  for (size_t i; (i = run->next_job++) < run->jobs.size();) clean_job(run, &worker, i);
}

// ---- Finding the archives -------------------------------------------------

void on_found(void* context, const FoundFile& f) {
  static_cast<Run*>(context)->jobs.push_back(Job{*f.path, false});
}

// Before the workers start: printed at once.
void on_skipped(void* context, const std::string& path, const char* reason) {
  const std::string text = skipped_text(*static_cast<Run*>(context), path, reason);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void on_failed(void* context, const std::string& path, const char* what, int error) {
  Run* run = static_cast<Run*>(context);
  std::fflush(stdout);
  std::fprintf(stderr, "purgex: %s: %s: %s\n", human_path(path).c_str(), what, reason_of(error).c_str());
  run->totals.refusals.emplace_back(path, std::string(what) + ": " + reason_of(error));
  ++run->totals.unfinished;
  run->code = std::max(run->code, static_cast<int>(kCleanUnfinished));
}

// A DIR operand (or a link to one) is walked, the run's own files in it
// skipped; anything else is an ARCHIVE.
void find_archives(Run* run) {
  const WalkHandler handler = {run, on_found, on_skipped, on_failed};
  const OwnFiles own = own_files_of(*run->settings);
  for (const std::string& path : run->options->operands) {
    struct stat st {};
    const bool dir = lstat(path.c_str(), &st) == 0 &&
                     (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
    if (dir) walk_path(path, run->options->recursive, own, handler);
    else run->jobs.push_back(Job{path, true});
  }
}

double seconds_since(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void finish_log(Run* run) {
  if (run->options->dry_run || run->settings->log_file.empty()) return;
  add_log_line(&run->log, log_totals_line(run->members_checked, run->ads_found));
  const int error = append_log_block(run->settings->log_file, run->log);
  if (error != 0)
    std::fprintf(stderr, "purgex: %s: cannot append to the log: %s\n", human_path(run->settings->log_file).c_str(),
                 reason_of(error).c_str());
}

// The threads the run may keep busy: -j, else one per core.
size_t wanted_threads(const Options& options) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return options.jobs > 0 ? static_cast<size_t>(options.jobs) : cores;
}

int worker_count(const Options& options, size_t jobs) {
  return static_cast<int>(std::max<size_t>(1, std::min(wanted_threads(options), jobs)));
}

// A large archive's check reads on the threads that fewer archives than
// workers leave idle, a few at most.
constexpr size_t kMostThreadsPerArchive = 4;

void run_workers(Run* run) {
  run->outputs.assign(run->jobs.size(), "");
  run->errors.assign(run->jobs.size(), "");
  run->done.assign(run->jobs.size(), false);
  const int count = worker_count(*run->options, run->jobs.size());
  run->limits.threads =
      static_cast<unsigned>(std::clamp<size_t>(wanted_threads(*run->options) / count, 1, kMostThreadsPerArchive));
  if (count == 1) {
    work(run);
    return;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(work, run);
  for (std::thread& t : threads) t.join();
}

}  // namespace

int run_clean(const Options& options, const Settings& settings) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const auto owned = std::make_unique<Run>();
  Run* run = owned.get();
  run->options = &options;
  run->settings = &settings;
  run->style = PrintStyle{options.json, options.quiet, options.verbose};
  run->limits.max_members = static_cast<uint32_t>(options.max_members);
  if (load_detectors(settings, &run->loaded) != 0) return kCleanUsage;
  if (!settings.storage.empty()) run->next_number = highest_storage_number(settings.storage) + 1;
  start_log_block(&run->log, time(nullptr));
  find_archives(run);
  run->progress = start_progress(stdout, options.quiet, options.json);
  run_workers(run);
  progress_clear(&run->progress);
  finish_log(run);
  run->totals.kind = kCleanSummaryEvent;
  run->totals.dry_run = options.dry_run;
  run->totals.seconds = seconds_since(start);
  const std::string text = clean_event_text(run->style, run->totals);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return run->code;
}
