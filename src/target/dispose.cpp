#include "target/dispose.h"

#include <errno.h>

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

// Copies every byte through the disk buffer; false on a failed read or a
// short write.
bool copy_content(int source, int destination) {
  for (;;) {
    const int bytes = read_handle(source, g_disk_buffer, g_config.disk_buffer_size);
    if (bytes == 0) return true;
    if (bytes < 0 || write_handle(destination, g_disk_buffer, bytes) != bytes) return false;
  }
}

// Copies source to a new locked temporary file beside destination through
// the disk buffer, with the source's last-write time; with expected, only
// that file. The closed copy's host path goes to *temp. 0; -1 when either
// file cannot be opened; -2 when the copy fails part-way (it is removed).
int copy_to_temp(const char* source, const char* destination, const FileId* expected, std::string* temp) {
  // The copy is created only once the source is open, so a source that
  // cannot be read leaves no empty copy behind.
  const int from = open_handle(source, kReadOnly, kDenyWrite);
  if (from < 0) return -1;
  const int to = expected != nullptr && !handle_is_same_file(from, *expected)
                     ? -1
                     : create_temp_handle_beside(destination, temp);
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
    delete_temp_file(*temp);
    return -2;
  }
  return 0;
}

// store_ad's status for a copy that found every storage number taken.
constexpr int kNoNumberLeft = -3;

// Copies the ad to a new temporary file in the storage directory and gives
// it the next free storage number: a number another run took meanwhile is
// passed over. Writes the result text, the name in it as shown; false when
// the ad must stay where it is because no copy was made.
bool store_ad(ScanState* state, const FileEntry& entry, const char* path, const char* shown, char* result,
              size_t size) {
  if (state->storage_number >= kMaxStorageNumber) {
    std::snprintf(result, size, "  %s kept, no storage number left after BBS_AD.%03d", shown,
                  static_cast<int>(state->storage_number));
    return false;
  }
  const long first = static_cast<long>(state->storage_number) + 1;
  state->storage_number = static_cast<StorageNumber>(first);
  char prefix[kStoragePathChars + 1];
  std::snprintf(prefix, sizeof prefix, "%sBBS_AD.", g_config.storage_dir);
  char destination[kStoragePathChars + 1];
  std::snprintf(destination, sizeof destination, "%sBBS_AD.%03d", g_config.storage_dir, static_cast<int>(first));
  std::string temp;
  long number = 0;
  int status = copy_to_temp(path, destination, &entry.id, &temp);
  if (status == 0 && publish_file_numbered(temp, prefix, first, kMaxStorageNumber, &number) != 0)
    status = errno == EEXIST ? kNoNumberLeft : -1;
  if (status == kNoNumberLeft) {
    state->storage_number = static_cast<StorageNumber>(kMaxStorageNumber);
    std::snprintf(result, size, "  %s kept, no storage number left after BBS_AD.%03d", shown,
                  static_cast<int>(state->storage_number));
    return false;
  }
  if (status != 0) {
    if (number != 0) state->storage_number = static_cast<StorageNumber>(number);
    std::snprintf(result, size, "  %s kept, copy to BBS_AD.%03d failed", shown,
                  static_cast<int>(state->storage_number));
    return false;
  }
  state->storage_number = static_cast<StorageNumber>(number);
  std::snprintf(result, size, "  %s stored as BBS_AD.%03d", shown, static_cast<int>(number));
  return true;
}

// Lists the ad's name, or deletes the ad. False when the ad was to be
// deleted and is still there. checked: the path was found to name the
// examined file just before, with no copy made since.
bool remove_or_list(const ScanState& state, const FileEntry& entry, const char* path, bool checked) {
  if (state.list_stream != nullptr) {
    print_to(state.list_stream, "%s\n", entry.name);
    return true;
  }
  // Only the file that was examined is touched: one changed or put in its
  // place since keeps its attributes and stays.
  if (!checked && !is_same_file(path, entry.id)) return false;
  set_writable(path);
  return delete_file_if_same(path, entry.id) == 0;
}

// The number after the first dot, as atoi reads it.
Int number_after_dot(const char* name) {
  const char* dot = std::strchr(name, '.');
  return dot == nullptr ? 0 : parse_number(dot + 1);
}

}  // namespace

void dispose_ad(ScanState* state, const FileEntry& entry, const char* path, int kind) {
  // The name enters the detection line here, as the console and log show it.
  char shown[kFileNameChars + 1];
  name_for_line(entry.name, shown);
  char result[kDetectionLineChars + 1];
  bool dispose = true;
  bool stored = false;
  if (!is_same_file(path, entry.id)) {
    std::snprintf(result, sizeof result, "  %s kept, changed after it was checked", shown);
    dispose = false;
  } else if (store_wanted(kind)) {
    dispose = store_ad(state, entry, path, shown, result, sizeof result);
    stored = true;
  } else {
    std::snprintf(result, sizeof result, "  %s deleted", shown);
  }
  if (dispose && !remove_or_list(*state, entry, path, !stored)) {
    // The stored copy, if one was made, stays and is named.
    if (std::strstr(result, " stored as ") != nullptr) {
      const char tail[] = ", kept, delete failed";
      const size_t used = std::strlen(result);
      const size_t length = std::min(sizeof tail - 1, sizeof result - 1 - used);
      std::memcpy(result + used, tail, length);
      result[used + length] = '\0';
    } else {
      std::snprintf(result, sizeof result, "  %s kept, delete failed", shown);
    }
  }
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
  std::string temp;
  const int status = copy_to_temp(source, destination, expected, &temp);
  if (status != 0) return status;
  // A name taken meanwhile is never overwritten: the copy then goes.
  return publish_file(temp, destination) == 0 ? 0 : -1;
}
