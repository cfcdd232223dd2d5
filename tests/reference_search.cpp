/*
 * Finds names and keywords by plain exhaustive comparison, with no index or other prepared state.
 * For keyword sets, the data is first cut to its searched length, then the sets are tried in array
 * order, so the lowest matching number wins.
 */
#include "reference_search.h"

#include <cstring>

namespace {

// A set ends at its first null slot, or at kKeywordSlots when full.
int keyword_count(const KeywordSet& set) {
  int count = 0;
  while (count < kKeywordSlots && set.keywords[count] != nullptr) ++count;
  return count;
}

int searched_length(const unsigned char* data, int size, bool byte_search) {
  if (byte_search) return size;
  const void* zero = std::memchr(data, 0, static_cast<size_t>(size));
  return zero == nullptr ? size : static_cast<int>(static_cast<const unsigned char*>(zero) - data);
}

bool occurs(const char* keyword, const unsigned char* data, int size) {
  const size_t length = std::strlen(keyword);
  // Adding length to p, rather than subtracting it from size, avoids unsigned wraparound when the
  // keyword is longer than the data.
  for (size_t p = 0; p + length <= static_cast<size_t>(size); ++p) {
    if (std::memcmp(data + p, keyword, length) == 0) return true;
  }
  return false;
}

}  // namespace

bool name_list_has_reference(const NameList& names, const char* name) {
  for (int i = 0; i < names.count; ++i) {
    if (std::strcmp(name_slot(names, i), name) == 0) return true;
  }
  return false;
}

int keyword_sets_match_reference(const KeywordSet* sets, int count, const unsigned char* data,
                                 int size, bool byte_search) {
  const int length = searched_length(data, size, byte_search);
  for (int i = 0; i < count; ++i) {
    bool all_found = true;
    for (int k = 0; k < keyword_count(sets[i]); ++k) {
      if (!occurs(sets[i].keywords[k], data, length)) all_found = false;
    }
    if (all_found) return i + 1;
  }
  return 0;
}
