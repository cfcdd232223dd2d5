// Starting programs, the environment, and the end of the process.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host.h"

extern char** environ;

namespace {

bool is_regular(const std::string& host) {
  struct stat st {};
  return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const char* program) {
  if (std::strchr(program, '/') != nullptr || std::strchr(program, '\\') != nullptr) return true;
  return program[0] != '\0' && program[1] == ':';
}

bool is_executable(const std::string& host) { return is_regular(host) && access(host.c_str(), X_OK) == 0; }

// The first file along PATH that passes the test.
bool search_path(const char* program, bool (*usable)(const std::string&), std::string* host) {
  const char* path = getenv("PATH");
  std::string list = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (resolve_path(candidate.c_str(), host) && usable(*host)) return true;
    start = end + 1;
  }
  return false;
}

// The host file the program token names: along PATH when it names no
// directory (an executable first, as the shell would take it; else the first
// regular file, which runs through the interpreter), otherwise the path
// itself. False when there is none.
bool locate_program(const char* program, std::string* host) {
  if (program == nullptr || program[0] == '\0') return false;
  if (names_directory(program)) return resolve_path(program, host) && is_regular(*host);
  return search_path(program, is_executable, host) || search_path(program, is_regular, host);
}

// The command interpreter for files the kernel will not execute.
std::string interpreter() {
  const char* comspec = get_env("COMSPEC");
  std::string host;
  if (comspec != nullptr && comspec[0] != '\0' && resolve_path(comspec, &host)) return host;
  return "/bin/sh";
}

// In the child: runs the file, through the interpreter when it is not an
// executable, and reports a failed start through the pipe.
[[noreturn]] void exec_child(const std::string& file, const std::string& shell,
                             char* const argv[], int report_fd) {
  execv(file.c_str(), argv);
  if (errno == ENOEXEC || errno == EACCES) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>(shell.c_str()));
    args.push_back(const_cast<char*>(file.c_str()));
    for (int i = 1; argv[i] != nullptr; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(shell.c_str(), args.data());
  }
  int failure = errno;
  ssize_t ignored = write(report_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

int wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int run_program(const char* program, char* const argv[]) {
  console_flush();
  std::string file;
  if (!locate_program(program, &file)) return -1;
  // Worked out before the fork, so the child only calls exec.
  std::string shell = interpreter();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    close(report[0]);
    exec_child(file, shell, argv, report[1]);
  }
  close(report[1]);
  int failure = 0;
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  int status = wait_for(child);
  return n > 0 ? -1 : status;
}

const char* get_env(const char* name) {
  const char* exact = getenv(name);
  if (exact != nullptr) return exact;
  size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(fold_name(std::string(*entry, std::strcspn(*entry, "="))).c_str(),
                     fold_name(name).c_str(), length + 1) == 0) {
      return *entry + length + 1;
    }
  }
  return nullptr;
}

void end_process(int code) {
  console_flush();
  _exit(code & 0xFF);
}
