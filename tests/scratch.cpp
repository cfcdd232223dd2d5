/*
 * Gives tests real files to work on, through POSIX calls and std::filesystem. A ScratchDir owns
 * its directory from construction to destruction, and the free functions take plain paths, so they
 * share no state. Failures come back as return values in some helpers and pass silently in others,
 * such as put_file.
 */
#include "scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char name[] = "/tmp/purgex-test-XXXXXX";
  path = mkdtemp(name);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored)) {
    // Deleting an entry needs write permission on its directory, so only directories are changed,
    // each before the iterator descends into it. Links are skipped because permissions would
    // follow them to their target.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path, ignored);
}

void put_file(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // open applies the umask and ignores mode for an existing file: 0666 under umask 022 would give
  // 0644.
  chmod(path.c_str(), mode);
}

std::string listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  std::string out;
  for (const std::string& name : names) out += name + "\n";
  return out;
}

std::string get_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

bool edit_in_place(const std::string& path, const std::string& bytes) {
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) return false;
  // The kernel stamps file times from the coarse clock.
  for (;;) {
    // A write within the same clock tick would leave the change time equal and the edit
    // undetectable.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > before.st_ctim.tv_sec ||
        (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
      break;
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Nothing is truncated: 3 bytes over a 10-byte file keep its last 7. A short write counts as
  // failure.
  const bool done = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                    futimens(fd, times) == 0;
  close(fd);
  return done;
}

int run_command(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  // Set whatever the exit status, but left untouched when popen fails.
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Fd::~Fd() {
  if (fd >= 0) close(fd);
}
