// The types that the steps of purgex clean share: the run's context, which
// the workers only read; what they share and change, reached only under its
// lock; one worker's detectors; and one archive's work, filled in by its
// steps in the order they run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "core/cp437.h"
#include "core/detect.h"
#include "native/clean_report.h"
#include "native/cli.h"
#include "native/detectors.h"
#include "native/replace.h"
#include "native/settings.h"
#include "native/temp.h"

// One archive to clean. A file named on the command line that is no archive
// of a known format is decided as one file; one found under a DIR is skipped.
struct Job {
  std::string path;
  bool named;  // named on the command line, not found under a DIR
};

// The decoded bytes of removed members that the judging keeps for their
// stored copies, so that a member is inflated once: only of the match
// kinds whose copies are stored, and at most so many bytes an archive
// (past them a member is extracted again when it is stored).
struct KeptContent {
  bool kinds[kKeywordMatch + 1] = {};  // by MatchKind: its copies are stored
  uint64_t bytes = 0;                  // most bytes kept for one archive
};

// What the run knows before its workers start; they only read it.
struct CleanContext {
  const Options& options;
  const Settings& settings;
  PrintStyle style;
  LoadedDetectors loaded;
  ArchiveLimits limits;
  KeptContent kept;
  std::vector<Job> jobs;
  std::vector<bool> wanted_sizes;  // by member size: a detector reads such a member's bytes
};

// A value reached only under its own lock.
template <class T>
class Guarded {
 public:
  // Calls f with the value, the lock held for the call; returns what f returns.
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// What the workers change as they go.
struct Shared {
  Reporting report;              // printed, logged and counted so far
  long next_number = 1;          // the number the next stored copy tries
  std::set<std::string> swept;   // directories whose stale temporary files are gone
};

// One worker's detectors and their buffers, and those of the helpers that
// judge parts of a large archive beside it (made the first time).
struct Worker {
  DetectorScratch scratch;
  Detectors detectors;
  std::vector<std::unique_ptr<Worker>> helpers;
};

struct Inner;
struct InnerFile;

// What the detectors said of one member.
struct Verdict {
  size_t index;            // in the archive's members
  Finding found;           // match kNoMatch for a member that only has a note
  std::string unreadable;  // why its content cannot be read; "" when it can
  bool kept_by_format;     // an ad kept because its archive (or one that holds it) is never rewritten
  std::optional<std::string> content;  // its bytes as the judging decoded them, kept for its copy
  bool holds_archive = false;          // its decoded bytes start as an archive's
  std::unique_ptr<Inner> inside = {};  // that archive as examined; null when it was not
};

// A member's whole decoded bytes as the judging held them (LargeHold):
// its index in the archive's members, and their file.
struct DecodedMember {
  size_t index;
  TempFile file;
};

// Which members' whole decoded bytes the judging keeps in a temporary file
// beside the upload when their first bytes show an archive, so that the
// archive inside is not decoded again to be examined: those larger than
// larger_than that are not stored (a stored one is read where it lies), at
// most files of them an archive, their sizes within budget. No upload:
// none.
struct LargeHold {
  const HeldFile* upload = nullptr;
  uint64_t larger_than = 0;
  uint64_t budget = 0;
  uint64_t files = 0;
};

// An archive that a member holds (in the upload, or in an archive in it),
// as its judging found it: the members with a verdict, each with a copy of
// its directory entry for the report, and the plan of its rewrite.
struct Inner {
  ArchiveFormat format = kArchiveFormatUnknown;
  size_t members = 0;                 // its members, as read
  std::vector<Verdict> verdicts;      // directory order
  std::vector<ArchiveMember> shown;   // by verdict: the member it is about
  Finding comment;                    // match kNoMatch when the comment is no ad
  uint64_t comment_size = 0;
  long examined = 0;                  // its members examined, for the log
  std::vector<bool> keep;             // by member: kept in its new bytes (plan_removal)
  bool keep_comment = true;
  bool rewritten = false;             // something in it, or in an archive in it, is removed
  std::shared_ptr<InnerFile> held;    // its bytes as the judging held them, kept for a large one; null else
};

// True for a verdict whose member is removed: an ad, not only reported.
inline bool removes(const Verdict& v) { return v.found.match.kind != kNoMatch && v.found.action == kRemoved; }

// A named file that is no archive, decided as one file.
struct WholeFile {
  Finding found;     // what the detectors said of it; its action kFileDeleted
  std::string data;  // its bytes, up to 65535
};

// What became of one archive, so far.
struct ArchiveResult {
  ArchiveOutcome outcome = kOutcomeNoAds;
  std::string reason;        // why refused, unfinished, rejected or the checker failed; why ads are kept
  uint64_t bytes_saved = 0;  // the archive's bytes less the new archive's (the file's, deleted)
  std::string checker;       // the checker's answer, when it ran
  bool rewritten = false;    // its ads were removed before the checker ran
  std::string quarantined;   // where the archive was moved (would be, under -n); "" when it stays
  std::string quarantine_error;  // why it stays though it was to move, or why its .why is missing
};

// One archive in the work.
struct ArchiveWork {
  uint64_t inner_in_memory = 0;    // bytes of the archives inside held in memory now (before what holds them)
  HeldFile held;
  Archive archive;
  long examined = 0;               // members examined, for the log
  std::vector<Verdict> verdicts;   // directory order
  std::vector<DecodedMember> decoded;  // archives inside as the judging held them, until examined
  Finding comment;                 // match kNoMatch when the comment is no ad
  std::vector<bool> keep;          // by member: kept in the new archive
  bool keep_comment = true;
  std::optional<WholeFile> single; // set for a named file that is no archive
  bool shown = false;              // its ads are printed and logged, whatever the outcome
  ArchiveResult result;
};

// Ads found in an archive that is never rewritten, among the verdicts and
// in the archives inside their members: reported, kept.
inline long ads_kept(const std::vector<Verdict>& verdicts) {
  long kept = 0;
  for (const Verdict& v : verdicts) kept += (v.kept_by_format ? 1 : 0) + (v.inside ? ads_kept(v.inside->verdicts) : 0);
  return kept;
}

inline long ads_kept(const ArchiveWork& w) { return ads_kept(w.verdicts); }

// The member's name for people and JSON: UTF-8.
inline std::string shown_name(const ArchiveMember& m) { return m.utf8 ? m.name : cp437_to_utf8(m.name); }

// What one step of an archive's work came to: done, or stopped with the
// outcome the archive ends with (refused or unfinished) and why.
struct [[nodiscard]] Step {
  bool ok = true;
  ArchiveOutcome outcome = kOutcomeNoAds;  // when stopped
  std::string reason;                      // when stopped
};

// A step that stopped the archive's work with outcome, for reason.
inline Step stopped(ArchiveOutcome outcome, std::string reason) { return Step{false, outcome, std::move(reason)}; }
