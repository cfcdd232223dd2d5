// The three ad detectors and the choice among them by file size.
#pragma once

#include "platform/platform.h"
#include "scan/scan.h"

// How a file was recognised as an ad.
enum MatchKind : int {
  kNoMatch = 0,
  kDatabaseMatch = 1,
  kFilenameMatch = 2,
  kKeywordMatch = 3,
};

inline constexpr uint32_t kNameOnlyLimit = 19;     // at most: name list only
inline constexpr uint32_t kKeywordLimit = 5120;    // at most: keywords searched
inline constexpr uint32_t kExaminedLimit = 65535;  // at most: examined at all

// True when the name's extension (all the text after its first dot) is
// exactly "EXE" or "COM": such files get the byte search.
bool is_program_name(const char* name);

// Decides whether the file at path (entry's name upper-cased, size at most
// kExaminedLimit) is an ad. Returns its MatchKind, with the match label
// written at the start of state->line when it is not kNoMatch; or 200 when
// the file cannot be opened for the keyword search. Files under 20 bytes get
// their entry name normalised in place.
int detect_ad(ScanState* state, FileEntry* entry, const char* path);
