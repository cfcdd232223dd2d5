/*
 * Takes one run from the command line to the exit code. run_purgex parses the options, reads the
 * configuration, and only then allocates the disk buffer and opens the log, since both depend on
 * g_config. It next runs a single mode, either a database update or a scan, followed by the
 * configured checker. Every ending, early or late, goes through program_exit, which closes the
 * streams, prints the elapsed time and ends the process.
 */
#include "target/driver.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "core/exit_codes.h"
#include "core/text.h"
#include "platform/platform.h"
#include "report/report.h"
#include "target/checker.h"
#include "target/config_file.h"
#include "target/fingerprint.h"
#include "target/scan.h"
#include "target/update.h"

namespace {
// Set first thing in run_purgex and read in program_exit; an exit before it is set would count the
// elapsed time from 0.
int32_t start_time;

const char* const kUsage[] = {
    "   Command-line syntax:",
    "",
    "   PURGEX -Cd:\\path\\config.ext [-Pd:\\path\\] [-Ld:\\path\\list.ext]",
    "       [-Fd:\\path\\bbs.ad] [-Md:\\path\\database.ext]",
    "",
    "   where:",
    "      -C  complete path and filename of the configuration file.",
    "      -P  complete path to the files to be checked for BBS ads. (Optional)",
    "      -L  complete path and filename of the list file of ad files. (Optional)",
    "      -F  complete path and filename of the ad file to be added to the BBS",
    "          ads database. (Optional)",
    "      -M  complete path and filename of a second BBS ad database to be merged",
    "          with the master ads database. (Optional)",
};

void print_banner() {
  console_print("\nPurgex - BBS Ads Detection and Removal System - Version %s%s %s\n", kVersion,
                kVersionSuffix, kBuildName);
  console_print("Finds BBS advertisement files by name, fingerprint and keywords.\n");
  console_print("\n");
}

void print_usage() {
  for (const char* line : kUsage) console_line(line);
}

// The console line that belongs to a configuration result.
void print_config_error(int code, const char* config_path) {
  switch (code) {
    case kConfigNotFound:
      console_print("ERROR: Configuration file '%s' not found\n", config_path);
      break;
    case kTooManyKeywords:
      console_line("ERROR: Excessive number of keywords in keyword set");
      break;
    case kTooFewKeywords:
      console_line("ERROR: Insufficient number of keywords in keyword set");
      break;
    case kTooManyKeywordSets:
      console_line("ERROR: Excessive number of keywords sets");
      break;
    case kKeywordLineTooLong:
      console_print("ERROR: Keyword set line too long (> %d char)\n", kKeywordChars);
      break;
    case kCheckerLineTooLong:
      console_print("ERROR: Too many parameters in file-checking program command line (> %d)\n",
                    kCheckerArgSlots - 1);
      break;
    case kOutOfMemory:
      console_line("ERROR: Insufficient memory (keyword buffer)");
      break;
    // Other codes print nothing here, but read_configuration still returns them and the run ends
    // with them.
    default:
      break;
  }
}

// Room for MM-DD-YY or HH:MM:SS and its end mark, with some to spare.
constexpr size_t kSessionStampBytes = 16;

// MM-DD-YY and HH:MM:SS of the start of the session.
void format_session(char* date_text, char* time_text, size_t size) {
  Date date = get_date();
  TimeOfDay time = get_time();
  // The remainders keep each field to two digits, so the text is 8 characters and fits
  // kSessionStampBytes; the year 1995 becomes 95.
  std::snprintf(date_text, size, "%02d-%02d-%02d", date.month % 100, date.day % 100,
                date.year % 100);
  std::snprintf(time_text, size, "%02d:%02d:%02d", time.hour % 100, time.minute % 100,
                time.second % 100);
}

int read_configuration(const char* config_path) {
  int code = config_path != nullptr ? read_config(config_path) : kConfigNotFound;
  if (code != 0) print_config_error(code, config_path != nullptr ? config_path : "");
  return code;
}

// The run's code after the checker: the checker's, except that its 0 never
// hides a mode's error code (99 and up).
int checked_code(int mode_code, int checker_code) {
  // With a mode code of 200, a checker result of 0 gives 200 and a result of 3 gives 3. A mode
  // code of 5 with a checker result of 0 gives 0.
  return checker_code == 0 && mode_code >= 99 ? mode_code : checker_code;
}

int run_mode(const CommandLine& command_line) {
  // An update file takes precedence: with -F or -M given, no scan is run, even if -P or -L is
  // present.
  if (command_line.update_file != nullptr)
    return update_database(g_config.ads_db, command_line.update_file, command_line.add_mode);
  return scan_files(command_line.scan_dir, command_line.list_file);
}
}  // namespace

