// The session log's lines as every program of the project writes them: the
// session header, the line of each place scanned, the match labels and the
// totals. Each function gives one line's bytes without its line end; the
// caller adds CR LF (a target text stream, or the native program's block)
// and writes it.
#pragma once

#include <string>

#include "core/detect.h"

// The start of a session as its header shows it.
struct SessionStamp {
  int month;   // 1-12
  int day;     // 1-31
  int year;    // the year, or the years since 1900: its last two digits are shown
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60
};

// "Purgex 1.30 Session: DATE TIME " (date and time each right-aligned in
// eight columns) and a code page 437 rule: byte 0xC3, then 38 bytes 0xC4.
std::string log_header_line(const char* date, const char* time);

// The header of stamp: its date as MM-DD-YY and its time as HH:MM:SS, each
// field the last two digits of its value.
std::string log_header_line(const SessionStamp& stamp);

// "   Processing 'DIR' for BBS ads...", DIR as given; or "   Processing
// current directory for BBS ads..." when dir is null.
std::string log_processing_line(const char* dir);

// "      Filename match:", "      Database match:" or "      Keyword set #N
// match:" for kind; empty for kNoMatch.
std::string log_match_label(MatchKind kind, int keyword_set);

// "      Likely ad (score N) match:", the label of a file that the likely-ad
// score took for an ad (the native program's --likely).
std::string log_likely_label(int score);

// "   Total files checked:  FILES  BBS ads found:  ADS", each count in decimal
// (a minus sign before a negative one, as a wrapped 16-bit counter gives).
std::string log_totals_line(long files, long ads);
