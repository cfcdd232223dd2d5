/*
 * Keeps one process-wide scratch path, which fuzz_init sets and the file writer and the exit
 * handler read, so fuzz_init has to run before the first input. Each failed system call that would
 * leave a target without its directory or input file ends in fuzz_fail, which aborts.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/clock_fake.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {
std::string scratch;
}

void fuzz_init() {
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    close(null_fd);
  }
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/purgex-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fuzz_fail("cannot make the scratch directory %s", pattern.c_str());
  scratch = pattern;
  // Registered only once the directory exists. abort runs no exit handlers, so a finding leaves
  // the directory behind.
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
}

const std::string& fuzz_dir() { return scratch; }

std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size) {
  std::string path = scratch + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fuzz_fail("cannot write %s", path.c_str());
  size_t done = 0;
  // write may take fewer bytes than asked, so the rest is sent again from done.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fuzz_fail("cannot write %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

void fuzz_reset() {
  close_all_streams();
  console_flush();
  fake_clock_reset();
  reset_memory_budget();
}

void fuzz_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "FUZZ FINDING: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  abort();
}

// Every target's set-up unless it defines its own.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}
