// What purgex clean reports, as events, and the two printers fed the same
// events: lines for people and JSON Lines, UTF-8 and LF only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native/output.h"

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
  kOutcomeRejected,    // CHK_CMD_LINE rejected it
  kOutcomeRefused,     // unsafe, damaged or unsupported: left byte for byte
  kOutcomeUnfinished,  // could not finish: left as it was
  kOutcomeAdsKept,     // ads found in an archive of a format that is never rewritten
  kOutcomeDeleted,     // a named file that is no archive, an ad: deleted
  kOutcomeWouldDelete, // -n: it would be deleted
};

struct CleanEvent {
  int kind = 0;             // a CleanEventKind
  std::string archive;      // the archive's path as given or found (any bytes)
  std::string member;       // the member's name as UTF-8; empty for the comment
  bool comment = false;     // the event is about the archive comment
  bool whole_file = false;  // the event is about a named file that is no archive
  uint64_t size = 0;        // the member's uncompressed bytes
  int match = 0;            // a MatchKind
  int keyword_set = 0;      // 1-based set of a keyword match, else 0
  int action = 0;           // a CleanAction
  long stored_as = 0;       // number of the (would-be) stored copy, 0: none
  std::string note;         // why reported, not stored, or not searched
  // Archive events:
  int outcome = 0;          // an ArchiveOutcome
  std::string reason;       // why refused, unfinished or rejected; the skip reason
  long ads = 0;             // ads removed (would be, under -n); found, for kOutcomeAdsKept
  uint64_t bytes_saved = 0; // the archive's bytes less the new archive's
  std::string checker;      // the checker's answer, when it ran
  // Summary only:
  long archives = 0, cleaned = 0, without_ads = 0, refused = 0, unfinished = 0, rejected = 0;
  long kept = 0, ads_kept = 0;  // archives with ads kept (never rewritten), and their ads
  long deleted = 0;             // named files that are no archive, deleted as ads (would be, under -n)
  double seconds = 0;
  bool dry_run = false;
  std::vector<std::pair<std::string, std::string>> refusals;  // path and reason, refused or unfinished
};

// The event as printed in the chosen form (with its LF), or "" when the
// style does not show it. Refusals and failures are not shown here: they go
// to stderr through clean_error_line.
std::string clean_event_text(const PrintStyle& style, const CleanEvent& event);

// The stderr line of an archive refused, unfinished or rejected (with LF).
std::string clean_error_line(const CleanEvent& archive_event);
