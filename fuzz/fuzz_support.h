// What every fuzz target shares: a quiet console, a private scratch
// directory, and the reset of the program's global state between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sends fd 1 (the program's console) to /dev/null so that libFuzzer's own
// lines on stderr stay readable, and makes the scratch directory. Called once,
// by the LLVMFuzzerInitialize here; a target that needs more set-up defines
// its own, which calls this first.
void fuzz_init();

// The scratch directory of this process (host path, no trailing slash).
const std::string& fuzz_dir();

// Writes data to the file name inside the scratch directory, replacing it,
// and returns its host path.
std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size);

// Puts back what one input may have changed: every open stream closed, the
// fake clock and its recorded pauses reset, the heap budget given back.
void fuzz_reset();

// Prints the message on stderr and aborts: a finding.
[[noreturn]] void fuzz_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Aborts with the message when condition is false.
#define FUZZ_CHECK(condition, ...)          \
  do {                                      \
    if (!(condition)) fuzz_fail(__VA_ARGS__); \
  } while (0)
