// Test helper: holds a file open with a sharing mode until its standard
// input ends, so that the end-to-end tests meet a real second process.
// Usage: hold_file PATH none|write|all. Prints "held" once the file is
// open, "failed" (exit 1) when it cannot be opened.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Sharing sharing = kDenyReadWrite;
  if (std::strcmp(argv[2], "none") == 0) sharing = kDenyNone;
  if (std::strcmp(argv[2], "write") == 0) sharing = kDenyWrite;
  const int handle = open_handle(argv[1], kReadOnly, sharing);
  console_line(handle < 0 ? "failed" : "held");
  console_flush();
  if (handle < 0) return 1;
  while (std::getchar() != EOF) {
  }
  close_handle(handle);
  return 0;
}
