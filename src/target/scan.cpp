#include "target/scan.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "core/exit_codes.h"
#include "core/session_log.h"
#include "core/text.h"
#include "report/report.h"
#include "target/detect.h"
#include "target/dispose.h"
#include "target/load.h"
#include "target/progress.h"
#include "target/scan_state.h"

namespace {

// Whether some kind of ad is copied to the storage directory.
bool stores_copies() {
  return g_config.storage_dir[0] != '\0' &&
         (g_config.store_db_match != 0 || g_config.store_name_match != 0 || g_config.store_keyword_match != 0);
}

// Temporary copies that killed scans left in the storage directory go before
// the first copy is made; one that a running scan holds stays.
void sweep_storage_dir() {
  if (!stores_copies()) return;
  char target[kStoragePathChars + 1];
  std::snprintf(target, sizeof target, "%sBBS_AD.000", g_config.storage_dir);
  sweep_temp_handles_beside(target);
}

void find_storage_number(ScanState* state) {
  if (g_config.storage_dir[0] == '\0') return;
  char pattern[kStoragePathChars + 1];
  std::snprintf(pattern, sizeof pattern, "%sBBS_AD.*", g_config.storage_dir);
  state->storage_number = next_storage_number(pattern);
}

int open_list_file(ScanState* state) {
  if (state->list_file == nullptr) return 0;
  state->list_stream = open_stream(state->list_file, "at", kDenyReadWrite);
  if (state->list_stream != nullptr) return 0;
  // The name comes from the command line and may be of any length.
  const std::string line = std::string("ERROR: Can't open BBS ads list file '") + state->list_file + "'";
  report_line(line.c_str());
  return kCommandLineFileFailed;
}

// Everything the enumeration needs, in the order the scan takes it.
int prepare_scan(ScanState* state) {
  sweep_storage_dir();
  find_storage_number(state);
  int code = load_scan_database(g_config.ads_db, state->database);
  if (code != 0) return code;
  index_sizes(*state->database, &state->database_sizes);
  if (g_config.name_list[0] != '\0') {
    code = load_name_list(g_config.name_list, &state->names);
    if (code != 0) return code;
  }
  code = open_list_file(state);
  if (code != 0) return code;
  build_keyword_index(g_config.keyword_sets, g_config.keyword_set_count, &state->keywords);
  return 0;
}

// The enumeration pattern; false when the directory prefix is longer than
// a path may be, so that no shortened prefix names another directory.
bool build_pattern(const char* scan_dir, char* pattern, size_t size) {
  if (scan_dir == nullptr) {
    std::snprintf(pattern, size, "*.*");
    return true;
  }
  if (std::strlen(scan_dir) > static_cast<size_t>(kPathChars)) return false;
  std::snprintf(pattern, size, "%s*.*", scan_dir);
  return true;
}

void log_start(const char* scan_dir) { log_print("%s\n", log_processing_line(scan_dir).c_str()); }

// One enumerated file: counted, shown, examined when small enough, and
// disposed of when it is an ad. Returns 0 or 200.
int check_file(ScanState* state, FileEntry* entry) {
  state->files_checked = static_cast<Int>(state->files_checked + 1);
  upper_case(entry->name);
  // The run's own open files (log, list file, ...) are never searched,
  // stored or deleted: they are skipped as files too large are.
  const bool examined = entry->size <= kExaminedLimit && !held_by_this_process(entry->id);
  char shown[kFileNameChars + 1];
  name_for_line(entry->name, shown);
  char progress[kProgressLineChars + 1];
  progress_line(progress, examined ? "Checking" : "Skipping", static_cast<int>(state->files_checked), shown);
  console_text(progress);
  if (!examined) return 0;
  // The prefix fits a path field and the name a name field, so this never cuts.
  char path[kFullPathChars + 1];
  std::snprintf(path, sizeof path, "%s%s", state->scan_dir != nullptr ? state->scan_dir : "", entry->name);
  Match match;
  const int status = detect_ad(state, entry, path, &match);
  if (status != 0) return status;
  if (match.kind != kNoMatch) {
    state->ads_found = static_cast<Int>(state->ads_found + 1);
    state->any_ad_found = true;
    dispose_ad(state, *entry, path, match.kind);
  }
  return 0;
}

int enumerate(ScanState* state) {
  char pattern[kFullPathChars + 1];
  if (!build_pattern(state->scan_dir, pattern, sizeof pattern)) return 0;
  FileEntry entry;
  FindState* find = nullptr;
  int code = 0;
  for (int found = find_first(pattern, &entry, &find); found == 0; found = find_next(find, &entry)) {
    state->find = find;
    code = check_file(state, &entry);
    if (code != 0) break;
  }
  state->find = nullptr;
  find_close(find);
  return code;
}

void report_totals(const ScanState& state) {
  if (state.files_checked != 0) console_print("\n\n");
  report_line(log_totals_line(state.files_checked, state.ads_found).c_str());
}

// Closes the list file, deleting it when no ad was found. A list that
// could not be written whole (a full disk) is reported: the caller must
// not take it for the list of every ad found. Returns 0 or 115.
int close_list_file(const ScanState& state) {
  if (state.list_stream == nullptr) return 0;
  const bool written = close_stream(state.list_stream) == 0;
  if (!state.any_ad_found) delete_file(state.list_file);
  if (written || !state.any_ad_found) return 0;
  const std::string line = std::string("ERROR: Can't write BBS ads list file '") + state.list_file + "'";
  report_line(line.c_str());
  return kCommandLineFileFailed;
}

}  // namespace

int scan_files(const char* scan_dir, const char* list_file) {
  ScanState state{};
  AdDatabase database{};
  state.scan_dir = scan_dir;
  state.list_file = list_file;
  state.database = &database;
  int code = prepare_scan(&state);
  if (code != 0) return code;
  log_start(scan_dir);
  code = enumerate(&state);
  if (code != 0) {
    // The scan stops here; the list keeps what it has.
    if (state.list_stream != nullptr) close_stream(state.list_stream);
    return code;
  }
  report_totals(state);
  code = close_list_file(state);
  if (code != 0) return code;
  return state.any_ad_found ? g_config.ad_errlev : g_config.no_ad_errlev;
}
