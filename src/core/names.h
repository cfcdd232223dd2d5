// The name list: known ad file names, one slot per line read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/build_profile.h"

// One read of the name list file takes at most this many characters.
inline constexpr int kNameLineChars = 126;

// A slot holds what one read can give, within the build's slot width. A DOS
// slot of 13 characters is longer than any 8.3 name, so a line cut to it can
// never equal a file name: cutting cannot make a false match.
inline constexpr int kNameSlotBytes =
    (kNameSlotChars < kNameLineChars ? kNameSlotChars : kNameLineChars) + 1;
static_assert(kNameSlotBytes - 1 > kFileNameChars || kNameSlotBytes - 1 == kNameLineChars,
              "a cut slot must be longer than any file name");

// The slots are taken as one block of count x kNameSlotBytes, but each name
// is stored packed after the one before it with its end mark (a slot's text
// never needs more), so only the pages the names fill are ever touched.
struct NameList {
  char* slots;  // the block from take_memory; the names packed from its start
  int count;    // slots filled; 0 when no name list is configured
  std::vector<uint32_t> starts;  // slot -> offset of its name in slots
  std::vector<int32_t> index;    // open-addressing hash of slot numbers, -1 free
};

// The text of slot i (0 <= i < count).
const char* name_slot(const NameList& names, int i);

// Turns bytes 0xFF into blanks, upper-cases a-z and cuts trailing blanks and
// line feeds, in place: the one normalisation of list lines and short names.
void normalise_name(char* text);

// Normalises line in place and stores it in the next slot. The block must
// have room for one more slot (count + 1 slots of kNameSlotBytes).
void store_name(NameList* names, char* line);

// Indexes the stored names for name_list_has. Once, after the last store.
void index_names(NameList* names);

// True when a slot of names equals name as a whole string: the answer the
// walk from the first slot to the last would give.
bool name_list_has(const NameList& names, const char* name);
