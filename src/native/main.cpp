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

namespace {

// Runs the command: its exit status, a NativeExit (clean's a CleanExit).
int run_command(const Options& options, const Settings& settings) {
  switch (options.command) {
    case kScanCommand: return run_scan(options, settings);
    case kCleanCommand: return run_clean(options, settings);
    case kDbCommand: return run_db(options, settings);
    case kNoCommand: break;  // parse_command_line refuses a call without a command
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // The time zone is loaded once here, before the worker threads' localtime_r
  // and mktime need it (glibc's mktime still looks at TZ on each call, under
  // a lock of its own).
  tzset();
  Options options;
  const Done parsed = parse_command_line(argc, argv, &options);
  if (!parsed.done) {
    std::fprintf(stderr, "purgex: %s\nTry 'purgex --help'.\n", parsed.reason.c_str());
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
  const NativeExit loaded = reads_configuration(options) ? load_settings(file, settings.get()) : kExitClean;
  int code = loaded == kExitClean ? run_command(options, *settings) : loaded;
  // What was not printed was not said: for clean, whose 2 means "refused", it
  // could not finish.
  if (std::fflush(stdout) != 0 && code == kExitClean)
    code = options.command == kCleanCommand ? static_cast<int>(kCleanUnfinished) : static_cast<int>(kExitTrouble);
  return code;
}
