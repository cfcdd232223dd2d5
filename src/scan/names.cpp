#include "scan/names.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "config/config.h"
#include "driver/exit_codes.h"
#include "driver/report.h"
#include "platform/platform.h"

namespace {

// One read of a line: 126 characters and the end mark.
constexpr int kReadBytes = kNameLineChars + 1;

// Counts the reads the file gives; false when the count passes what the
// build's int can hold.
bool count_lines(Stream* stream, int* count) {
  char line[kReadBytes];
  long lines = 0;
  while (read_line(stream, line, kReadBytes)) {
    if (++lines > std::numeric_limits<Int>::max()) return false;
  }
  *count = static_cast<int>(lines);
  return true;
}

// Copies a normalised line, as its slot keeps it, to the end of the packed
// names; returns the bytes used. Only a DOS slot can be shorter than a line;
// the 13 characters kept are more than any 8.3 name has.
size_t fill_slot(char* slot, const char* line) {
  const size_t length = strnlen(line, kNameSlotBytes - 1);
  std::memcpy(slot, line, length);
  slot[length] = '\0';
  return length + 1;
}

void fill_slots(Stream* stream, NameList* names, int count) {
  char line[kReadBytes];
  int filled = 0;
  size_t used = 0;
  names->starts.reserve(static_cast<size_t>(count));
  while (filled < count && read_line(stream, line, kReadBytes)) {
    normalise_name(line);
    names->starts.push_back(static_cast<uint32_t>(used));
    used += fill_slot(names->slots + used, line);
    ++filled;
  }
  names->count = filled;
}

// FNV-1a over the name's bytes.
uint32_t name_hash(const char* name) {
  uint32_t hash = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  return hash;
}

// The index position of name: its slot's, or the free one where it would go.
size_t probe(const NameList& names, const char* name) {
  const size_t mask = names.index.size() - 1;
  size_t at = name_hash(name) & mask;
  while (names.index[at] >= 0 && std::strcmp(name_slot(names, names.index[at]), name) != 0) at = (at + 1) & mask;
  return at;
}

// A table at least twice the slots, so that probes stay short. Equal names
// keep the first slot: only whether one exists is asked.
void build_index(NameList* names) {
  size_t size = 4;
  while (size < 2 * static_cast<size_t>(names->count)) size *= 2;
  names->index.assign(size, -1);
  for (int i = 0; i < names->count; ++i) {
    const size_t at = probe(*names, name_slot(*names, i));
    if (names->index[at] < 0) names->index[at] = i;
  }
}

int fail_memory() {
  report_line("ERROR: Insufficient memory (BBS ads name list)");
  return kOutOfMemory;
}

}  // namespace

void normalise_name(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) == 0xFF) *p = ' ';
  }
  upper_case(text);
  trim_trailing_blanks(text);
}

const char* name_slot(const NameList& names, int i) { return names.slots + names.starts[static_cast<size_t>(i)]; }

int load_name_list(const char* path, NameList* names) {
  names->slots = nullptr;
  names->count = 0;
  names->starts.clear();
  Stream* stream = open_stream(path, "rt", kDenyWrite);
  if (stream == nullptr) {
    char line[kPathChars + 64];
    std::snprintf(line, sizeof line, "ERROR: Can't open BBS ads name list file '%s'", path);
    report_line(line);
    return kNameListOpenFailed;
  }
  int count = 0;
  if (!count_lines(stream, &count)) return fail_memory();
  if (count > 0) {
    names->slots = static_cast<char*>(take_memory(static_cast<size_t>(count) * kNameSlotBytes));
    if (names->slots == nullptr) return fail_memory();
  }
  seek_stream(stream, 0);
  fill_slots(stream, names, count);
  close_stream(stream);
  build_index(names);
  return 0;
}

bool name_list_has(const NameList& names, const char* name) {
  if (names.count == 0) return false;
  return names.index[probe(names, name)] >= 0;
}

bool name_list_has_reference(const NameList& names, const char* name) {
  for (int i = 0; i < names.count; ++i) {
    if (std::strcmp(name_slot(names, i), name) == 0) return true;
  }
  return false;
}
