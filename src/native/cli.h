// The command line of the native program: getopt_long style, options
// before or after the command words, and the help texts.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "core/detect.h"
#include "native/done.h"

// Exit codes of the native program, as clamscan's.
enum [[nodiscard]] NativeExit : int {
  kExitClean = 0,    // no ad found, no error
  kExitAds = 1,      // ads found (or, for db check, the database is not sound)
  kExitTrouble = 2,  // something could not be examined or done, no ad found
  kExitUsage = 3,    // wrong call or configuration: nothing examined
};

enum Command : int { kNoCommand, kScanCommand, kDbCommand, kCleanCommand };
enum DbAction : int { kNoAction, kDbList, kDbAdd, kDbMerge, kDbRemove, kDbCheck, kDbDiscover, kDbInit };

struct Options {
  Command command = kNoCommand;
  DbAction action = kNoAction;  // for db
  std::string config;        // -c
  bool config_given = false;
  bool dry_run = false;      // -n
  bool recursive = false;    // -r
  bool quiet = false;        // -q
  bool verbose = false;      // -v
  bool json = false;         // --json
  bool csv = false;          // --csv
  bool null_separated = false;  // -0
  std::string list_file;     // --list
  bool list_given = false;
  int jobs = 0;              // -j: archives read at once; 0: not given (clean: one per core, discover: one)
  bool ignore_case = false;  // --ignore-case: keyword sets matched without regard to a-z case (scan, clean)
  bool likely = false;       // --likely: a file no detector matched that scores as a likely ad is one (scan, clean)
  bool strict = false;       // --strict: refuse archives with encrypted members, or any not examined
  bool quick = false;        // --quick: clean judges by the headers, decoding only what a detector reads
  long max_members = ArchiveLimits{}.max_members;  // --max-members: more members are refused
  bool max_members_given = false;
  std::string quarantine;    // --quarantine DIR: where clean moves an archive it does not accept; empty: none
  bool help = false;         // --help / -h
  bool version = false;      // --version
  std::vector<std::string> operands;  // PATHs, or the db action's arguments
  // db discover only (any of them given: discover_options):
  bool discover_options = false;
  long min_archives = 5;     // --min-archives
  bool min_archives_in_range = true;  // false: the last --min-archives was no number in range
  long max_size = kExaminedLimit;  // --max-size
  bool max_size_in_range = true;      // false: the last --max-size was no number in range
  std::vector<std::string> excludes;  // --exclude NAME (shell wildcards, any case)
  bool add = false;          // --add
  std::vector<std::string> add_named;  // --add CRC:SIZE: only these are recorded, as given
  bool all = false;          // --all: every row, whatever its verdict
};

// Reads argv into *options. Done, or refused with what is wrong with the
// call (the program then exits with kExitUsage).
Done parse_command_line(int argc, char** argv, Options* options);

// False for db init with a PATH, which makes its database without reading
// a configuration; true for every other call.
bool reads_configuration(const Options& options);

// The help text of a command (kNoCommand: the program's), LF-ended lines.
std::string help_text(Command command);

// "purgex 1.30" and a line feed.
std::string version_text();
