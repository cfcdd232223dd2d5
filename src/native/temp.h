// New files put in place whole, with hostfs's locked temporary files: the
// temporary file beside the target is locked while this process holds it
// (so no sweep of another run removes it) and carries the target builds'
// deny-read-write marks; once written it is made durable and renamed.
#pragma once

#include <string>

struct TempFile {
  int fd = -1;       // open read-write, locked and marked, until published or discarded
  std::string path;  // its host path
};

// Creates a fresh temporary file in the host directory dir ("" for the
// current one). 0, or an errno.
int create_temp_in(const std::string& dir, TempFile* temp);

// Makes the written file durable, gives it the permission bits mode and
// puts it at the host path target in place of what was there; then makes
// the directory durable. 0, or an errno (the temporary file removed).
int replace_with_temp(TempFile* temp, const std::string& target, int mode);

// Makes the written file durable before it is published. 0, or an errno.
int sync_temp(TempFile* temp);

// Closes and removes a temporary file that is not published.
void discard_temp(TempFile* temp);

// Closes a published temporary file's descriptor (its lock with it) and
// makes the directory of target durable.
void finish_published(TempFile* temp, const std::string& target);
