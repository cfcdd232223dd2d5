// The program driver: command line, the run of one mode, the exit report.
#pragma once

// What the arguments set. Each text points into its argument (upper-cased
// in place, the P value shortened in place); null when the option is absent.
struct CommandLine {
  const char* config_path;  // -C, else PURGEX_CFG as given
  char* scan_dir;           // -P, cut after its last separator
  char* list_file;          // -L
  char* update_file;        // -F or -M, whichever came last
  bool add_mode;            // true when that was -F
};

// Parses the arguments after the program name into command_line. Returns 0,
// or 101 after printing the invalid-parameter line (later arguments are not
// looked at).
int parse_command_line(int argc, char** argv, CommandLine* command_line);

// Cuts a -P value in place just after its last `\` or `/`; with neither,
// just after a drive colon; with none of them it becomes empty (the current
// directory), as a last component without a trailing separator is dropped.
void cut_scan_dir(char* value);

// Runs the whole program; never returns.
[[noreturn]] void run_purgex(int argc, char** argv);

// Closes every open stream, prints the exit report and ends the process.
[[noreturn]] void program_exit(int code);
