// Message output of the target programs: the session log and report_line.
#pragma once

#include "core/version.h"
#include "platform/platform.h"

// The open session log, or null when no LOG_FILE is configured.
extern Stream* g_log;

// Opens g_config.log_file for appending with deny-write sharing, up to ten
// tries one second apart, and writes the session header with the given
// eight-character date and time. Returns true on success.
bool open_log(const char* session_date, const char* session_time);

// Writes text and a line feed to the console and, when a log is configured,
// to the log; then pauses three seconds when text begins "ERROR:".
void report_line(const char* text);

// A log-only line (the format carries its own line end); written only when
// a log is configured.
void log_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies the host file name into shown (room for its length and the
// terminator) as the console and log lines show it: each control byte
// (below 0x20, and DEL) as '?', so that no name breaks a line or reaches
// the terminal as a control; every other byte as it is. No 8.3 name holds
// such a byte, and the listing gives none below 0x20.
void name_for_line(const char* name, char* shown);
