// What purgex clean reports, as events, and the two printers fed the same
// events: lines for people and JSON Lines, UTF-8 and LF only. Also what the
// run has printed, logged and counted: the printing in the order of the
// archives, the session log's lines and the summary's counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/detect.h"
#include "native/clean.h"
#include "native/output.h"
#include "native/progress.h"

// What an event tells of.
enum CleanEventKind : int {
  kMemberAdEvent,    // a member (or the comment) recognised as an ad
  kMemberNoteEvent,  // a member that could not be searched as a scan would
  kArchiveEvent,     // what became of one archive
  kSkippedEvent,     // an entry under a DIR that is no archive, or no regular file
  kCleanSummaryEvent,
};

// What became of an ad member (kFileDeleted, kFileWouldDelete: of a named file that
// is no archive, decided as one file).
enum CleanAction : int { kRemoved, kWouldRemove, kReported, kFileDeleted, kFileWouldDelete };

// What became of an archive.
enum ArchiveOutcome : int {
  kOutcomeCleaned,     // ads removed, the archive rewritten
  kOutcomeWouldClean,  // -n: ads would be removed
  kOutcomeNoAds,       // nothing to remove: the archive left as it is
  kOutcomeRejected,    // CHK_CMD_LINE rejected it (exit 1)
  kOutcomeCheckerFailed,  // CHK_CMD_LINE failed: another exit code, a signal, or it did not start
  kOutcomeRefused,     // unsafe, damaged or unsupported: left byte for byte
  kOutcomeUnfinished,  // could not finish: left as it was
  kOutcomeAdsKept,     // ads found in an archive of a format that is never rewritten
  kOutcomeDeleted,     // a named file that is no archive, an ad: deleted
  kOutcomeWouldDelete, // -n: it would be deleted
};

// One event of a run; the fields its kind does not use stay as they are.
struct CleanEvent {
  CleanEventKind kind = kMemberAdEvent;
  std::string archive;      // the archive's path as given or found (any bytes)
  std::string member;       // the member's name as UTF-8; empty for the comment
  std::vector<std::string> inside;  // the archives inside the archive that hold it, outermost first (UTF-8)
  bool comment = false;     // the event is about the archive comment
  bool whole_file = false;  // the event is about a named file that is no archive
  uint64_t size = 0;        // the member's uncompressed bytes
  MatchKind match = kNoMatch;
  int keyword_set = 0;      // 1-based set of a keyword match, else 0
  int score = 0;            // the likely-ad score of a likely ad, else 0
  CleanAction action = kRemoved;
  long stored_as = 0;       // number of the (would-be) stored copy, 0: none
  std::string note;         // why reported, not stored, or not searched
  std::string not_examined; // why a member that stays was not examined ("encrypted"); "" when it was
  // Archive events:
  ArchiveOutcome outcome = kOutcomeCleaned;
  std::string reason;       // why refused, unfinished, rejected or the checker failed; the skip reason
  long ads = 0;             // ads removed (would be, under -n); found, for kOutcomeAdsKept
  uint64_t bytes_saved = 0; // the archive's bytes less the new archive's
  std::string checker;      // the checker's answer, when it ran
  bool rewritten = false;   // rejected or the checker failed: its ads were removed before the checker ran
  std::string quarantined;  // where the archive was moved (would be, under -n); "" when it stays
  std::string quarantine_error;  // why it stays though it was to move, or why its .why is missing
  uint64_t trailing = 0;    // bytes after the archive's end, kept as they are
  // Summary only:
  long archives = 0, cleaned = 0, without_ads = 0, refused = 0, unfinished = 0, rejected = 0;
  long kept = 0, ads_kept = 0;  // archives with ads kept (never rewritten), and their ads
  long deleted = 0;             // named files that are no archive, deleted as ads (would be, under -n)
  long unexamined = 0;          // members not examined, in the archives examined whole
  double seconds = 0;
  bool dry_run = false;     // the run changes nothing (archive events too)
  std::vector<std::pair<std::string, std::string>> refusals;  // path and why: refused, unfinished, checker failed
};

// The event as printed in the chosen form (with its LF), or "" when the
// style does not show it. Refusals and failures are not shown here: they go
// to stderr through clean_error_line.
std::string clean_event_text(const PrintStyle& style, const CleanEvent& event);

