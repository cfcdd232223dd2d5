// Target paths on this host, over POSIX: `\` and `/` both separate
// components, names resolve without regard to case (a-z), and `X:` maps to
// the host directory named by the environment variable PURGEX_DRIVE_X. Both
// kinds of program resolve the paths of a configuration file with it.
#pragma once

#include <sys/stat.h>

#include <string>

// Maps a target path to a host path, one component at a time: an exact match
// wins, else the single entry that matches ignoring case (a-z); several such
// matches and no exact one mean the name does not exist. A component that
// does not exist is kept as written (so a final one can be created).
// Returns false when a drive letter is not mapped or the path is empty.
bool resolve_path(const char* path, std::string* host_path);

// As resolve_path; when the walk looked at the final entry itself (its
// lstat, which an exact name that exists costs), *looked is set and *entry
// holds that lstat, so that the caller need not take it again.
bool resolve_path_looked(const char* path, std::string* host_path, struct stat* entry, bool* looked);

// The name with a-z upper-cased and every other byte unchanged.
std::string fold_name(const std::string& name);

// The directory part of a host path ("" for the current directory, "/" for
// the root) and its last component.
std::string host_dir_of(const std::string& host_path);
std::string host_name_of(const std::string& host_path);
// dir joined with name as resolve_path builds host paths.
std::string host_join(const std::string& dir, const std::string& name);
// The directory as a system call wants it ("." for the current one).
const char* host_dir_arg(const std::string& dir);

// Keeps the cached directory listings in step with this process's own
// creations and removals. Before the change: whether the listing of the
// file's directory is up to date. After it: the listing takes the change
// when it was, and is dropped otherwise.
bool listing_is_fresh(const std::string& host_path);
void note_entry_added(const std::string& host_path, bool was_fresh);
void note_entry_removed(const std::string& host_path, bool was_fresh);
// Removes a host file and tells the listing; 0 or -1.
int remove_host_file(const std::string& host_path);
