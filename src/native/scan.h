// The scan command: every regular file of the PATHs decided by the shared
// decide_file, each ad deleted (after a stored copy where configured),
// listed, or, under -n, only reported; the events printed, the session log
// appended once.
#pragma once

#include "native/cli.h"
#include "native/settings.h"

// Runs a scan. Returns the exit code: kExitClean, kExitAds, kExitTrouble or
// kExitUsage (nothing examined).
NativeExit run_scan(const Options& options, const Settings& settings);
