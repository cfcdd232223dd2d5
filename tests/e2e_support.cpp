/*
 * Runs programs as child processes and turns what they print into values a test can compare.
 * run_program_in waits for its child and collects output, status and time in one call, while
 * spawn_quiet returns at once and leaves its process to be reaped by wait_for. Holder keeps a
 * helper process alive between its constructor and destructor, with one pipe to learn that the
 * file is open and another to end the helper. The remaining functions build expected text or cut
 * real output down to the parts that do not vary.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

const std::vector<Build>& all_builds() {
  // os2_build and dos_build index this table by position, so the order of the rows matters.
  static const std::vector<Build> builds = {
      {PURGEX_OS2_BIN, "(32-bit OS/2)", false},
      {PURGEX_DOS_BIN, "(16-bit DOS)", true},
  };
  return builds;
}
const char* native_binary() {
#ifdef PURGEX_NATIVE_BIN
  return PURGEX_NATIVE_BIN;
#else
  return "purgex";
#endif
}

const Build& os2_build() { return all_builds()[0]; }
const Build& dos_build() { return all_builds()[1]; }

namespace {
std::string slurp_fd(int fd) {
  std::string out;
  char buffer[65536];
  // The child wrote through a duplicate of this descriptor, which shares its file offset, so
  // reading has to start with a rewind.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

int temp_fd() {
  char name[] = "/tmp/purgex-e2e-out-XXXXXX";
  int fd = mkstemp(name);
  // With its name gone at once, the file vanishes when the last descriptor closes, even if the
  // test dies early.
  unlink(name);
  return fd;
}
}  // namespace

RunResult run_program_in(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> env_texts = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  // The pointers lead into env_texts, so they are taken only after its last push_back: growth
  // could move the strings. argv below follows the same rule.
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_texts = {binary};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Files rather than pipes: the child can write any amount without blocking, so the parent may
  // wait for its exit before reading.
  int out_fd = temp_fd();
  int err_fd = temp_fd();
  RunResult result;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // Status 127 marks a child that never became the program, because either the directory change
    // or execve failed.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp_fd(out_fd);
  result.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void make_dir(const std::string& path) { mkdir(path.c_str(), 0755); }

std::string banner_prefix(const Build& build) {
  return crlf(std::string("\nPurgex - BBS Ads Detection and Removal System - Version 1.30 ") + build.name + "\n");
}

std::string after_banner(const Build& build, const std::string& out) {
  std::string prefix = banner_prefix(build);
  if (out.compare(0, prefix.size(), prefix) != 0) {
    ADD_FAILURE() << "no banner in: " << out;
    return out;
  }
  // The notice line may hold any text. Its CR LF and that of the empty line make the four
  // characters checked here and skipped in the result.
  size_t notice_end = out.find("\r\n", prefix.size());
  if (notice_end == std::string::npos || out.compare(notice_end, 4, "\r\n\r\n") != 0) {
    ADD_FAILURE() << "no notice line and empty line in: " << out;
    return out;
  }
  return out.substr(notice_end + 4);
}

// Codes from 99 up read "unsuccessfully": 98 gives "ran successfully", 99 gives "ran
// unsuccessfully".
std::string exit_report(int code, int seconds) {
  char line[160];
  std::snprintf(line, sizeof line, "\nPurgex 1.30 ran %ssuccessfully.  Elapsed time: %d sec.  Exit code: %d\n",
                code >= 99 ? "un" : "", seconds, code);
  return crlf(line);
}

std::string strip_elapsed(const std::string& out) {
  static const std::regex elapsed("Elapsed time: -?[0-9]+ sec\\.");
  return std::regex_replace(out, elapsed, "Elapsed time: 0 sec.");
}

// Returns once the helper has answered, so a test can rely on the file being open when held is
// true. If a pipe or the helper fails, held stays false.
Holder::Holder(const std::string& path, const char* sharing) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
  pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The helper must not keep its own copy of the write end, or its standard input would never
    // end and the destructor would wait forever.
    close(to_child[1]);
    close(from_child[0]);
    execl(PURGEX_HOLD_FILE_BIN, PURGEX_HOLD_FILE_BIN, path.c_str(), sharing, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  // With the parent's copy closed, a helper that dies without answering gives end of file here
  // instead of silence.
  close(from_child[1]);
  release_fd = to_child[1];
  char answer[16] = {};
  struct pollfd ready = {from_child[0], POLLIN, 0};
  // Polling first limits the wait to five seconds. The first letter is enough to tell "held" from
  // "failed".
  if (poll(&ready, 1, 5000) == 1) held = read(from_child[0], answer, sizeof answer - 1) > 0 && answer[0] == 'h';
  close(from_child[0]);
}

Holder::~Holder() {
  // Closing comes before waiting, since end of input is what makes the helper exit. After the wait
  // the file is no longer held.
  if (release_fd >= 0) close(release_fd);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

// execve does not search PATH, so the first element must be a path to the program; a relative one
// is resolved from cwd, after the chdir.
int spawn_quiet(const std::vector<std::string>& command, const std::string& cwd, int out_fd) {
  std::vector<std::string> texts = command;
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (out_fd < 0) out_fd = null_fd;
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  return pid;
}

int spawn_quiet(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> command = {binary};
  command.insert(command.end(), args.begin(), args.end());
  return spawn_quiet(command, cwd);
}

int wait_for(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


std::string run_python(const std::string& cwd, const std::string& script) {
  const std::string path = cwd + "/.test-script.py";
  put_file(path, script);
  const RunResult r = run_program_in("/usr/bin/python3", {path}, cwd);
  // Removed before returning, so that a test listing cwd does not find the script.
  unlink(path.c_str());
  if (r.status != 0) ADD_FAILURE() << "python failed (" << r.status << "): " << r.err;
  return r.out;
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string sh_quoted(const std::string& text) { return "'" + text + "'"; }

std::string command_output(const std::string& command) {
  std::string out;
  run_command(command, &out);
  return out;
}

// A last line without CR LF still counts, and repeated lines collapse. For "a\r\nb" the first line
// ends at 1, the next starts at 3 and ends at 4, the text's size; at then becomes 6 and the loop
// stops.
std::set<std::string> crlf_line_set(const std::string& text) {
  std::set<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.insert(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::vector<std::string> screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  size_t start = 0;
  // Only rows ended by a newline are kept: "ab  \n\ncd" gives "ab" and an empty row, without "cd".
  for (size_t end; (end = screen.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string row = screen.substr(start, end - start);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}