// Cuts value in place after its last separator: "C:\FILES\*.ZIP" becomes "C:\FILES\", and "FILES"
// becomes empty.
void cut_scan_dir(char* value) {
  char* cut = value;
  for (char* p = value; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') cut = p + 1;
  }
  // Without a separator a drive prefix is still kept, so "C:AD.TXT" becomes "C:".
  if (cut == value && value[0] != '\0' && value[1] == ':') cut = value + 2;
  *cut = '\0';
}

int parse_command_line(int argc, char** argv, CommandLine* command_line) {
  for (int i = 1; i < argc; ++i) {
    char* argument = argv[i];
    // Two characters are required so that argument + 2 points no further than the end mark. The
    // first character is not compared with '-', so any will do.
    if (argument[0] == '\0' || argument[1] == '\0') {
      console_print("ERROR: Invalid command-line parameter '%s'\n", argument);
      return kInvalidParameter;
    }
    char* value = argument + 2;
    // The text is changed inside argv, and command_line keeps pointers into it, so argv must
    // outlive command_line.
    upper_case(value);
    switch (argument[1]) {
      case 'C': case 'c': command_line->config_path = value; break;
      case 'P': case 'p': cut_scan_dir(value); command_line->scan_dir = value; break;
      case 'L': case 'l': command_line->list_file = value; break;
      // -F and -M share update_file and differ only in add_mode; when both are given, or one is
      // repeated, the last wins.
      case 'F': case 'f': command_line->update_file = value; command_line->add_mode = true; break;
      case 'M': case 'm': command_line->update_file = value; command_line->add_mode = false; break;
      default:
        console_print("ERROR: Invalid command-line parameter '%s'\n", argument);
        return kInvalidParameter;
    }
  }
  return 0;
}

void run_purgex(int argc, char** argv) {
  start_time = clock_seconds();
  CommandLine command_line{};
  // The environment supplies the default path, which -C replaces. Unlike an option's value, it is
  // not upper-cased here.
  command_line.config_path = get_env("PURGEX_CFG");
  char session_date[kSessionStampBytes];
  char session_time[kSessionStampBytes];
  format_session(session_date, session_time, sizeof session_date);
  print_banner();
  // Without arguments the usage is shown even when PURGEX_CFG names a configuration.
  if (argc < 2) {
    print_usage();
    program_exit(kUsageShown);
  }
  int code = parse_command_line(argc, argv, &command_line);
  if (code == 0) code = read_configuration(command_line.config_path);
  if (code != 0) program_exit(code);

  g_disk_buffer = static_cast<unsigned char*>(take_memory(static_cast<size_t>(g_config.disk_buffer_size)));
  if (g_disk_buffer == nullptr) {
    console_line("ERROR: Insufficient memory (disk buffer)");
    program_exit(kOutOfMemory);
  }
  if (g_config.log_file[0] != '\0' && !open_log(session_date, session_time)) {
    console_line("ERROR: Can't open log file");
    program_exit(kLogOpenFailed);
  }
  code = run_mode(command_line);
  // The checker runs whatever code the mode returned, and also after an update, when scan_dir may
  // be null.
  if (g_config.checker_program != nullptr) code = checked_code(code, run_checker(command_line.scan_dir));
  program_exit(code);
}

void program_exit(int code) {
  // A failure to close replaces the code passed in, even one that already reported an error.
  if (close_all_streams() == -1) {
    console_line("\nERROR: Can't close all open files");
    code = kCloseFailed;
  }
  console_print("\nPurgex %s%s ran ", kVersion, kVersionSuffix);
  // Codes from 99 up count as failures, the same limit as in checked_code; "un" joins the next
  // text to read "unsuccessfully".
  if (code >= 99) console_print("un");
  console_print("successfully.  Elapsed time: %ld sec.  Exit code: %d\n",
                static_cast<long>(clock_seconds() - start_time), code);
  end_process(code);
}
