// CHK_CMD_LINE for purgex clean: the configured program run once on one
// cleaned archive, directly (no shell unless the line names one), with
// every @FILE@ in its arguments replaced by the archive's host path.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

// The checker's verdict.
enum [[nodiscard]] CheckerResult : int {
  kCheckerPassed = 0,    // it exited 0
  kCheckerRejected = 1,  // it exited 1
  kCheckerFailed = 2,    // another exit code, a signal ended it, or it could not be started
};

// True when the configuration names a file-checking program.
bool checker_configured(const Config& config);

// The argument vector: the program, then each configured argument with
// every @FILE@ in it replaced by path (an absolute path, so that a name
// beginning with '-' is never read as an option).
std::vector<std::string> checker_command(const Config& config, const std::string& path);

// Runs the checker on the archive at path (absolute), its stdout going to
// our stderr so that stdout keeps the program's own lines, its stderr
// passed on to ours as it comes, and waits for it. The verdict, with
// *detail "exit N" (for a failure then ": " and the first line of its
// stderr that holds more than blanks, when there is one), "killed by signal
// N" (and that line), "cannot start: REASON" or "cannot wait for it: REASON".
CheckerResult run_checker_on(const Config& config, const std::string& path, std::string* detail);
