// What a scan reports, as events, and the two printers fed the same events:
// lines for people, and JSON Lines. Both write UTF-8 and LF only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/detect.h"

enum EventKind : int { kAdEvent, kFileEvent, kSkipEvent, kSummaryEvent };

// What became of an ad.
enum AdAction : int { kDeleted, kListed, kWouldDelete, kKept };

struct ScanEvent {
  EventKind kind;
  std::string path;          // the path as found (any bytes)
  uint64_t size;             // file bytes (ad and file events)
  MatchKind match;           // ad events
  int keyword_set;           // 1-based set of a keyword match, else 0
  int score;                 // the likely-ad score of a likely ad (--likely; match is kKeywordMatch), else 0
  AdAction action;           // ad events
  long stored_as;            // number of the (would-be) stored copy, 0: none
  std::string reason;        // why skipped or kept; for a file: "" or why not read
  // Summary only:
  long files;                // regular files met
  long ads;                  // ads found
  long errors;               // files or directories that could not be examined
  uint64_t bytes_freed;      // bytes of the ads deleted (would be, under -n)
  double seconds;            // the scan's duration
  bool dry_run;              // -n
};

// How the events are shown.
struct PrintStyle {
  bool json;
  bool quiet;    // human lines: none (errors go to stderr elsewhere)
  bool verbose;  // file and skip events are shown
};

// Whether print_event writes a line for the event in this style.
bool event_shown(const PrintStyle& style, const ScanEvent& event);

// Writes the event to out in the chosen form (nothing when it is not shown).
void print_event(FILE* out, const PrintStyle& style, const ScanEvent& event);

// A path for a terminal read by people: valid UTF-8 is kept; every byte of
// a control character (C0, DEL, and C1 U+0080..U+009F) and every byte that
// is not part of valid UTF-8 becomes \xHH, a backslash \\, so that no name
// moves the cursor, breaks a line or passes for another name.
std::string human_path(const std::string& bytes);

// A text for people that may hold a name or a program's words (a reason, a
// note, the checker's first line): escaped as human_path, but a backslash
// stays as it is (names in it may be quoted with \xHH already).
std::string human_text(const std::string& bytes);

// The bytes as the content of a JSON string: valid UTF-8 is kept, the quote, the
// backslash and control characters are escaped, and each byte that is not part of
// valid UTF-8 becomes \udcHH (the lone surrogate U+DC00 + byte), so that a
// decoder that keeps such surrogates gives back the very bytes.
std::string json_string(const std::string& bytes);

// "BBS_AD.001": the name of a stored copy of that number.
std::string storage_name(long number);
