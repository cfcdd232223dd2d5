// purgex db discover: finds the ads that no one has recorded yet. An ad is
// the same small file in many uploads that share nothing else, so each
// fingerprint (CRC-32, size) of an archive member or loose file is counted
// by the number of distinct archives it occurs in (a loose file counts once
// for the directory that holds it), and those found in at least
// --min-archives archives that the master does not hold are listed, most
// frequent first. Archives of every format are read through the archive
// dispatch: ZIP and ARJ members are counted from the stored CRC-32, those
// of the other formats inflated in memory under 65536 bytes to get theirs;
// one member per listed fingerprint is inflated for its first line.
// Each fingerprint listed gets its likely-ad score (core/likely.h) and a
// verdict: software when one other member stands beside it in most of its
// archives (an ad is put into uploads that share nothing else) and its text
// does not score as an ad, common text by what its text is, else ad or
// unsure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/cli.h"
#include "native/settings.h"

// Runs db discover over options.operands. Returns kExitClean; kExitTrouble
// when some file or directory could not be read, or the master could not
// be read or (--add) rewritten. Refused archives are skipped with the reason
// on stderr and do not change the status.
NativeExit run_discover(const Options& options, const Settings& settings);

// The first line of the text (the bytes before any zero byte or DOS end of
// file mark, lines ended by CR or LF) that holds a letter or a digit, with
// ANSI escape sequences and control characters taken out and blanks trimmed,
// cut to 72 bytes, read as code page 437 and given in UTF-8; empty when no
// line holds one.
std::string first_printable_line(const std::string& bytes);

// A sibling share (the share of a fingerprint's archives that hold its most
// common co-member) from which on it is a program's own file: a program's
// files stand beside each other in all of its archives (1.0), ads beside
// whatever the upload holds (0.10-0.60 on real file bases).
inline constexpr double kSoftwareShare = 0.8;
// The most sibling share an ad is given for: between it and kSoftwareShare
// the row is unsure.
inline constexpr double kMostAdShare = 0.6;

// What a verdict is made of.
struct RowVerdictInput {
  bool readable;            // a copy of its content could be read
  const char* common_text;  // common_text_of its content, null: none
  uint32_t archives;        // archives that hold it (loose files' directories not among them)
  uint32_t most;            // of those, the ones that hold its most common co-member
  std::string beside;       // that co-member's name
  bool likely = false;         // its content scores as a likely ad (core/likely.h)
  bool half_likely = false;    // its content scores half the likely-ad threshold or more
  bool beside_likely = false;  // so does the co-member's, a fingerprint listed too
};

struct RowVerdict {
  std::string kind;    // "ad", "software", "common text" or "unsure"
  std::string reason;  // why, in a few words ("always beside GAME.EXE", "licence")
};

// The verdict on a fingerprint: common text when its content says so;
// from a sibling share of kSoftwareShare on software, but an ad when its
// content and its co-member's score as likely ads (two ads a board always
// adds together), unsure when only its own does or when its own scores half
// the threshold beside a co-member that scores as a likely ad; unsure when
// not readable or above kMostAdShare, else ad (also when seen in no
// archive).
RowVerdict verdict_of(const RowVerdictInput& in);

// What kind of common text the content is, by phrases of its text in any
// case and with any blanks between the words: "licence" (GPL, LGPL, BSD,
// MIT, Apache...), "order form" or "vendor text"; null when none.
const char* common_text_of(std::string_view content);
