// Temporary files beside a host file, each held by a lock for as long as the
// process that made it keeps its descriptor open, and the removal of those
// that a killed process left behind. Host paths and descriptors in, status
// out; plain POSIX, shared by every front end.
//
// The lock is a Linux open-file-description write lock on one byte far past
// any real data (kTempLockByte). The platform's sharing marks are read locks
// on bytes above it and their probes never reach it, so neither disturbs
// the other; the lock goes with the last descriptor of the open (a dup keeps
// it) or with the process.
#pragma once

#include <sys/types.h>

#include <string>

// The byte whose write lock marks a temporary file as in use.
inline constexpr off_t kTempLockByte = (static_cast<off_t>(1) << 62) - 1;

// The start of every temporary file's name; six letters or digits follow.
inline constexpr char kTempPrefix[] = ".purgex-";

// True when name (a last component) is a temporary file's name: kTempPrefix
// and exactly six ASCII letters or digits.
bool is_temp_name(const char* name);

// Creates a new file named kTempPrefix and six letters or digits in the
// directory dir ("" for the current one), exclusively (never an existing
// name, never through a link), with permission bits mode less the umask,
// opens it read-write and close-on-exec and takes its lock. Its host path
// goes to *temp_path. Returns the descriptor, or -1 with errno set.
int create_locked_temp(const std::string& dir, mode_t mode, std::string* temp_path);

// Removes every temporary file in dir whose lock no open holds: it takes
// that lock itself without waiting, checks that the name still names the
// file it locked, and removes the name while it holds the lock. A locked
// one, a symbolic link, anything but a regular file, and any other name is
// left alone. Returns the count removed, or -1 when dir cannot be read.
int sweep_stale_temps(const std::string& dir);
