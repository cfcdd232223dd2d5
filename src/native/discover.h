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
#pragma once

#include <string>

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
