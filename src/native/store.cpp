#include "native/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/build_profile.h"
#include "hostfs/temp_file.h"
#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "native/files.h"
#include "hostfs/numbered.h"
#include "native/temp.h"

namespace {

// The number after the first dot, as atoi reads it.
long number_after_dot(const char* name) {
  // BBS_AD.007 gives 7; a name with no dot, or no digits after it, gives 0.
  const char* dot = std::strchr(name, '.');
  return dot == nullptr ? 0 : std::atol(dot + 1);
}

// The digits of a stored copy's number: three at least.
std::string number_digits(long number) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03ld", number);
  return digits;
}

// The host path of stored copy number (context: the storage prefix).
bool stored_path(int number, void* context, std::string* host_path) {
  *host_path = *static_cast<std::string*>(context) + number_digits(number);
  return true;
}

// Removes the temporary copies that killed runs left in the storage
// directory dir, before this run's first copy there: once per run (the
// process) and directory, as the target builds sweep it. A copy that a
// running program still writes holds its lock and stays.
void sweep_before_first_copy(const std::string& dir) {
  static std::mutex lock;
  // Never destroyed: a worker may store while the process ends.
  static std::set<std::string>& swept = *new std::set<std::string>;
  std::lock_guard<std::mutex> hold(lock);
  if (swept.insert(dir).second) sweep_stale_temps(dir);
}

[[nodiscard]] int keep_time(int from, int to) {
  struct stat st {};
  if (fstat(from, &st) != 0) return errno;
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = st.st_mtim;
  return futimens(to, times) == 0 ? 0 : errno;
}

}  // namespace

long highest_storage_number(const std::string& storage_prefix) {
  // The X gives the path a last part even if the prefix ends in a slash, and is cut off again:
  // BBS_AD. becomes BBS_AD.X, then the stem.
  const std::string last = fold_name(host_name_of(storage_prefix + "X"));
  const std::string folded_stem = last.substr(0, last.size() - 1);
  DIR* dir = opendir(host_dir_arg(host_dir_of(storage_prefix + "X")));
  if (dir == nullptr) return 0;
  long highest = 0;
  while (struct dirent* e = readdir(dir)) {
    if (fold_name(e->d_name).rfind(folded_stem, 0) != 0) continue;
    struct stat st {};
    // A symbolic link is judged as itself, not as its target, so it does not count.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const long number = number_after_dot(e->d_name);
    if (number > highest) highest = number;
  }
  closedir(dir);
  return highest;
}

namespace {

// Makes the written temporary file durable and gives it the first free
// number. 0 with *number set, or an errno (the file is not published).
[[nodiscard]] int publish_stored(TempFile* temp, int error, const std::string& storage_prefix, long first,
                                 long* number) {
  if (first > kMaxStorageNumber) error = ENOSPC;
  int used = 0;
  if (error == 0)
    error = publish_numbered(temp, static_cast<int>(first), static_cast<int>(kMaxStorageNumber), stored_path,
                             const_cast<std::string*>(&storage_prefix), &used);
  if (error != 0) return error;
  *number = used;
  return 0;
}

}  // namespace

int store_copy(const std::string& storage_prefix, int source_fd, long first, long* number) {
  const std::string dir = host_dir_of(storage_prefix + "X");
  sweep_before_first_copy(dir);
  TempFile temp;
  int error = create_temp_in(dir, &temp);
  if (error != 0) return error;
  error = copy_whole(source_fd, temp.fd);
  if (error == 0) error = keep_time(source_fd, temp.fd);
  return publish_stored(&temp, error, storage_prefix, first, number);
}

int store_bytes(const std::string& storage_prefix, const std::string& data, time_t mtime, long first,
                long* number) {
  const std::string dir = host_dir_of(storage_prefix + "X");
  sweep_before_first_copy(dir);
  TempFile temp;
  int error = create_temp_in(dir, &temp);
  if (error != 0) return error;
  error = write_all(temp.fd, data.data(), data.size());
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtime;
  if (error == 0 && futimens(temp.fd, times) != 0) error = errno;
  return publish_stored(&temp, error, storage_prefix, first, number);
}

bool store_wanted(const Settings& settings, MatchKind kind) {
  const Config& c = settings.config;
  if (settings.storage.empty()) return false;
  switch (kind) {
    case kDatabaseMatch: return c.store_db_match != 0;
    case kFilenameMatch: return c.store_name_match != 0;
    case kKeywordMatch: return c.store_keyword_match != 0;
    case kNoMatch: break;
  }
  return false;
}
