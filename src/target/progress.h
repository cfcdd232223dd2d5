// The progress line the scan shows for each file it enumerates.
#pragma once

#include "core/build_profile.h"

// Room for the longest progress line and its end mark.
inline constexpr int kProgressLineChars = 40 + kFileNameChars;

// Puts "\r   <verb> file <number>:  <name>" into line, the name padded with
// blanks to 12 characters: what "\r   %s file %d:  %-12s" gives. The line
// is shown for every file, so it is put together without the formatter.
// name has at most kFileNameChars characters.
void progress_line(char* line, const char* verb, int number, const char* name);
