#include "native/checker.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "native/files.h"

extern char** environ;

namespace {

std::string with_path(std::string argument, const std::string& path) {
  static const std::string kPlaceholder = "@FILE@";
  for (size_t at = argument.find(kPlaceholder); at != std::string::npos;
       at = argument.find(kPlaceholder, at + path.size()))
    argument.replace(at, kPlaceholder.size(), path);
  return argument;
}

// The checker's stdout goes to our stderr.
[[nodiscard]] int spawn_checker(const std::vector<std::string>& command, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  const int error = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace

bool checker_configured(const Config& config) { return config.checker_program != nullptr; }

std::vector<std::string> checker_command(const Config& config, const std::string& path) {
  std::vector<std::string> command = {config.checker_program};
  for (int i = 1; i <= config.checker_argc; ++i) command.push_back(with_path(config.checker_argv[i], path));
  return command;
}

CheckerResult run_checker_on(const Config& config, const std::string& path, std::string* detail) {
  pid_t pid = 0;
  const int error = spawn_checker(checker_command(config, path), &pid);
  if (error != 0) {
    *detail = "cannot start " + std::string(config.checker_program) + ": " + reason_of(error);
    return kCheckerFailed;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *detail = "cannot wait for the checker: " + reason_of(errno);
      return kCheckerFailed;
    }
  }
  if (WIFSIGNALED(status)) {
    *detail = std::string("the checker was ended by signal ") + std::to_string(WTERMSIG(status));
    return kCheckerFailed;
  }
  const int code = WEXITSTATUS(status);
  *detail = "exit code " + std::to_string(code);
  return code == 0 ? kCheckerPassed : kCheckerRejected;
}
