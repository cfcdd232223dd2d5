/*
 * Loads a configuration file into g_config by handing parse_config an open stream wrapped in
 * callbacks, so that the parser itself needs no knowledge of platform streams.
 */
#include "target/config_file.h"

#include "core/exit_codes.h"
#include "platform/platform.h"

namespace {

bool read_stream_line(void* context, char* buffer, int size) {
  return read_line(static_cast<Stream*>(context), buffer, size);
}

bool rewind_stream(void* context) { return seek_stream(static_cast<Stream*>(context), 0) == 0; }

void warn_unknown_keys(const ConfigReport& report) {
  for (const ConfigIssue& issue : report.unknown_keys) {
    console_print("   WARNING: Unknown configuration parameter '%s'\n\n", issue.text.c_str());
    sleep_seconds(3);
  }
}

}  // namespace

int read_config(const char* path) {
  Stream* stream = open_stream(path, "rt", kDenyWrite);
  // Returning before parse_config runs leaves g_config as it was.
  if (stream == nullptr) return kConfigNotFound;
  const ConfigSource source = {stream, read_stream_line, rewind_stream, take_memory};
  ConfigReport report;
  const int status = parse_config(source, &g_config, &report);
  close_stream(stream);
  // Warnings are printed whatever the status, and after the close, so the file is not held open
  // during the three-second pauses.
  warn_unknown_keys(report);
  return status;
}
