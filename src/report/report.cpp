#include "report/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "core/session_log.h"

Stream* g_log = nullptr;

namespace {
constexpr int kLogTries = 10;
// A log line formatted at once; a longer one is formatted again at its length.
constexpr size_t kLogLineChars = 1024;

bool log_configured() { return g_config.log_file[0] != '\0' && g_log != nullptr; }

// The session header line (core/session_log.h); the text stream ends it
// with CR LF.
void write_session_header(const char* session_date, const char* session_time) {
  const std::string line = log_header_line(session_date, session_time) + "\n";
  write_bytes(g_log, line.data(), line.size());
}
}  // namespace

bool open_log(const char* session_date, const char* session_time) {
  for (int attempt = 0; attempt < kLogTries && g_log == nullptr; ++attempt) {
    g_log = open_stream(g_config.log_file, "at", kDenyWrite);
    if (g_log == nullptr) sleep_seconds(1);
  }
  if (g_log == nullptr) return false;
  write_session_header(session_date, session_time);
  return true;
}

void report_line(const char* text) {
  console_print("%s\n", text);
  if (log_configured()) print_to(g_log, "%s\n", text);
  if (std::strncmp(text, "ERROR:", 6) == 0) sleep_seconds(3);
}

void name_for_line(const char* name, char* shown) {
  for (; *name != '\0'; ++name, ++shown) {
    const auto byte = static_cast<unsigned char>(*name);
    *shown = byte < 0x20 || byte == 0x7F ? '?' : *name;
  }
  *shown = '\0';
}

void log_print(const char* format, ...) {
  if (!log_configured()) return;
  char line[kLogLineChars];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    write_bytes(g_log, line, static_cast<size_t>(length));
    return;
  }
  // A long line (a long path in it): format it again at its full length.
  std::string whole(static_cast<size_t>(length) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(whole.data(), whole.size(), format, args);
  va_end(args);
  write_bytes(g_log, whole.data(), static_cast<size_t>(length));
}
