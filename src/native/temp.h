// New files put in place whole: a temporary file beside the target, named
// .purgex-XXXXXX as the target builds name theirs and held with the same
// deny-read-write marks while it is written, then made durable and renamed.
#pragma once

#include <string>

struct TempFile {
  int fd = -1;       // open read-write, marked, until published or discarded
  std::string path;  // its host path
};

// Creates a fresh temporary file in the host directory dir. 0, or an errno.
int create_temp_in(const std::string& dir, TempFile* temp);

// Makes the written file durable and gives it the host path target, with
// the permission bits mode unless mode is -1. A target that exists is
// replaced when mode is not -1 (a rewrite), and is never replaced otherwise:
// EEXIST then, and the temporary file stays for another name. The directory
// is made durable after the rename. 0, or an errno (the temporary file
// removed, but for EEXIST).
int publish_temp(TempFile* temp, const std::string& target, int mode);

// Closes and removes a temporary file that is not published.
void discard_temp(TempFile* temp);
