#include "scan/detect.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "database/database.h"
#include "driver/exit_codes.h"

namespace {

// What the one read pass over a file of 20 to 5120 bytes gives both the
// database detector and the keyword-set detector.
struct SmallFileRead {
  bool opened;        // false: the open failed (the keyword search gives 200)
  bool replaced;      // another file stands at the path now: nothing was read
  uint32_t crc;       // as file_crc32 gives it: 0 when not opened or a read failed
  int keyword_bytes;  // the count of the first read (0 after its failure)
  int keyword_set;    // keyword_sets_match's answer once taken, else -1
};

// The file being examined: the entry just listed, opened in the listing's
// own directory; by its path when there is no listing.
int open_examined(const ScanState* state, const char* path) {
  if (state->find != nullptr) return open_listed_handle(state->find, kDenyReadWrite);
  return open_handle(path, kReadOnly, kDenyReadWrite);
}

void set_label(ScanState* state, const char* label) {
  std::snprintf(state->line, sizeof state->line, "%s", label);
}

int detect_by_name(ScanState* state, FileEntry* entry) {
  normalise_name(entry->name);
  if (!name_list_has(state->names, entry->name)) return kNoMatch;
  set_label(state, "      Filename match:");
  return kFilenameMatch;
}

int database_match(ScanState* state, uint32_t crc, const FileEntry& entry) {
  if (!database_has(*state->database, crc, static_cast<uint16_t>(entry.size))) return kNoMatch;
  set_label(state, "      Database match:");
  return kDatabaseMatch;
}

// The keyword search over the first read's bytes, which stay at the start of
// the disk buffer until the buffer is reused.
int search_keywords(ScanState* state, const FileEntry& entry, const SmallFileRead& read) {
  return keyword_sets_match(&state->keywords, g_disk_buffer, read.keyword_bytes, is_program_name(entry.name));
}

// Reads what follows the first read to the end of the file into the buffer's
// free tail, so that the first read's bytes stay for the keyword search. Only
// a file that has grown past the buffer since the enumeration fills the tail:
// its keywords are searched then, before the buffer is reused. False when a
// read fails.
bool finish_crc(ScanState* state, const FileEntry& entry, int handle, uint32_t* reg, SmallFileRead* read) {
  const int size = g_config.disk_buffer_size;
  int used = read->keyword_bytes;
  for (;;) {
    if (used == size) {
      if (read->keyword_set < 0) read->keyword_set = search_keywords(state, entry, *read);
      used = 0;
    }
    const int got = read_handle(handle, g_disk_buffer + used, size - used);
    if (got <= 0) return got == 0;
    *reg = crc32_update(*reg, g_disk_buffer + used, static_cast<size_t>(got));
    used += got;
  }
}

// One open and one pass for both detectors: the CRC-32 over the whole file,
// as file_crc32 computes it, while the disk buffer keeps what the first
// read gave, as the keyword search's own read would. Without
// fingerprint (no record has the file's size) only the first read is made.
SmallFileRead read_small_file(ScanState* state, const FileEntry& entry, const char* path, bool fingerprint) {
  SmallFileRead read = {false, false, 0, 0, -1};
  const int handle = open_examined(state, path);
  if (handle < 0) return read;
  read.opened = true;
  if (!handle_is_file(handle, entry.id)) {
    close_handle(handle);
    read.replaced = true;
    return read;
  }
  const int first = read_handle(handle, g_disk_buffer, g_config.disk_buffer_size);
  read.keyword_bytes = first < 0 ? 0 : first;
  if (!fingerprint) {
    close_handle(handle);
    return read;
  }
  uint32_t reg = 0xFFFFFFFFu;
  bool whole = first >= 0;
  if (first > 0) {
    reg = crc32_update(reg, g_disk_buffer, static_cast<size_t>(first));
    whole = finish_crc(state, entry, handle, &reg, &read);
  }
  close_handle(handle);
  // A failed read leaves no fingerprint: CRC 0, as file_crc32 gives.
  read.crc = whole ? reg ^ 0xFFFFFFFFu : 0;
  return read;
}

// A file of 20 to 5120 bytes: the database, then the keyword sets. A file
// that cannot be opened is looked up with CRC 0 before it gives 200.
int detect_small_file(ScanState* state, const FileEntry& entry, const char* path) {
  const bool fingerprint = size_indexed(state->database_sizes, static_cast<uint16_t>(entry.size));
  const SmallFileRead read = read_small_file(state, entry, path, fingerprint);
  if (read.replaced) return kNoMatch;
  // Without a record of the file's size there is nothing to look up.
  const int kind = fingerprint ? database_match(state, read.crc, entry) : kNoMatch;
  if (kind != kNoMatch) return kind;
  if (!read.opened) return kCheckFileOpenFailed;
  const int set = read.keyword_set >= 0 ? read.keyword_set : search_keywords(state, entry, read);
  if (set == 0) return kNoMatch;
  std::snprintf(state->line, sizeof state->line, "      Keyword set #%d match:", set);
  return kKeywordMatch;
}

// A file of 5121 to 65535 bytes: the database alone, with the CRC of
// file_crc32 (0 when it cannot be opened or read). When no record has its
// size the answer is no match whatever the file holds, and a failed open
// gives no error here, so the file is not opened at all.
int detect_large_file(ScanState* state, const FileEntry& entry, const char* path) {
  if (!size_indexed(state->database_sizes, static_cast<uint16_t>(entry.size))) return kNoMatch;
  uint32_t crc = 0;
  const int handle = open_examined(state, path);
  if (handle >= 0) {
    const bool listed = handle_is_file(handle, entry.id);
    if (listed && !handle_crc32(handle, &crc)) crc = 0;
    close_handle(handle);
    if (!listed) return kNoMatch;
  }
  return database_match(state, crc, entry);
}

}  // namespace

bool is_program_name(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return false;
  return std::strcmp(dot + 1, "EXE") == 0 || std::strcmp(dot + 1, "COM") == 0;
}

int detect_ad(ScanState* state, FileEntry* entry, const char* path) {
  if (entry->size <= kNameOnlyLimit) return detect_by_name(state, entry);
  if (entry->size <= kKeywordLimit) return detect_small_file(state, *entry, path);
  return detect_large_file(state, *entry, path);
}
