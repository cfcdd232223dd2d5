#include "target/dispose.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "core/detect.h"
#include "core/text.h"
#include "report/report.h"
#include "target/fingerprint.h"

namespace {

bool store_wanted(int kind) {
  if (g_config.storage_dir[0] == '\0') return false;
  switch (kind) {
    case kDatabaseMatch: return g_config.store_db_match != 0;
    case kFilenameMatch: return g_config.store_name_match != 0;
    case kKeywordMatch: return g_config.store_keyword_match != 0;
    default: return false;
  }
}

// Takes the next storage number and copies the ad there. Writes the result
// text; false when the ad must stay where it is because no copy was made.
bool store_ad(ScanState* state, const FileEntry& entry, const char* path, char* result, size_t size) {
  if (state->storage_number >= kMaxStorageNumber) {
    std::snprintf(result, size, "  %s kept, no storage number left after BBS_AD.%03d", entry.name,
                  static_cast<int>(state->storage_number));
    return false;
  }
  ++state->storage_number;
  const int number = static_cast<int>(state->storage_number);
  char destination[kStoragePathChars + 1];
  std::snprintf(destination, sizeof destination, "%sBBS_AD.%03d", g_config.storage_dir, number);
  if (store_ad_copy(path, destination, &entry.id) != 0) {
    std::snprintf(result, size, "  %s kept, copy to BBS_AD.%03d failed", entry.name, number);
    return false;
  }
  std::snprintf(result, size, "  %s stored as BBS_AD.%03d", entry.name, number);
  return true;
}

void remove_or_list(const ScanState& state, const FileEntry& entry, const char* path) {
  if (state.list_stream != nullptr) {
    print_to(state.list_stream, "%s\n", entry.name);
    return;
  }
  // Only the file that was examined is touched: one changed or put in its
  // place since keeps its attributes and stays.
  if (!is_same_file(path, entry.id)) return;
  set_writable(path);
  delete_file_if_same(path, entry.id);
}

// The number after the first dot, as atoi reads it.
Int number_after_dot(const char* name) {
  const char* dot = std::strchr(name, '.');
  return dot == nullptr ? 0 : parse_number(dot + 1);
}

// Copies every byte through the disk buffer; false on a failed read or a
// short write.
bool copy_content(int source, int destination) {
  for (;;) {
    const int bytes = read_handle(source, g_disk_buffer, g_config.disk_buffer_size);
    if (bytes == 0) return true;
    if (bytes < 0 || write_handle(destination, g_disk_buffer, bytes) != bytes) return false;
  }
}

}  // namespace

void dispose_ad(ScanState* state, const FileEntry& entry, const char* path, int kind) {
  char result[kDetectionLineChars + 1];
  bool dispose = true;
  if (!is_same_file(path, entry.id)) {
    std::snprintf(result, sizeof result, "  %s kept, changed after it was checked", entry.name);
    dispose = false;
  } else if (store_wanted(kind)) {
    dispose = store_ad(state, entry, path, result, sizeof result);
  } else {
    std::snprintf(result, sizeof result, "  %s deleted", entry.name);
  }
  if (dispose) remove_or_list(*state, entry, path);
  console_print("\n");
  const size_t used = std::strlen(state->line);
  const size_t room = sizeof state->line - used - 1;
  const size_t length = std::min(std::strlen(result), room);
  std::memcpy(state->line + used, result, length);
  state->line[used + length] = '\0';
  report_line(state->line);
}

StorageNumber next_storage_number(const char* pattern) {
  FileEntry entry;
  FindState* find = nullptr;
  StorageNumber highest = 0;
  for (int found = find_first(pattern, &entry, &find); found == 0; found = find_next(find, &entry)) {
    const Int number = number_after_dot(entry.name);
    if (number > highest) highest = number;
  }
  find_close(find);
  return highest;
}

int store_ad_copy(const char* source, const char* destination, const FileId* expected) {
  // The destination is created only once the source is open, so a source
  // that cannot be read leaves no empty copy behind.
  const int from = open_handle(source, kReadOnly, kDenyWrite);
  if (from < 0) return -1;
  std::string temp;
  const int to = expected != nullptr && !handle_is_same_file(from, *expected)
                     ? -1
                     : create_temp_handle_beside(destination, &temp);
  if (to < 0) {
    close_handle(from);
    return -1;
  }
  FileTime time{};
  const bool have_time = get_file_time(from, &time) == 0;
  const bool copied = copy_content(from, to);
  if (copied && have_time) set_file_time(to, time);
  close_handle(from);
  if (close_handle(to) != 0 || !copied) {
    delete_temp_file(temp);
    return -2;
  }
  // A name taken meanwhile is never overwritten: the copy then goes.
  return publish_file(temp, destination) == 0 ? 0 : -1;
}
