// Plain searches that give the answers the indexed ones must give: the walk
// over every name-list slot and the search of each keyword of each set in
// turn. Only the tests, the benchmarks and the fuzz targets link them.
#pragma once

#include "core/keywords.h"
#include "core/names.h"

// True when a slot of names equals name, by the walk from the first slot.
bool name_list_has_reference(const NameList& names, const char* name);

// The 1-based number of the first set all of whose keywords occur in data,
// or 0; a text search (byte_search false) stops at the first zero byte.
int keyword_sets_match_reference(const KeywordSet* sets, int count, const unsigned char* data,
                                 int size, bool byte_search);
