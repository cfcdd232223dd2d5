// purgex clean: removes the ads among the members of ZIP, LHA and ARJ
// archives in place, deciding each member with the scan's detectors and
// copying every kept member's compressed bytes unchanged; reports those of
// RAR, 7z and tar archives, which are never rewritten; decides a named file
// that is no archive as scan decides one file.
#pragma once

#include "native/cli.h"
#include "native/settings.h"

// Exit codes of clean, for upload testers: 0 means "take the upload". With
// several archives the run exits with the highest of theirs.
enum CleanExit : int {
  kCleanAccepted = 0,    // no ad, or ads removed; the checker passed or none is configured
  kCleanRejected = 1,    // CHK_CMD_LINE exited 1, or a named file that is no archive was an ad, deleted
  kCleanRefused = 2,     // unsafe, damaged, unsupported (or ads kept, under --strict): left byte for byte
  kCleanUsage = 3,       // wrong call or configuration
  kCleanUnfinished = 4,  // could not finish (disk full, I/O error): left as it was; or CHK_CMD_LINE failed
};

// Cleans every ARCHIVE of the options (each DIR: the archives in it, with
// -r under it). Returns a CleanExit.
int run_clean(const Options& options, const Settings& settings);
