#include "native/checker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "native/files.h"

extern char** environ;

namespace {

// The most bytes of the checker's first line of stderr that its answer
// quotes: a scanner's error line, not a page of its output.
constexpr size_t kFirstLineBytes = 200;

// How long the relay waits on a silent pipe before it asks whether the
// checker has ended: a process it left running may hold the pipe open.
constexpr int kPollMillis = 100;

std::string with_path(std::string argument, const std::string& path) {
  static const std::string kPlaceholder = "@FILE@";
  // The search resumes after the inserted path, so a path that itself holds @FILE@ is not expanded
  // again.
  for (size_t at = argument.find(kPlaceholder); at != std::string::npos;
       at = argument.find(kPlaceholder, at + path.size()))
    argument.replace(at, kPlaceholder.size(), path);
  return argument;
}

// The checker's stdout goes to our stderr, its stderr into err_fd.
[[nodiscard]] int spawn_checker(const std::vector<std::string>& command, int err_fd, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  const int error = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// The checker's stderr on its way to ours, and the first line of it that
// holds more than blanks.
struct Relay {
  int fd;                  // the pipe's read end
  std::string first_line;  // at most kFirstLineBytes, without its line end
  bool line_ended = false; // first_line is complete
};

void keep_first_line(Relay* r, const char* data, size_t size) {
  for (size_t i = 0; i < size && !r->line_ended; ++i) {
    if (data[i] != '\n') {
      if (r->first_line.size() < kFirstLineBytes) r->first_line += data[i];
    } else if (r->first_line.find_first_not_of(" \t\r") == std::string::npos) {
      r->first_line.clear();
    } else {
      r->line_ended = true;
    }
  }
}

// Reads once from the pipe and passes what came on to our stderr. False at
// the pipe's end or on an error.
bool relay_once(Relay* r) {
  char buffer[4096];
  ssize_t got = 0;
  do got = read(r->fd, buffer, sizeof buffer);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  std::fwrite(buffer, 1, static_cast<size_t>(got), stderr);
  keep_first_line(r, buffer, static_cast<size_t>(got));
  return true;
}

// Relays the checker's stderr until the pipe ends, or until the checker
// has ended and the pipe has nothing more at once, then reaps it into
// *status. 0, or the errno of waitpid.
int relay_and_wait(Relay* r, pid_t pid, int* status) {
  bool ended = false;
  for (;;) {
    pollfd wanted = {r->fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, ended ? 0 : kPollMillis);
    if (ready > 0 && relay_once(r)) continue;
    if (ready > 0 || ended || (ready < 0 && errno != EINTR)) break;
    const pid_t reaped = waitpid(pid, status, WNOHANG);
    if (reaped < 0 && errno != EINTR) return errno;
    ended = reaped == pid;
  }
  if (ended) return 0;
  while (waitpid(pid, status, 0) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

// The words after the exit code or the signal: the first line of stderr.
std::string with_line(std::string what, const Relay& r) {
  const size_t end = r.first_line.find_last_not_of(" \t\r");
  if (end == std::string::npos) return what;
  return what + ": " + r.first_line.substr(0, end + 1);
}

}  // namespace

bool checker_configured(const Config& config) { return config.checker_program != nullptr; }

std::vector<std::string> checker_command(const Config& config, const std::string& path) {
  std::vector<std::string> command = {config.checker_program};
  // Configured arguments run from 1 to checker_argc inclusive.
  for (int i = 1; i <= config.checker_argc; ++i) command.push_back(with_path(config.checker_argv[i], path));
  return command;
}

CheckerResult run_checker_on(const Config& config, const std::string& path, std::string* detail) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *detail = "cannot start: " + reason_of(errno);
    return kCheckerFailed;
  }
  pid_t pid = 0;
  const int error = spawn_checker(checker_command(config, path), pipe_fds[1], &pid);
  close(pipe_fds[1]);
  Relay relay = {pipe_fds[0], "", false};
  int status = 0;
  const int wait_error = error != 0 ? 0 : relay_and_wait(&relay, pid, &status);
  close(pipe_fds[0]);
  if (error != 0) *detail = "cannot start: " + reason_of(error);
  if (wait_error != 0) *detail = "cannot wait for it: " + reason_of(wait_error);
  if (error != 0 || wait_error != 0) return kCheckerFailed;
  if (WIFSIGNALED(status)) {
    *detail = with_line("killed by signal " + std::to_string(WTERMSIG(status)), relay);
    return kCheckerFailed;
  }
  const int code = WEXITSTATUS(status);
  if (code == 0 || code == 1) {
    *detail = "exit " + std::to_string(code);
    return code == 0 ? kCheckerPassed : kCheckerRejected;
  }
  *detail = with_line("exit " + std::to_string(code), relay);
  return kCheckerFailed;
}
