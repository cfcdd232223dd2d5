// The checks at the start of a scan or a clean, before anything is
// examined: every directory the run writes in exists and takes new files,
// so that a run does not find out at its first ad, upload by upload, that
// its configuration points nowhere. A dry run makes the same checks, so
// that its exit code is the real run's.
#pragma once

#include "native/cli.h"
#include "native/settings.h"

// Checks the directory of STORAGE_DIR (when a disposition of the run stores
// a copy), the directory of LOG_FILE (or the log file itself, when it is
// there and writable), and, for clean, the --quarantine directory.
// kExitClean, or kExitUsage after a line on stderr naming the key or the
// option, the path and what is wrong ("purgex: STORAGE_DIR store/: the
// directory does not exist").
NativeExit check_run_directories(const Options& options, const Settings& settings);
