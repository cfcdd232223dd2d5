// purgex: the Linux-native front end on the shared core.
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "native/clean.h"
#include "native/cli.h"
#include "native/db.h"
#include "native/scan.h"
#include "native/settings.h"

int main(int argc, char** argv) {
  // The time zone is read once here, before the worker threads' localtime_r
  // and mktime need it, so that no thread reads it while another does.
  tzset();
  Options options;
  std::string error;
  if (parse_command_line(argc, argv, &options, &error) != 0) {
    std::fprintf(stderr, "purgex: %s\nTry 'purgex --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (options.help || options.version) {
    const std::string text = options.help ? help_text(options.command) : version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitClean;
  }
  // On the heap: the configuration's fixed tables are large for a stack.
  const auto settings = std::make_unique<Settings>();
  const std::string file = settings_file(options.config, options.config_given);
  int code = reads_configuration(options) ? load_settings(file, settings.get()) : 0;
  if (code == 0) {
    if (options.command == kScanCommand) code = run_scan(options, *settings);
    else if (options.command == kCleanCommand) code = run_clean(options, *settings);
    else code = run_db(options, *settings);
  }
  if (std::fflush(stdout) != 0 && code == kExitClean) code = kExitTrouble;
  return code;
}
