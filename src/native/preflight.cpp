#include "native/preflight.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/detect.h"
#include "hostpath/resolve.h"
#include "native/files.h"
#include "native/output.h"
#include "native/store.h"

namespace {

// What is wrong with a directory the run writes in; "" when nothing is.
// The access check is the effective user's, as the writes will be.
std::string directory_problem(const std::string& dir) {
  struct stat st {};
  if (stat(host_dir_arg(dir), &st) != 0)
    return errno == ENOENT ? "the directory does not exist" : "cannot look at the directory: " + reason_of(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (faccessat(AT_FDCWD, host_dir_arg(dir), W_OK | X_OK, AT_EACCESS) != 0)
    return "the directory is not writable: " + reason_of(errno);
  return "";
}

// The directory as the line names it: with its slash, "./" for the current one.
std::string shown_directory(const std::string& dir) {
  if (dir.empty()) return "./";
  return dir.back() == '/' ? dir : dir + "/";
}

// Prints what is wrong with what key names at path. False when something is.
bool fine(const char* key, const std::string& path, const std::string& problem) {
  if (problem.empty()) return true;
  std::fprintf(stderr, "purgex: %s %s: %s\n", key, human_path(path).c_str(), problem.c_str());
  return false;
}

// True when some ad of the run has a stored copy: a kind whose disposition
// stores, and a run that removes ads (a scan with --list leaves them).
bool stores(const Options& options, const Settings& settings) {
  if (options.command == kScanCommand && options.list_given) return false;
  for (const MatchKind kind : {kDatabaseMatch, kFilenameMatch, kKeywordMatch})
    if (store_wanted(settings, kind)) return true;
  return false;
}

// The log is appended to: a log file that is there must take writes, one
// that is not yet its directory must take it.
std::string log_problem(const std::string& log_file) {
  struct stat st {};
  if (stat(log_file.c_str(), &st) != 0) return directory_problem(host_dir_of(log_file));
  if (S_ISDIR(st.st_mode)) return "a directory, not a file";
  if (faccessat(AT_FDCWD, log_file.c_str(), W_OK, AT_EACCESS) != 0)
    return "the file is not writable: " + reason_of(errno);
  return "";
}

}  // namespace

NativeExit check_run_directories(const Options& options, const Settings& settings) {
  if (stores(options, settings)) {
    const std::string dir = host_dir_of(settings.storage + "X");
    if (!fine("STORAGE_DIR", shown_directory(dir), directory_problem(dir))) return kExitUsage;
  }
  if (!settings.log_file.empty() && !fine("LOG_FILE", settings.log_file, log_problem(settings.log_file)))
    return kExitUsage;
  if (!options.quarantine.empty() &&
      !fine("--quarantine", shown_directory(options.quarantine), directory_problem(options.quarantine)))
    return kExitUsage;
  return kExitClean;
}
