#include "scan/detect.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "database/database.h"
#include "driver/exit_codes.h"

namespace {

void set_label(ScanState* state, const char* label) {
  std::snprintf(state->line, sizeof state->line, "%s", label);
}

int detect_by_name(ScanState* state, FileEntry* entry) {
  normalise_name(entry->name);
  if (!name_list_has(state->names, entry->name)) return kNoMatch;
  set_label(state, "      Filename match:");
  return kFilenameMatch;
}

int detect_by_fingerprint(ScanState* state, const FileEntry& entry, const char* path) {
  const uint32_t crc = file_crc32(path);
  if (!database_has(*state->database, crc, static_cast<uint16_t>(entry.size))) return kNoMatch;
  set_label(state, "      Database match:");
  return kDatabaseMatch;
}

// Reads the whole file (at most kKeywordLimit bytes) into the zero-filled
// disk buffer; the count read, 0 after a read error, or -1 when the file
// cannot be opened.
int read_into_buffer(const char* path) {
  const int handle = open_handle(path, kReadOnly, kDenyReadWrite);
  if (handle < 0) return -1;
  std::memset(g_disk_buffer, 0, static_cast<size_t>(g_config.disk_buffer_size));
  int bytes = read_handle(handle, g_disk_buffer, g_config.disk_buffer_size);
  close_handle(handle);
  return bytes < 0 ? 0 : bytes;
}

int detect_by_keywords(ScanState* state, const FileEntry& entry, const char* path) {
  const int bytes = read_into_buffer(path);
  if (bytes < 0) return kCheckFileOpenFailed;
  const int set = keyword_sets_match(&state->keywords, g_disk_buffer, bytes, is_program_name(entry.name));
  if (set == 0) return kNoMatch;
  std::snprintf(state->line, sizeof state->line, "      Keyword set #%d match:", set);
  return kKeywordMatch;
}

}  // namespace

bool is_program_name(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return false;
  return std::strcmp(dot + 1, "EXE") == 0 || std::strcmp(dot + 1, "COM") == 0;
}

int detect_ad(ScanState* state, FileEntry* entry, const char* path) {
  if (entry->size <= kNameOnlyLimit) return detect_by_name(state, entry);
  const int kind = detect_by_fingerprint(state, *entry, path);
  if (kind != kNoMatch || entry->size > kKeywordLimit) return kind;
  return detect_by_keywords(state, *entry, path);
}
