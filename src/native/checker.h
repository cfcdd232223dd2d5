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
  kCheckerRejected = 1,  // it exited with another code
  kCheckerFailed = 2,    // it could not be started, or a signal ended it
};

// True when the configuration names a file-checking program.
bool checker_configured(const Config& config);

// The argument vector: the program, then each configured argument with
// every @FILE@ in it replaced by path (an absolute path, so that a name
// beginning with '-' is never read as an option).
std::vector<std::string> checker_command(const Config& config, const std::string& path);

// Runs the checker on the archive at path (absolute), its output going to
// stderr so that stdout keeps the program's own lines, and waits for it.
// The verdict, with *detail the exit code, the signal or the errno's
// reason.
CheckerResult run_checker_on(const Config& config, const std::string& path, std::string* detail);
