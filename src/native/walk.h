// Walking the PATHs of a scan with openat and fstatat: each entry is looked
// at without following symbolic links, subdirectories are entered only when
// asked, never through a link and never onto another file system.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "native/own_files.h"

// One regular file found: its name in the open directory dir_fd, the path
// to show, and what the listing's fstatat gave.
struct FoundFile {
  int dir_fd;
  const char* name;
  const std::string* path;
  const struct stat* listed;
};

// What the walk tells its caller.
struct WalkHandler {
  void* context;
  void (*file)(void* context, const FoundFile& file);
  // An entry never opened by rule (a link, a fifo, a device, one of the
  // run's own files, ...).
  void (*skipped)(void* context, const std::string& path, const char* reason);
  // Something that could not be looked at: what was tried and errno.
  void (*failed)(void* context, const std::string& path, const char* what, int error);
};

// Walks one PATH: a directory (every entry in it; with recursive, its
// subdirectories too) or a file. A PATH that is a symbolic link to a
// directory is walked; inside it no link is followed. A regular file that
// is one of own, or a stored copy in own's storage directory, is skipped
// with the reason own gives.
void walk_path(const std::string& path, bool recursive, const OwnFiles& own, const WalkHandler& handler);

// The entry's kind as the reason it is skipped, for what is not a regular
// file or a directory.
const char* skip_reason(mode_t mode);
