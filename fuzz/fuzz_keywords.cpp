// Both keyword searches, differentially: the automaton (keyword_sets_match)
// against the plain search of each keyword (keyword_sets_match_reference),
// in text and byte search, on one index used for several passes.
//
// Input: one flags byte, then the sets up to the first zero byte (one set a
// line, keywords separated by commas, as in a KEYWORDS value), then the
// data searched, zero bytes included. Flag 1 starts the pass counter just
// before its wrap. Built with FUZZ_WIDE_MOVES=1 (its own target, as such an
// index is slow to build), sets of long filler keywords follow the first 48
// sets: so many keyword bytes that the index takes its wide moves.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "config/config.h"
#include "core/keywords.h"
#include "reference_search.h"

#ifndef FUZZ_WIDE_MOVES
#define FUZZ_WIDE_MOVES 0
#endif

namespace {

constexpr bool kWideMoves = FUZZ_WIDE_MOVES != 0;
// The data searched by the slow wide target is kept short.
constexpr size_t kWideDataBytes = 512;

struct Sets {
  std::vector<std::string> text;  // every keyword, kept where the sets point
  std::vector<KeywordSet> sets;
};

// Sets of ten 128-byte keywords over "wxyz", all distinct, that hold more
// keyword bytes in all than 16-bit moves can number.
constexpr int kFillerSets = 52;

std::vector<std::vector<std::string>> filler_sets() {
  std::vector<std::vector<std::string>> sets(kFillerSets);
  uint32_t state = 12345;
  for (auto& set : sets) {
    for (int k = 0; k < kKeywordSlots; ++k) {
      std::string keyword;
      for (int i = 0; i < kKeywordChars; ++i) {
        state = state * 1103515245u + 12345u;
        keyword.push_back("wxyz"[(state >> 16) & 3]);
      }
      set.push_back(keyword);
    }
  }
  return sets;
}

void parse_sets(const char* lines, size_t size, bool filler, Sets* out) {
  std::vector<std::vector<std::string>> parsed;
  size_t start = 0;
  while (start <= size && parsed.size() < static_cast<size_t>(kMaxKeywordSets)) {
    const void* nl = std::memchr(lines + start, '\n', size - start);
    size_t end = nl == nullptr ? size : static_cast<size_t>(static_cast<const char*>(nl) - lines);
    std::vector<std::string> keywords;
    size_t at = start;
    while (at < end && keywords.size() < static_cast<size_t>(kKeywordSlots)) {
      size_t comma = at;
      while (comma < end && lines[comma] != ',') ++comma;
      if (comma > at) keywords.emplace_back(lines + at, comma - at);
      at = comma + 1;
    }
    if (!keywords.empty()) parsed.push_back(keywords);
    start = end + 1;
  }
  if (filler) {
    static const std::vector<std::vector<std::string>> kFiller = filler_sets();
    if (parsed.size() > static_cast<size_t>(kMaxKeywordSets - kFillerSets))
      parsed.resize(static_cast<size_t>(kMaxKeywordSets - kFillerSets));
    parsed.insert(parsed.end(), kFiller.begin(), kFiller.end());
  }
  out->text.reserve(parsed.size() * kKeywordSlots);
  for (const auto& keywords : parsed) {
    KeywordSet set{};
    for (size_t k = 0; k < keywords.size(); ++k) {
      out->text.push_back(keywords[k]);
      set.keywords[k] = out->text.back().c_str();
    }
    out->sets.push_back(set);
  }
}

void compare(KeywordIndex* index, const Sets& sets, const unsigned char* data, int size, bool byte_search,
             const char* what) {
  int count = static_cast<int>(sets.sets.size());
  int fast = keyword_sets_match(index, data, size, byte_search);
  int slow = keyword_sets_match_reference(sets.sets.data(), count, data, size, byte_search);
  FUZZ_CHECK(fast == slow, "%s %s search of %d bytes: the automaton says set %d, the plain search set %d", what,
             byte_search ? "byte" : "text", size, fast, slow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  const char* set_lines = reinterpret_cast<const char*>(data + 1);
  size_t rest = size - 1;
  const void* zero = std::memchr(set_lines, 0, rest);
  size_t lines_size = zero == nullptr ? rest : static_cast<size_t>(static_cast<const char*>(zero) - set_lines);
  Sets sets;
  parse_sets(set_lines, lines_size, kWideMoves, &sets);
  // The searched bytes in a block of their own, so a read past them is seen.
  size_t data_start = zero == nullptr ? rest : lines_size + 1;
  std::vector<unsigned char> bytes(data + 1 + data_start, data + size);
  if (kWideMoves && bytes.size() > kWideDataBytes) bytes.resize(kWideDataBytes);
  std::vector<unsigned char> copy(bytes);
  unsigned char* text = copy.empty() ? nullptr : copy.data();
  static unsigned char none[1];
  if (text == nullptr) text = none;
  int length = static_cast<int>(copy.size());

  KeywordIndex index;
  build_keyword_index(sets.sets.data(), static_cast<int>(sets.sets.size()), &index);
  FUZZ_CHECK(!kWideMoves || !index.narrow, "the filler sets left the index narrow");
  // The pass counter close to its wrap, so the passes below cross it.
  if (flags & 1) index.pass = UINT32_MAX - 1;
  compare(&index, sets, text, length, false, "whole");
  compare(&index, sets, text, length, true, "whole");
  compare(&index, sets, text, length / 2, true, "first half");
  compare(&index, sets, text + length / 2, length - length / 2, false, "second half");
  compare(&index, sets, text, 0, true, "empty");
  FUZZ_CHECK(copy == bytes, "the search changed the data");
  return 0;
}
