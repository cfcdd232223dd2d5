// Numbered names that two processes never share: STEM001, STEM002, ...
// created or published exclusively, going on to the next number when one is
// taken. Host paths in, status out; plain POSIX, shared by every front end.
#pragma once

#include <sys/types.h>

#include <string>

// The host path of one numbered name, for number; false when the name
// cannot be formed or must not be passed over (then no later number is
// tried either).
using NumberedPath = bool (*)(int number, void* context, std::string* host_path);

// dir joined with stem and number written with at least three digits
// ("BBS_AD." and 7: "BBS_AD.007"); dir "" is the current directory.
std::string numbered_path(const std::string& dir, const std::string& stem, int number);

// Creates the first free name among numbers first..last (path_of gives each
// one's host path) exclusively, read-write and close-on-exec, permission bits
// mode less the umask. *number gets the number used, or on failure the last
// one tried. Returns the descriptor, or -1 with errno set: EEXIST when every
// number was taken, EINVAL when path_of refused one.
int create_numbered(int first, int last, NumberedPath path_of, void* context, mode_t mode, int* number);

// Gives the complete file temp_path the first free name among numbers
// first..last, never over an existing file (rename without replacing, or a
// second link on a file system without that). *number gets the number used,
// or on failure the last one tried. 0, or -1 with errno set (EEXIST when
// every number was taken, EINVAL when path_of refused one); temp_path stays
// where it was on failure.
int publish_numbered(const std::string& temp_path, int first, int last, NumberedPath path_of,
                     void* context, int* number);

// Gives temp_path the name target unless something has it. 0, or -1 with
// errno set; temp_path stays on failure.
int rename_no_replace(const std::string& temp_path, const std::string& target);
