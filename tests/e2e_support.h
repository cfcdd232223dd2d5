// Support for the end-to-end tests: run the real programs of both builds in
// temporary directories and look at the exact bytes they print and write.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "database_bytes.h"
#include "scratch.h"

struct Build {
  const char* binary;
  const char* name;   // "(32-bit OS/2)" or "(16-bit DOS)"
  bool dos;
};

// The native program, purgex.
const char* native_binary();

// Both builds, for table-driven tests over them.
const std::vector<Build>& all_builds();
const Build& os2_build();
const Build& dos_build();

struct RunResult {
  std::string out;   // standard output, byte for byte
  std::string err;   // standard error (the program writes nothing there)
  int status = -1;   // exit status, or -1 when killed
  double seconds = 0;
};

// Runs binary with args in cwd. The environment holds PATH, HOME and the
// given variables only (no PURGEX_CFG unless given).
RunResult run_program_in(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts command (program first) in cwd with PATH as its only environment
// variable and its output (stdout and stderr) sent to out_fd, or thrown away
// when out_fd is -1; returns its process id.
int spawn_quiet(const std::vector<std::string>& command, const std::string& cwd, int out_fd = -1);
int spawn_quiet(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd);
// Waits for the process: its exit status, or -1 when a signal ended it.
int wait_for(int pid);

// Runs the Python script (with the interpreter's own environment) in cwd;
// fails the test when it does not exit 0. Its stdout.
std::string run_python(const std::string& cwd, const std::string& script);

bool file_exists(const std::string& path);
void make_dir(const std::string& path);

// A second process (tests/hold_file) that holds a file open with a sharing
// mode ("none", "write" or "all") until the object goes away.
struct Holder {
  Holder(const std::string& path, const char* sharing);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  int pid = -1;
  int release_fd = -1;
  bool held = false;  // the file is open in the other process
};


// The banner of a build, with the given notice line.
std::string banner_prefix(const Build& build);

// Splits the program's stdout after the banner (three lines and an empty
// one): returns what follows it. Fails the test when there is no banner.
std::string after_banner(const Build& build, const std::string& out);

// The exit report line for a code (the elapsed seconds are matched loosely
// by strip_elapsed).
std::string exit_report(int code, int seconds = 0);
// Replaces "Elapsed time: N sec." by "Elapsed time: 0 sec.".
std::string strip_elapsed(const std::string& out);
// The lines of a file the target builds wrote (each ended by CR LF), as a set.
std::set<std::string> crlf_line_set(const std::string& text);

// For the tests in a real terminal (tmux).
// True when tmux can be run.
bool have_tmux();
// Single quotes for sh; the tests' own paths hold none.
std::string sh_quoted(const std::string& text);
// What the shell command wrote on stdout ("" when it could not start).
std::string command_output(const std::string& command);
// The rows of a captured screen, each without its trailing spaces.
std::vector<std::string> screen_rows(const std::string& screen);
