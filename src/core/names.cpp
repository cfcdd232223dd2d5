#include "core/names.h"

#include <cstring>

#include "core/text.h"

namespace {

// Copies a normalised line, as its slot keeps it, to the end of the packed
// names. Only a DOS slot can be shorter than a line;
// the 13 characters kept are more than any 8.3 name has.
void fill_slot(char* slot, const char* line) {
  const size_t length = strnlen(line, kNameSlotBytes - 1);
  std::memcpy(slot, line, length);
  slot[length] = '\0';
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

}  // namespace

void normalise_name(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) == 0xFF) *p = ' ';
  }
  upper_case(text);
  trim_trailing_blanks(text);
}

const char* name_slot(const NameList& names, int i) { return names.slots + names.starts[static_cast<size_t>(i)]; }

void store_name(NameList* names, char* line) {
  normalise_name(line);
  const size_t used = names->starts.empty() ? 0 : names->starts.back() + std::strlen(name_slot(*names, names->count - 1)) + 1;
  names->starts.push_back(static_cast<uint32_t>(used));
  fill_slot(names->slots + used, line);
  ++names->count;
}

bool name_list_has(const NameList& names, const char* name) {
  if (names.count == 0) return false;
  return names.index[probe(names, name)] >= 0;
}

// A table at least twice the slots, so that probes stay short. Equal names
// keep the first slot: only whether one exists is asked.
void index_names(NameList* names) {
  size_t size = 4;
  while (size < 2 * static_cast<size_t>(names->count)) size *= 2;
  names->index.assign(size, -1);
  for (int i = 0; i < names->count; ++i) {
    const size_t at = probe(*names, name_slot(*names, i));
    if (names->index[at] < 0) names->index[at] = i;
  }
}
