#include "checker/checker.h"

#include <cstring>
#include <string>

#include "config/config.h"
#include "driver/report.h"
#include "platform/platform.h"

namespace {
// Replaces the first argument after the program that begins with the
// placeholder; the program token itself is never tested.
void replace_placeholder(char* file_spec) {
  for (int i = 1; i <= g_config.checker_argc; ++i) {
    if (std::strncmp(g_config.checker_argv[i], "@FILE@", 6) == 0) {
      g_config.checker_argv[i] = file_spec;
      return;
    }
  }
}
}  // namespace

int run_checker(const char* scan_dir) {
  // Sized by the prefix, so a long -P directory is passed whole, never cut.
  std::string file_spec = std::string(scan_dir != nullptr ? scan_dir : "") + "*.*";
  console_line("\n   Executing file-checking program...\n");
  replace_placeholder(file_spec.data());
  int code = run_program(g_config.checker_program, g_config.checker_argv);
  log_print("   File-checking program exit code:  %d\n", code);
  return code;
}
