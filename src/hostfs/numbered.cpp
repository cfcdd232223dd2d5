/*
 * Numbers are tried in rising order: path_of forms a host path, one system call claims it, and
 * only EEXIST moves the loop on. The claim is itself the test for a free name, so two processes
 * cannot both win one. create_numbered claims by exclusive open, publish_numbered through
 * rename_no_replace.
 */
#include "hostfs/numbered.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>

#include "hostio/calls.h"

std::string numbered_path(const std::string& dir, const std::string& stem, int number) {
  char digits[16];
  // The width is a minimum: 7 gives "007" and 1234 stays "1234".
  std::snprintf(digits, sizeof digits, "%03d", number);
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + stem + digits;
}

int rename_no_replace(const std::string& temp_path, const std::string& target) {
  if (hostio::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EEXIST must get out here with errno intact, since publish_numbered goes on to the next number
  // only on that value.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a second link never replaces either.
  if (hostio::linkat(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), 0) != 0) return -1;
  // The target already names the file, so a failed unlink still counts as success and merely
  // leaves the temporary name as a second link.
  hostio::unlinkat(AT_FDCWD, temp_path.c_str(), 0);
  return 0;
}

int create_numbered(int first, int last, NumberedPath path_of, void* context, mode_t mode, int* number) {
  // Where long is wider than int, the counter can pass a last of INT_MAX and end the loop. With
  // first above last nothing is tried and *number stays unset.
  for (long n = first; n <= last; ++n) {
    std::string path;
    *number = static_cast<int>(n);
    if (!path_of(static_cast<int>(n), context, &path)) {
      errno = EINVAL;
      return -1;
    }
    const int fd = hostio::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int publish_numbered(const std::string& temp_path, int first, int last, NumberedPath path_of,
                     void* context, int* number) {
  for (long n = first; n <= last; ++n) {
    std::string path;
    *number = static_cast<int>(n);
    if (!path_of(static_cast<int>(n), context, &path)) {
      errno = EINVAL;
      return -1;
    }
    if (rename_no_replace(temp_path, path) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}