// The stderr line of an archive refused, unfinished, rejected or whose
// checker failed (with LF); the last two say whether it was cleaned first.
std::string clean_error_line(const CleanEvent& archive_event);

// ---- Ads and notes --------------------------------------------------------

// An ad found in an archive (a member, its comment) or a named file, or a
// member that has a note only, as the work left it.
struct Finding {
  Match match = {kNoMatch, 0};    // kNoMatch: a member that only has a note
  CleanAction action = kRemoved;  // as a run that is not -n does it: kRemoved, kReported or kFileDeleted
  long stored_as = 0;             // number of the (would-be) stored copy, 0: none
  std::string note;               // why reported, not stored, or not searched
  int score = 0;                  // the likely-ad score of a likely ad (--likely; match is kKeywordMatch), else 0
  std::string not_examined = {};  // why a member that stays was not examined; "" when it was
};

// Where a finding lies.
enum class AdPlace {
  kMember,     // a member of the archive
  kComment,    // the archive comment
  kWholeFile,  // a named file that is no archive
};

// The event of a finding at place in archive: an ad event, or a note event
// for a member without a match. member is a member's UTF-8 name ("" for the
// others), size its bytes (the comment's, the file's); under -n the action
// is told as the one the run would take.
CleanEvent ad_event(const std::string& archive, AdPlace place, const std::string& member, uint64_t size,
                    const Finding& found, bool dry_run);

// The session log's line of an ad (found has a match) in the scan's words:
// the match label, where (the archive's path, then ":" and the member's
// stored name, or " (comment)", or nothing for a whole file; its names as
// log_name gives them), then what became of it. No line end.
std::string log_ad_line(const std::string& where, const Finding& found);

// ---- What the run has printed, logged and counted -------------------------

// The run's report so far; the workers reach it one at a time.
struct Reporting {
  std::vector<std::string> outputs;  // per job: its stdout text, until printed
  std::vector<std::string> errors;   // per job: its stderr text, until printed
  std::vector<bool> done;            // per job: its text is in
  size_t printed = 0;                // jobs printed, in their order
  Progress progress;                 // the line on a terminal: archives done, ads, the last archive
  std::string log;                   // the session log block
  long members_checked = 0;          // for the log's totals
  long ads_found = 0;
  CleanEvent totals;                 // the summary event's counts and refusals
  CleanExit code = kCleanAccepted;   // the highest of the archives' exit codes
};

// Makes room for the texts of jobs jobs, none printed yet.
void start_reporting(Reporting* reporting, size_t jobs);

// What one archive's work gives the report, built before the report is
// reached: its stdout text and stderr line, its log lines and counts.
struct ArchiveReport {
  CleanEvent archive;     // the archive event
  std::string out;        // the ad, note and archive events as printed
  std::string error;      // the stderr line, "" when none
  bool logged = false;    // its lines and counts go to the session log
  std::string log;        // its log lines, with their line ends
  long members = 0;       // members examined, for the log's totals
  long ads_found = 0;     // ads found, kept ones too, for the log's totals
  long ads = 0;           // ads removed (would be, under -n), for the summary
  long not_examined = 0;  // members not examined, for the summary
};

struct ArchiveWork;

// The report of one archive's work once its steps are over: its ads and
// notes are printed and logged when it was examined whole (or its ads are
// to be shown whatever the outcome), its log lines only outside -n.
ArchiveReport archive_report(const PrintStyle& style, bool dry_run, const ArchiveWork& work);

// The text of an entry under a DIR that is skipped, as printed (or "").
std::string skipped_text(const PrintStyle& style, const std::string& path, const std::string& reason);

// Records job's report: prints its text once every job before it is
// printed (so that the output follows the order of the archives) and
// redraws the progress line, then adds its log lines and counts it.
void record_archive(Reporting* reporting, size_t job, ArchiveReport report);

// Records the text of job, an entry that is skipped: printed in its turn,
// neither logged nor counted.
void record_skipped(Reporting* reporting, size_t job, const std::string& path, const std::string& text);

// Counts an entry that could not be listed (its walk failed with the errno
// error at what): a refusal, not finished.
void count_unlisted(Reporting* reporting, const std::string& path, const char* what, int error);

// Appends the session log block, with its totals line, to the log at the
// host path log_file; a failure is told on stderr.
void finish_log(const std::string& log_file, Reporting* reporting);
