#include "native/clean.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "core/detect.h"
#include "hostpath/resolve.h"
#include "native/checker.h"
#include "native/clean_judge.h"
#include "native/clean_nested.h"
#include "native/clean_report.h"
#include "native/clean_rewrite.h"
#include "native/clean_store.h"
#include "native/clean_work.h"
#include "native/detectors.h"
#include "native/files.h"
#include "native/log.h"
#include "native/own_files.h"
#include "native/preflight.h"
#include "native/progress.h"
#include "native/quarantine.h"
#include "native/replace.h"
#include "native/store.h"
#include "native/walk.h"

namespace {

// The decoded bytes of removed members that the judging keeps for their
// stored copies, at most, for one archive: 256 members of the largest
// examined size, so that an archive of 65,535 ads holds no 4 GB; past them
// a member is extracted again when it is stored.
constexpr uint64_t kKeptContentBytes = 16u << 20;

// Allocations of this many bytes and more are mapped on their own and
// unmapped when freed. Left to itself glibc raises this bound after each
// such free, up to 32 MB, and then keeps large freed blocks in the arena of
// the thread that freed them: judged on four threads, an upload of 65,535
// archives inside held some 20 MB more than on one, past the 64 MB bound.
constexpr int kMappedAllocation = 1 << 20;
// Free memory at the top of an arena is given back past this many bytes:
// twice the bound above, as glibc sets it itself when it moves that bound
// (left at its first 128 KB, the buffers each member's decoding takes and
// frees would be given back and faulted in again, member after member).
constexpr int kKeptFreeTop = 2 * kMappedAllocation;

// ---- Outcomes -------------------------------------------------------------

void finish(ArchiveWork* w, ArchiveOutcome outcome, std::string reason) {
  w->result.outcome = outcome;
  w->result.reason = std::move(reason);
}

// Ends the archive's work with the outcome and reason of a step that stopped.
void finish(ArchiveWork* w, Step stop) { finish(w, stop.outcome, std::move(stop.reason)); }

// True when the step is done; else the archive's work ends with its
// outcome and reason.
[[nodiscard]] bool go_on(ArchiveWork* w, Step step) {
  if (step.ok) return true;
  finish(w, std::move(step));
  return false;
}

// The stop of a refusal by the archive layer.
Step archive_refusal(ArchiveStatus status, const std::string& why) {
  switch (status) {
    case kArchiveIoError: return stopped(kOutcomeUnfinished, why);
    case kArchiveNotFormat: return stopped(kOutcomeRefused, why);
    case kArchiveUnsafe: return stopped(kOutcomeRefused, "unsafe: " + why);
    case kArchiveUnsupported: return stopped(kOutcomeRefused, "not supported: " + why);
    case kArchiveOk:
    case kArchiveDamaged:
    case kArchiveTooBig:
    case kArchiveBadArgument: break;
  }
  return stopped(kOutcomeRefused, "damaged: " + why);
}

// The stop of a file that cannot be held.
Step hold_refusal(HoldError hold, int error) {
  switch (hold) {
    case HoldError::kSymbolicLink: return stopped(kOutcomeRefused, "a symbolic link, never replaced");
    case HoldError::kNotRegularFile: return stopped(kOutcomeRefused, "not a regular file");
    case HoldError::kNone:
    case HoldError::kSystem: break;
  }
  return stopped(kOutcomeUnfinished, "cannot open: " + reason_of(error));
}

// Under --strict an archive with an encrypted member is refused. True when
// it refused the archive.
[[nodiscard]] bool refuse_encrypted(ArchiveWork* w) {
  for (const ArchiveMember& m : w->archive.members) {
    if (!m.encrypted) continue;
    finish(w, kOutcomeRefused, "member \"" + shown_name(m) + "\" is encrypted (--strict)");
    return true;
  }
  return false;
}

// The path inside the upload of the first member among the verdicts that
// stays without having been examined, in the archives inside theirs too,
// and why; false when none. The members are the upload's archive's, or
// (archive null) the copies that inner keeps.
bool first_unexamined(const std::vector<Verdict>& verdicts, const Archive* archive, const Inner* inner,
                      std::string* path, std::string* why) {
  for (size_t k = 0; k < verdicts.size(); ++k) {
    const Verdict& v = verdicts[k];
    const std::string name = shown_name(archive != nullptr ? archive->members[v.index] : inner->shown[k]);
    if (!v.found.not_examined.empty()) {
      *path = name;
      *why = v.found.not_examined;
      return true;
    }
    if (v.inside && first_unexamined(v.inside->verdicts, nullptr, v.inside.get(), path, why)) {
      *path = name + ":" + *path;
      return true;
    }
  }
  return false;
}

// Under --strict an archive with a member that stays without having been
// examined (one inside an archive in it too) is refused. True when it
// refused the archive.
[[nodiscard]] bool refuse_unexamined(ArchiveWork* w) {
  std::string path, why;
  if (!first_unexamined(w->verdicts, &w->archive, nullptr, &path, &why)) return false;
  finish(w, kOutcomeRefused, "member \"" + path + "\" not examined: " + why + " (--strict)");
  return true;
}

// ---- One archive ----------------------------------------------------------

// What examine made of the held file.
enum class Examined {
  kWhole,         // every check passed: on to the cleaning
  kStopped,       // refused or unfinished: the work's result says why
  kNotAnArchive,  // found under a DIR and no archive of a known format: skipped
};

// Removes the stale temporary files beside the held file, once a directory.
void sweep_once(Guarded<Shared>* shared, const HeldFile& held) {
  const bool first = shared->with([&](Shared& s) { return s.swept.insert(held.dir).second; });
  // What it removed and what it could not are no part of this archive's outcome.
  if (first) static_cast<void>(sweep_beside(held));
}

// A named file that is no archive, decided as scan decides one file.
Examined examine_single(const Detectors& detectors, bool likely, ArchiveWork* w) {
  w->single.emplace();
  w->examined = 1;
  return go_on(w, judge_single(detectors, w->held, likely, &*w->single)) ? Examined::kWhole : Examined::kStopped;
}

// What reading a file as the format its name says came to.
enum class AsNamed {
  kNoFormatNamed,  // its name names no format
  kRead,           // an archive of that format: the work's archive is read
  kStopped,        // refused, or unfinished by a failed read: the work's result says why
};

// A file whose name says it is an archive, in which the probe found none,
// is read as the format its name says: an archive with no signature to
// find (an empty LHA archive is one 0 byte) is that archive. Else it is
// refused, named or found, as it passes for an archive that it is not. (One
// that holds an archive of another format is that archive: the probe found
// it.) *format gets the named format when it reads.
AsNamed read_as_named(const CleanContext& c, ArchiveWork* w, ArchiveFormat* format) {
  std::string_view extension;
  const ArchiveFormat named = archive_format_named(w->held.name, &extension);
  if (named == kArchiveFormatUnknown) return AsNamed::kNoFormatNamed;
  std::string why;
  const ArchiveStatus status = archive_read(w->held.fd, named, c.limits, &w->archive, &why);
  if (status == kArchiveOk) {
    *format = named;
    return AsNamed::kRead;
  }
  w->archive = Archive{};
  // "a ZIP" without its article.
  const std::string word = std::strchr(archive_format_name(named), ' ') + 1;
  if (status == kArchiveIoError) finish(w, archive_refusal(status, why));
  else finish(w, kOutcomeRefused, "named " + std::string(extension) + " but holds no " + word + " archive");
  return AsNamed::kStopped;
}

// Every check: the directory, the members, the comment.
Examined examine(const CleanContext& c, Worker* worker, const Job& job, ArchiveWork* w) {
  std::string why;
  ArchiveFormat format = kArchiveFormatUnknown;
  ArchiveStatus status = archive_probe(w->held.fd, &format, &why);
  if (status == kArchiveOk)
    status = archive_format_found(format) ? archive_read(w->held.fd, format, c.limits, &w->archive, &why)
                                          : kArchiveNotFormat;
  // Compressed data that holds no tar (a lone .gz) is no archive either.
  if (status == kArchiveNotFormat && !archive_probe_certain(format)) {
    w->archive = Archive{};
    const AsNamed as_named = read_as_named(c, w, &format);
    if (as_named == AsNamed::kStopped) return Examined::kStopped;
    if (as_named == AsNamed::kNoFormatNamed)
      return job.named ? examine_single(worker->detectors, c.options.likely, w) : Examined::kNotAnArchive;
    status = kArchiveOk;
  }
  if (status != kArchiveOk) {
    finish(w, archive_refusal(status, why));
    return Examined::kStopped;
  }
  if (c.options.strict && refuse_encrypted(w)) return Examined::kStopped;
  Judged judged = judge_members(c, worker, *w, large_hold(c, w->held, 0));
  w->examined = judged.examined;
  w->verdicts = std::move(judged.verdicts);
  if (judged.status != kArchiveOk) {
    finish(w, archive_refusal(judged.status, judged.why));
    return Examined::kStopped;
  }
  w->decoded = std::move(judged.decoded);
  if (!go_on(w, examine_nested(c, worker, w))) return Examined::kStopped;
  if (c.options.strict && refuse_unexamined(w)) return Examined::kStopped;
  if (archive_can_rewrite(format)) w->comment.match = judge_comment(worker->detectors, w->archive.comment);
  return Examined::kWhole;
}

// The archive's host path from the root, for the checker.
std::string absolute_path(const HeldFile& held) {
  char* dir = realpath(host_dir_arg(held.dir), nullptr);
  if (dir == nullptr) return held.path;
  std::string path = std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") + held.name;
  free(dir);
  return path;
}

// The checker's answer as the archive event shows it.
std::string checker_answer(CheckerResult verdict, const std::string& detail) {
  switch (verdict) {
    case kCheckerPassed: return "passed (" + detail + ")";
    case kCheckerRejected: return "rejected (" + detail + ")";
    case kCheckerFailed: break;
  }
  return "failed (" + detail + ")";
}

// Runs CHK_CMD_LINE on the archive as it is now: its answer is shown, and a
// rejection or a failure is the archive's outcome, which says whether the
// ads were removed before (they stay removed, logged and counted).
void check_with_checker(const CleanContext& c, ArchiveWork* w) {
  const Config& config = c.settings.config;
  if (c.options.dry_run || !checker_configured(config)) return;
  std::string detail;
  const auto verdict = run_checker_on(config, absolute_path(w->held), &detail);
  w->result.checker = checker_answer(verdict, detail);
  w->result.rewritten = w->result.outcome == kOutcomeCleaned;
  if (verdict == kCheckerRejected) finish(w, kOutcomeRejected, detail);
  if (verdict == kCheckerFailed) finish(w, kOutcomeCheckerFailed, detail);
}

// Deletes the named file that is an ad, after its stored copy, only while
// its name still holds the file examined.
void clean_single(const CleanContext& c, Guarded<Shared>* shared, ArchiveWork* w) {
  const uint64_t size = static_cast<uint64_t>(w->held.st.st_size);
  if (c.options.dry_run) {
    number_single(c.settings, shared, w);
    w->result.bytes_saved = size;
    return finish(w, kOutcomeWouldDelete, "");
  }
  if (!go_on(w, store_single(c.settings, shared, w)) || !go_on(w, remove_single(w->held))) return;
  w->result.bytes_saved = size;
  finish(w, kOutcomeDeleted, "");
}

// The note of the first ad kept among the verdicts, in the archives inside
// their members too; "" when none is.
std::string first_kept_note(const std::vector<Verdict>& verdicts) {
  for (const Verdict& v : verdicts) {
    if (v.kept_by_format) return v.found.note;
    if (!v.inside) continue;
    std::string note = first_kept_note(v.inside->verdicts);
    if (!note.empty()) return note;
  }
  return "";
}

// An archive never rewritten with ads in it (or with an archive in it that
// is never rewritten, ads in that one): accepted as it is, or under
// --strict refused, its ads shown either way. False when refused.
[[nodiscard]] bool keep_ads(bool strict, ArchiveWork* w, long kept) {
  const std::string why = first_kept_note(w->verdicts);
  w->shown = true;
  if (!strict) {
    finish(w, kOutcomeAdsKept, why);
    return true;
  }
  finish(w, kOutcomeRefused, std::to_string(kept) + (kept == 1 ? " ad" : " ads") + " found and " + why + " (--strict)");
  return false;
}

// Removes the archive's ads (under -n, tells what would go): none, kept in
// an archive that is never rewritten, or rewritten without them. False
// when the work stopped.
[[nodiscard]] bool remove_ads(const CleanContext& c, Guarded<Shared>* shared, ArchiveWork* w) {
  const long kept = ads_kept(*w);
  if (kept != 0 && c.options.strict) return keep_ads(true, w, kept);
  // Ads kept in an archive inside do not stop the removal of the others.
  if (!plan_removal(w)) {
    if (kept != 0) return keep_ads(false, w, kept);
    finish(w, kOutcomeNoAds, "");
  } else if (c.options.dry_run) {
    number_nested_copies(c.settings, shared, &w->verdicts);
    number_copies(c.settings, shared, w);
    w->result.bytes_saved = planned_saving(*w);
    finish(w, kOutcomeWouldClean, "");
  } else {
    if (!go_on(w, rewrite(c, shared, w))) return false;
    finish(w, kOutcomeCleaned, "");
  }
  return true;
}

// What the examined archive comes to, then the checker's word on it.
void clean_examined(const CleanContext& c, Guarded<Shared>* shared, ArchiveWork* w) {
  if (w->single && w->single->found.match.kind != kNoMatch) return clean_single(c, shared, w);
  if (remove_ads(c, shared, w)) check_with_checker(c, w);
}

// ---- The quarantine -------------------------------------------------------

// True for an archive that is not accepted for what it is: refused,
// rejected by the checker, or one the checker failed to judge. One
// unfinished for another reason (a full disk, an I/O error) may be fine,
// and stays where it is.
bool not_accepted(const ArchiveResult& r) {
  switch (r.outcome) {
    case kOutcomeRefused:
    case kOutcomeRejected:
    case kOutcomeCheckerFailed: return true;
    case kOutcomeUnfinished:
    case kOutcomeCleaned:
    case kOutcomeWouldClean:
    case kOutcomeNoAds:
    case kOutcomeAdsKept:
    case kOutcomeDeleted:
    case kOutcomeWouldDelete: break;
  }
  return false;
}

// The local time as the note gives it: "2025-05-31 23:59:59 +0200".
std::string local_time_text(time_t when) {
  struct tm local {};
  char text[64] = "";
  if (localtime_r(&when, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// The note beside a quarantined archive (its NAME.why): where it was, why
// it is there, when it was moved, and the line the run prints of it.
std::string quarantine_note(const CleanContext& c, const ArchiveWork& w) {
  std::string line = archive_report(c.style, false, w).error;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return "file: " + human_path(absolute_path(w.held)) + "\nreason: " + human_path(w.result.reason) +
         "\ntime: " + local_time_text(time(nullptr)) + "\nline: " + line + "\n";
}

// Moves an archive that is not accepted into the quarantine, when there is
// one; under -n finds the name it would take. An archive not held (a link,
// no regular file, one that could not be opened) is never moved.
void quarantine(const CleanContext& c, ArchiveWork* w) {
  const std::string& dir = c.options.quarantine;
  if (dir.empty() || w->held.fd < 0 || !not_accepted(w->result)) return;
  if (c.options.dry_run) {
    w->result.quarantined = quarantine_path_free(dir, w->held);
    if (w->result.quarantined.empty()) w->result.quarantine_error = "every name for it is taken";
    return;
  }
  Quarantined moved;
  const int error = quarantine_held(w->held, dir, quarantine_note(c, *w), &moved);
  if (error == ESTALE) w->result.quarantine_error = "the file changed while it was examined";
  else if (error == EEXIST) w->result.quarantine_error = "every name for it is taken";
  else if (error != 0) w->result.quarantine_error = reason_of(error);
  if (error != 0) return;
  w->result.quarantined = moved.path;
  if (moved.note_error != 0) w->result.quarantine_error = reason_of(moved.note_error);
}

// Prints, logs and counts what became of the archive, all at once.
void report(const CleanContext& c, Guarded<Shared>* shared, size_t job, const ArchiveWork& w) {
  ArchiveReport r = archive_report(c.style, c.options.dry_run, w);
  shared->with([&](Shared& s) { record_archive(&s.report, job, std::move(r)); });
}

// Holds, examines and cleans one archive, then reports it.
void clean_job(const CleanContext& c, Guarded<Shared>* shared, Worker* worker, size_t index) {
  const Job& job = c.jobs[index];
  ArchiveWork w;
  int error = 0;
  const HoldError hold = hold_file(job.path, &w.held, &error);
  if (hold != HoldError::kNone) {
    w.held.path = job.path;
    finish(&w, hold_refusal(hold, error));
    return report(c, shared, index, w);
  }
  if (!c.options.dry_run) sweep_once(shared, w.held);
  const Examined examined = examine(c, worker, job, &w);
  if (examined == Examined::kNotAnArchive) {
    const std::string text = skipped_text(c.style, job.path, "no archive of a known format");
    return shared->with([&](Shared& s) { record_skipped(&s.report, index, job.path, text); });
  }
  if (examined == Examined::kWhole) clean_examined(c, shared, &w);
  quarantine(c, &w);
  report(c, shared, index, w);
}

// ---- The workers ----------------------------------------------------------

// One worker: takes the next archive not taken until none is left.
void work(const CleanContext* c, Guarded<Shared>* shared, std::atomic<size_t>* next_job) {
  Worker worker;
  worker.detectors = detectors_view(c->loaded, &worker.scratch);
  for (size_t i; (i = (*next_job)++) < c->jobs.size();) clean_job(*c, shared, &worker, i);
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

unsigned threads_per_archive(const Options& options, size_t jobs) {
  return static_cast<unsigned>(
      std::clamp<size_t>(wanted_threads(options) / worker_count(options, jobs), 1, kMostThreadsPerArchive));
}

void run_workers(const CleanContext& c, Guarded<Shared>* shared) {
  shared->with([&](Shared& s) { start_reporting(&s.report, c.jobs.size()); });
  std::atomic<size_t> next_job{0};
  const int count = worker_count(c.options, c.jobs.size());
  if (count == 1) return work(&c, shared, &next_job);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(work, &c, shared, &next_job);
  for (std::thread& t : threads) t.join();
}

// ---- Finding the archives -------------------------------------------------

// What the walk fills in.
struct Search {
  const PrintStyle& style;
  std::vector<Job>* jobs;
  Guarded<Shared>* shared;
};

void on_found(void* context, const FoundFile& f) {
  static_cast<Search*>(context)->jobs->push_back(Job{*f.path, false});
}

// Before the workers start: printed at once.
void on_skipped(void* context, const std::string& path, const char* reason) {
  const std::string text = skipped_text(static_cast<Search*>(context)->style, path, reason);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void on_failed(void* context, const std::string& path, const char* what, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "purgex: %s: %s: %s\n", human_path(path).c_str(), what, reason_of(error).c_str());
  static_cast<Search*>(context)->shared->with([&](Shared& s) { count_unlisted(&s.report, path, what, error); });
}

// A DIR operand (or a link to one) is walked, the run's own files in it
// skipped; anything else is an ARCHIVE.
std::vector<Job> find_archives(const Options& options, const Settings& settings, const PrintStyle& style,
                               Guarded<Shared>* shared) {
  std::vector<Job> jobs;
  Search search = {style, &jobs, shared};
  const WalkHandler handler = {&search, on_found, on_skipped, on_failed};
  const OwnFiles own = own_files_of(settings);
  for (const std::string& path : options.operands) {
    struct stat st {};
    const bool dir = lstat(path.c_str(), &st) == 0 &&
                     (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
    if (dir) walk_path(path, options.recursive, own, handler);
    else jobs.push_back(Job{path, true});
  }
  return jobs;
}

// ---- The run --------------------------------------------------------------

double seconds_since(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The decoded bytes the judging keeps: none under -n, which stores nothing.
KeptContent kept_content(const Options& options, const Settings& settings) {
  KeptContent kept;
  if (options.dry_run) return kept;
  for (const MatchKind kind : {kDatabaseMatch, kFilenameMatch, kKeywordMatch})
    kept.kinds[kind] = store_wanted(settings, kind);
  kept.bytes = kKeptContentBytes;
  return kept;
}

// Ends the report once every archive is in: the progress line erased, the
// session log appended (but under -n), the summary printed. The exit code.
CleanExit finish_run(const CleanContext& c, double seconds, Reporting* r) {
  progress_clear(&r->progress);
  if (!c.options.dry_run) finish_log(c.settings.log_file, r);
  r->totals.kind = kCleanSummaryEvent;
  r->totals.dry_run = c.options.dry_run;
  r->totals.seconds = seconds;
  const std::string text = clean_event_text(c.style, r->totals);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return r->code;
}

}  // namespace

int run_clean(const Options& options, const Settings& settings) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  mallopt(M_MMAP_THRESHOLD, kMappedAllocation);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
  CleanContext context{options, settings, PrintStyle{options.json, options.quiet, options.verbose}, {}, {}, {}, {}, {}};
  context.limits.max_members = static_cast<uint32_t>(options.max_members);
  context.kept = kept_content(options, settings);
  if (check_run_directories(options, settings) != kExitClean) return kCleanUsage;
  if (load_detectors(settings, &context.loaded, options.ignore_case) != 0) return kCleanUsage;
  context.wanted_sizes = wanted_sizes(context.loaded, options.likely);
  context.limits.wanted_sizes = &context.wanted_sizes;
  Guarded<Shared> shared;
  shared.with([&](Shared& s) {
    if (!settings.storage.empty()) s.next_number = highest_storage_number(settings.storage) + 1;
    start_log_block(&s.report.log, time(nullptr));
  });
  context.jobs = find_archives(options, settings, context.style, &shared);
  context.limits.threads = threads_per_archive(options, context.jobs.size());
  shared.with([&](Shared& s) { s.report.progress = start_progress(stdout, options.quiet, options.json); });
  run_workers(context, &shared);
  return shared.with([&](Shared& s) { return finish_run(context, seconds_since(start), &s.report); });
}
