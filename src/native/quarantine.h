// The quarantine of purgex clean: an upload that is not accepted moves into
// a directory of the operator's, a note of why beside it (NAME.why), so
// that nothing is deleted that the operator has not seen, and a BBS that
// only looks whether the upload is still there sees it gone. The move never
// loses the file: on one file system it is a rename; across two the file
// is copied into a locked temporary file there, flushed, compared with the
// original and given its name, and only then the original is removed,
// while it is still the file examined.
#pragma once

#include <string>

#include "native/replace.h"

// The most numbers a name takes in the quarantine (NAME.1, NAME.2 ...)
// after the name itself, before a move gives up: far more clashes of one
// name than an operator lets pile up.
constexpr int kMostQuarantineNumbers = 99999;

// The host path of name in the quarantine directory dir under number: name
// itself for 0, else name followed by a dot and the number.
std::string quarantine_path(const std::string& dir, const std::string& name, int number);

// The path the held file would take in dir now: the first of its names
// that nothing has; "" when every one is taken. For a dry run: by the real
// move, another file may have taken it.
std::string quarantine_path_free(const std::string& dir, const HeldFile& held);

// Where a file moved into the quarantine went.
struct Quarantined {
  std::string path;    // its host path in the quarantine
  int note_error = 0;  // the errno of its note (path + ".why") that could not be put beside it; 0: it is there
};

// Moves the held file into the quarantine dir under the first of its names
// that nothing has, only while its own name still holds the file examined,
// and puts note beside it as NAME.why (in place of a note whose file is
// gone). 0 with *moved set, or an errno with the held file where it was and
// nothing of it left in dir (ESTALE: its name holds another file by now, or
// the file changed; EEXIST: every name is taken).
[[nodiscard]] int quarantine_held(const HeldFile& held, const std::string& dir, const std::string& note,
                                  Quarantined* moved);
