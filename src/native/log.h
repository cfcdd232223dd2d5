// The session log (LOG_FILE) in the target builds' bytes: a session header
// with code page 437 box characters, then the run's lines (their texts from
// core/session_log.h), CR LF. The block of one run is built in memory and
// appended at once, the log held with the target builds' deny-write marks
// only while it is written.
#pragma once

#include <ctime>
#include <string>

// Starts a block with the session header of the local time when.
void start_log_block(std::string* block, time_t when);

// Adds one line (its text any bytes, no line end) and its CR LF.
void add_log_line(std::string* block, const std::string& text);

// A name (a path, a member's stored name) as the log's lines hold it: each
// C0 control byte and DEL as \xHH, so that no name breaks a line or forges
// one; every other byte as it is, as the target builds' code page 437 log
// holds names.
std::string log_name(const std::string& bytes);

// Appends the block to the log at host_path (created when missing), waiting
// while another program holds it, ten seconds at most. The log is never
// opened through a symbolic link (ELOOP) and only written when it is a
// regular file (EINVAL for a fifo or a device, never waited on). 0, or an
// errno.
[[nodiscard]] int append_log_block(const std::string& host_path, const std::string& block);
