#include "native/settings.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/exit_codes.h"
#include "hostpath/resolve.h"
#include "native/cli.h"
#include "native/files.h"
#include "native/memory.h"
#include "native/output.h"
#include "native/own_files.h"

namespace {

bool read_line(void* context, char* buffer, int size) {
  return read_text_line(static_cast<TextLines*>(context), buffer, size);
}

bool rewind_lines(void* context) {
  static_cast<TextLines*>(context)->position = 0;
  return true;
}

// The error parse_config returned, in words; the limits are the reader's own.
std::string what_is_wrong(int code) {
  switch (code) {
    case kTooManyKeywords: return "more than " + std::to_string(kKeywordSlots) + " keywords in a KEYWORDS set";
    case kTooFewKeywords: return "fewer than " + std::to_string(kMinKeywords) + " keywords in a KEYWORDS set";
    case kTooManyKeywordSets: return "more than " + std::to_string(kMaxKeywordSets) + " KEYWORDS sets";
    case kKeywordLineTooLong: return "a KEYWORDS value longer than " + std::to_string(kKeywordChars) + " characters";
    // The argument vector's last slot ends it: one token fewer than the slots.
    case kCheckerLineTooLong: return "CHK_CMD_LINE has more than " + std::to_string(kCheckerArgSlots - 1) + " parts";
    case kOutOfMemory: return "not enough memory for the keyword sets";
    default: return "cannot be read";
  }
}

// A configured path on this host; empty when the key is not set. False
// after a message naming the key for a drive letter that is not mapped.
bool resolve_key(const std::string& file, const char* key, const char* value, std::string* host) {
  host->clear();
  if (value[0] == '\0') return true;
  if (resolve_path(value, host)) return true;
  std::fprintf(stderr, "purgex: %s: %s '%s': the drive is not mapped (set PURGEX_DRIVE_%c)\n", file.c_str(),
               key, value, value[0] >= 'a' && value[0] <= 'z' ? value[0] - 'a' + 'A' : value[0]);
  return false;
}

NativeExit resolve_paths(Settings* s) {
  const Config& c = s->config;
  if (!resolve_key(s->file, "ADS_DB", c.ads_db, &s->ads_db)) return kExitUsage;
  if (!resolve_key(s->file, "NAME_LIST", c.name_list, &s->name_list)) return kExitUsage;
  if (!resolve_key(s->file, "LOG_FILE", c.log_file, &s->log_file)) return kExitUsage;
  s->storage.clear();
  if (c.storage_dir[0] == '\0') return kExitClean;
  // The prefix is resolved with a name after it, as the stored copies are.
  std::string probe;
  if (!resolve_key(s->file, "STORAGE_DIR", (std::string(c.storage_dir) + "BBS_AD.000").c_str(), &probe))
    return kExitUsage;
  s->storage = probe.substr(0, probe.size() - 3);
  return kExitClean;
}

// A configured file that exists is a regular one, and the log not even a
// link to one: a fifo or a device would hold the run's reads forever or
// take its writes, and a link would send the log's lines elsewhere. False
// after a message naming the key and the path. A file that cannot be
// looked at is left to the open that needs it.
bool regular_or_missing(const Settings& s, const char* key, const std::string& host_path, bool follow) {
  struct stat st {};
  if (host_path.empty() || (follow ? stat(host_path.c_str(), &st) : lstat(host_path.c_str(), &st)) != 0) return true;
  if (S_ISREG(st.st_mode)) return true;
  const std::string why = S_ISLNK(st.st_mode) ? "a symbolic link, never followed" : not_regular_words(st.st_mode);
  std::fprintf(stderr, "purgex: %s: %s '%s': %s\n", s.file.c_str(), key, human_path(host_path).c_str(), why.c_str());
  return false;
}

NativeExit check_file_kinds(const Settings& s) {
  const bool regular = regular_or_missing(s, "ADS_DB", s.ads_db, true) &&
                       regular_or_missing(s, "NAME_LIST", s.name_list, true) &&
                       regular_or_missing(s, "LOG_FILE", s.log_file, false);
  return regular ? kExitClean : kExitUsage;
}

}  // namespace

std::string settings_file(const std::string& option, bool given) {
  if (given) return option;
  const char* env = std::getenv("PURGEX_CFG");
  // An empty variable counts as unset.
  if (env != nullptr && env[0] != '\0') return env;
  return "/etc/purgex/purgex.cfg";
}

NativeExit load_settings(const std::string& file, Settings* settings) {
  settings->file = file;
  std::string raw;
  const OwnRead read = read_own_file(file, SIZE_MAX, PastLimit::kUnread, &raw);
  if (read.status != OwnStatus::kRead) {
    std::fprintf(stderr, "purgex: %s: cannot read the configuration: %s\n", file.c_str(),
                 own_read_failure(read).c_str());
    return kExitUsage;
  }
  TextLines lines;
  set_text(raw, &lines);
  ConfigSource source = {&lines, read_line, rewind_lines, take_run_memory};
  source.keep_path_case = true;
  ConfigReport report;
  const int status = parse_config(source, &settings->config, &report);
  for (const ConfigIssue& issue : report.unknown_keys)
    std::fprintf(stderr, "purgex: %s:%d: warning: unknown key '%s' (ignored)\n", file.c_str(), issue.line,
                 issue.text.c_str());
  if (status != 0) {
    if (report.error_line > 0)
      std::fprintf(stderr, "purgex: %s:%d: %s\n", file.c_str(), report.error_line, what_is_wrong(status).c_str());
    else
      std::fprintf(stderr, "purgex: %s: %s\n", file.c_str(), what_is_wrong(status).c_str());
    return kExitUsage;
  }
  const NativeExit resolved = resolve_paths(settings);
  return resolved == kExitClean ? check_file_kinds(*settings) : resolved;
}
