/*
 * Points descriptor 1 at an unlinked temporary file and back again. The two globals hold one
 * capture at a time, so start_capture and end_capture must alternate.
 */
#include "capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {
int saved_stdout = -1;
int capture_fd = -1;
}  // namespace

void start_capture() {
  console_flush();
  char name[] = "/tmp/purgex-capture-XXXXXX";
  capture_fd = mkstemp(name);
  unlink(name);
  saved_stdout = dup(1);
  dup2(capture_fd, 1);
}

std::string end_capture() {
  // Flushed before descriptor 1 is restored, so that pending text lands in the capture.
  console_flush();
  dup2(saved_stdout, 1);
  close(saved_stdout);
  std::string out;
  lseek(capture_fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(capture_fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(capture_fd);
  return out;
}
