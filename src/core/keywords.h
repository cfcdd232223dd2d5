// The keyword-set search: which configured set has all its keywords in a
// file's content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


// Keywords one set holds at most.
inline constexpr int kKeywordSlots = 10;

// One keyword set: the keywords fill the slots from the first; the list ends
// at the first null slot or after the tenth.
struct KeywordSet {
  const char* keywords[kKeywordSlots];
};

// Bytes of a keyword occurrence's beginning that the start filter looks at.
inline constexpr int kStartBytes = 3;

// A keyword as the start search compares it at a place.
struct StartKeyword {
  unsigned char head[16];  // its first 16 bytes, zero past its end
  uint32_t head_mask;      // a bit for each byte of head that it fills
  int32_t number;          // the distinct keyword
  int32_t offset;          // where it begins in keyword_text
  int32_t bytes;           // its length
};

// All distinct keywords of the configured sets, so that one pass over a file
// finds every keyword that occurs in it. A filter of the keywords' first
// bytes picks the few places where one may begin, and only there are the
// keywords that begin with those bytes compared; data where such places
// crowd is walked by one automaton of all the keywords instead.
// The moves are held in 16 bits when the states can number at most 65534
// (always for keywords of 65533 bytes in all), else in 32 bits.
struct KeywordIndex {
  int longest;                        // bytes of the longest keyword (1 when none)
  int class_count;                    // byte classes: 0 for bytes in no keyword
  uint8_t byte_class[256];            // class of each byte value
  bool narrow;                        // the moves are in next16, else in next32
  std::vector<uint16_t> next16;       // state * class_count + class -> state
  std::vector<int32_t> next32;        // the same, for more states
  std::vector<int32_t> keyword_of;    // state -> distinct keyword ending there, or -1
  std::vector<int32_t> output_link;   // state -> nearest shorter state with a keyword, or -1
  std::vector<uint8_t> reports;       // state -> 1 when some keyword ends there
  int start_width;                    // bytes the start filter looks at (0: no filter)
  // Places the start filter tests at once: the widest of 64, 32 and 16 that
  // the processor allows, 0 when it allows none. A narrower one of these (or
  // 0, the automaton alone) may be set after the build.
  int start_step;
  uint8_t start_masks[kStartBytes][2][16];  // per byte: its values, as nibble masks
  uint8_t start_set[kStartBytes][32];       // per byte: its values, a bit each
  std::string keyword_text;           // the distinct keywords one after the other
  std::vector<int32_t> bucket_start;  // bucket of the first bytes -> its first in bucket_keywords
  std::vector<StartKeyword> bucket_keywords;  // the keywords, bucket after bucket
  std::vector<std::vector<int32_t>> set_keywords;  // per set: its distinct keywords
  std::vector<uint32_t> seen;         // per distinct keyword: the pass it was last seen in
  uint32_t pass;                      // number of the current pass
  int found;                          // distinct keywords seen in the current pass
  int fewest;                         // distinct keywords of the smallest set (0: no set)
  bool fold_case = false;             // keywords upper-cased (a-z), and each search's bytes with them
  std::vector<unsigned char> folded;  // the searched bytes upper-cased, when fold_case
};

// Builds index over the first count sets of sets. Built once per scan.
void build_keyword_index(const KeywordSet* sets, int count, KeywordIndex* index);

// Builds index as build_keyword_index does, over the keywords upper-cased
// (a-z only, as ascii_upper): every search then upper-cases the searched
// bytes the same way, so that the sets match without regard to case.
void build_folded_keyword_index(const KeywordSet* sets, int count, KeywordIndex* index);

// The 1-based number of the first set all of whose keywords occur in data
// (compared without regard to a-z case when the index folds case), or 0.
// A text search (byte_search false) looks only at the bytes before the
// first zero byte; a byte search looks at all size bytes.
int keyword_sets_match(KeywordIndex* index, const unsigned char* data, int size, bool byte_search);
