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

// Copies a normalised line into its slot. Only a DOS slot can be shorter
// than a line; the 13 characters kept are more than any 8.3 name has.
void fill_slot(char* slot, const char* line) {
  std::strncpy(slot, line, kNameSlotBytes - 1);
  slot[kNameSlotBytes - 1] = '\0';
}

void fill_slots(Stream* stream, NameList* names, int count) {
  char line[kReadBytes];
  int filled = 0;
  while (filled < count && read_line(stream, line, kReadBytes)) {
    normalise_name(line);
    fill_slot(names->slots + static_cast<size_t>(filled) * kNameSlotBytes, line);
    ++filled;
  }
  names->count = filled;
}

void build_index(NameList* names) {
  names->index.reserve(static_cast<size_t>(names->count));
  for (int i = 0; i < names->count; ++i)
    names->index.insert(std::string_view(names->slots + static_cast<size_t>(i) * kNameSlotBytes));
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

int load_name_list(const char* path, NameList* names) {
  names->slots = nullptr;
  names->count = 0;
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
  return names.index.find(std::string_view(name)) != names.index.end();
}

bool name_list_has_reference(const NameList& names, const char* name) {
  for (int i = 0; i < names.count; ++i) {
    if (std::strcmp(names.slots + static_cast<size_t>(i) * kNameSlotBytes, name) == 0) return true;
  }
  return false;
}
