#include "target/checker.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "report/report.h"

namespace {
// The configured tokens with the first argument after the program that
// begins with the placeholder replaced by file_spec (the program token itself
// is never tested), and the closing null entry.
std::vector<char*> checker_arguments(char* file_spec) {
  std::vector<char*> argv(g_config.checker_argv, g_config.checker_argv + g_config.checker_argc + 1);
  for (size_t i = 1; i < argv.size(); ++i) {
    if (std::strncmp(argv[i], "@FILE@", 6) == 0) {
      argv[i] = file_spec;
      break;
    }
  }
  argv.push_back(nullptr);
  return argv;
}
}  // namespace

int run_checker(const char* scan_dir) {
  // Sized by the prefix, so a long -P directory is passed whole, never cut.
  std::string file_spec = std::string(scan_dir != nullptr ? scan_dir : "") + "*.*";
  console_line("\n   Executing file-checking program...\n");
  const std::vector<char*> argv = checker_arguments(file_spec.data());
  int code = run_program(g_config.checker_program, argv.data());
  log_print("   File-checking program exit code:  %d\n", code);
  return code;
}
