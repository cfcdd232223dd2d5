// A scratch directory, whole-file reads and writes with plain POSIX calls and
// a shell command's output: the one set every test that works on real files
// uses.
#pragma once

#include <sys/types.h>

#include <string>

// A fresh directory under /tmp, removed with its content at the end (files
// and folders made read-only by a test included).
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The directory as a prefix that a file name can follow.
  std::string prefix() const { return path + "/"; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Writes bytes to path (created or emptied) and gives it mode.
void put_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);

// The whole content of path; "<missing>" when it cannot be opened.
std::string get_file(const std::string& path);

// The names in the directory dir, sorted, one a line.
std::string listing(const std::string& dir);

// Writes bytes over the start of the file at path in place once the clock
// of file times has passed its change time, then puts its access and
// modification times back: only its change time tells. False on a failure.
bool edit_in_place(const std::string& path, const std::string& bytes);

// Runs command through /bin/sh: its exit status (-1 when it could not start or
// did not exit), and what it wrote on stdout in *output when given. A caller
// that wants stderr too adds "2>&1" to the command.
int run_command(const std::string& command, std::string* output = nullptr);

// An open file descriptor, closed at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};
