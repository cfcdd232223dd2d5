#include "core/keywords.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PURGEX_START_FILTER 1
#else
#define PURGEX_START_FILTER 0
#endif

namespace {

int keyword_count(const KeywordSet& set) {
  int count = 0;
  while (count < kKeywordSlots && set.keywords[count] != nullptr) ++count;
  return count;
}

// Numbers the distinct keywords and records each set's distinct keywords
// by number.
std::vector<std::string_view> collect_keywords(const KeywordSet* sets, int count, KeywordIndex* index) {
  std::vector<std::string_view> distinct;
  std::unordered_map<std::string_view, int32_t> number;
  index->set_keywords.assign(static_cast<size_t>(count), {});
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < keyword_count(sets[i]); ++k) {
      std::string_view keyword(sets[i].keywords[k]);
      auto [at, added] = number.try_emplace(keyword, static_cast<int32_t>(distinct.size()));
      if (added) distinct.push_back(keyword);
      std::vector<int32_t>& own = index->set_keywords[static_cast<size_t>(i)];
      if (std::find(own.begin(), own.end(), at->second) == own.end()) own.push_back(at->second);
    }
  }
  return distinct;
}

// Buckets of the keywords by their first bytes.
constexpr int kStartBucketBits = 10;
constexpr uint32_t kStartBuckets = 1u << kStartBucketBits;

// Bytes that occur in no keyword share class 0: they always lead back to the
// root, so the table needs a column only for the bytes keywords use.
void assign_byte_classes(const std::vector<std::string_view>& keywords, KeywordIndex* index) {
  std::memset(index->byte_class, 0, sizeof index->byte_class);
  index->class_count = 1;
  for (std::string_view keyword : keywords) {
    for (char c : keyword) {
      uint8_t& byte_class = index->byte_class[static_cast<unsigned char>(c)];
      if (byte_class == 0) byte_class = static_cast<uint8_t>(index->class_count++);
    }
  }
}

// The move table of index in its width.
std::vector<uint16_t>& moves(KeywordIndex* index, uint16_t) { return index->next16; }
std::vector<int32_t>& moves(KeywordIndex* index, int32_t) { return index->next32; }

// A missing move while the trie is built.
template <typename State>
constexpr State kNoMove = std::numeric_limits<State>::max();

template <typename State>
int32_t add_state(KeywordIndex* index) {
  std::vector<State>& next = moves(index, State{});
  next.resize(next.size() + static_cast<size_t>(index->class_count), kNoMove<State>);
  index->keyword_of.push_back(-1);
  index->output_link.push_back(-1);
  return static_cast<int32_t>(index->keyword_of.size() - 1);
}

template <typename State>
void insert_keyword(std::string_view keyword, int32_t number, KeywordIndex* index) {
  std::vector<State>& next = moves(index, State{});
  size_t state = 0;
  for (char c : keyword) {
    size_t slot = state * index->class_count + index->byte_class[static_cast<unsigned char>(c)];
    if (next[slot] == kNoMove<State>) {
      const State child = static_cast<State>(add_state<State>(index));
      next[slot] = child;
    }
    state = static_cast<size_t>(next[slot]);
  }
  index->keyword_of[state] = number;
}

// Breadth-first over the trie: each missing move becomes the move of the
// longest proper suffix state, so the search makes exactly one move a byte.
template <typename State>
void complete_moves(KeywordIndex* index) {
  std::vector<State>& next = moves(index, State{});
  const size_t classes = static_cast<size_t>(index->class_count);
  std::vector<State> queue;
  std::vector<State> suffix(index->keyword_of.size(), 0);
  for (size_t c = 0; c < classes; ++c) {
    State& move = next[c];
    if (move == kNoMove<State>) move = 0;
    else if (move > 0) queue.push_back(move);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const size_t state = static_cast<size_t>(queue[head]);
    const size_t fallback = static_cast<size_t>(suffix[state]);
    for (size_t c = 0; c < classes; ++c) {
      State& move = next[state * classes + c];
      const State fallback_move = next[fallback * classes + c];
      if (move == kNoMove<State>) {
        move = fallback_move;
        continue;
      }
      const size_t to = static_cast<size_t>(move);
      const size_t via = static_cast<size_t>(fallback_move);
      suffix[to] = fallback_move;
      index->output_link[to] = index->keyword_of[via] >= 0 ? static_cast<int32_t>(via) : index->output_link[via];
      queue.push_back(move);
    }
  }
}

template <typename State>
void build_moves(const std::vector<std::string_view>& keywords, KeywordIndex* index) {
  size_t bound = 1;
  for (std::string_view keyword : keywords) bound += keyword.size();
  // Reserved, not touched: only the states made take memory.
  moves(index, State{}).reserve(bound * static_cast<size_t>(index->class_count));
  add_state<State>(index);
  for (size_t k = 0; k < keywords.size(); ++k) insert_keyword<State>(keywords[k], static_cast<int32_t>(k), index);
  complete_moves<State>(index);
}

// The keywords of the set that has the fewest.
int fewest_keywords(const KeywordIndex& index) {
  size_t fewest = 0;
  for (size_t i = 0; i < index.set_keywords.size(); ++i) {
    if (i == 0 || index.set_keywords[i].size() < fewest) fewest = index.set_keywords[i].size();
  }
  return static_cast<int>(fewest);
}

// A new pass number, so that nothing seen in an earlier pass counts.
void start_pass(KeywordIndex* index) {
  index->found = 0;
  if (++index->pass == 0) {
    std::fill(index->seen.begin(), index->seen.end(), 0u);
    index->pass = 1;
  }
}

// Marks every keyword that ends at state. A keyword already marked in this
// pass had all the shorter ones on its output chain marked with it, so the
// walk stops there.
void mark_keywords(KeywordIndex* index, int32_t state) {
  int32_t at = index->keyword_of[static_cast<size_t>(state)] >= 0 ? state : index->output_link[static_cast<size_t>(state)];
  while (at >= 0) {
    uint32_t& seen = index->seen[static_cast<size_t>(index->keyword_of[static_cast<size_t>(at)])];
    if (seen == index->pass) return;
    seen = index->pass;
    ++index->found;
    at = index->output_link[static_cast<size_t>(at)];
  }
}

int first_complete_set(const KeywordIndex& index) {
  // Too few keywords seen for any set to be whole.
  if (index.found < index.fewest) return 0;
  for (size_t i = 0; i < index.set_keywords.size(); ++i) {
    const auto& keywords = index.set_keywords[i];
    if (std::all_of(keywords.begin(), keywords.end(),
                    [&](int32_t k) { return index.seen[static_cast<size_t>(k)] == index.pass; }))
      return static_cast<int>(i) + 1;
  }
  return 0;
}

// The text search ends at the first zero byte.
int searched_length(const unsigned char* data, int size, bool byte_search) {
  if (byte_search) return size;
  const void* zero = std::memchr(data, 0, static_cast<size_t>(size));
  return zero == nullptr ? size : static_cast<int>(static_cast<const unsigned char*>(zero) - data);
}

// The bucket of the width bytes at data.
inline uint32_t start_bucket(const unsigned char* data, int width) {
  uint32_t key = data[0];
  if (width > 1) key |= static_cast<uint32_t>(data[1]) << 8;
  if (width > 2) key |= static_cast<uint32_t>(data[2]) << 16;
  return (key * 0x9E3779B1u) >> (32 - kStartBucketBits);
}

// The start filter: for each of the first start_width bytes of a keyword
// occurrence, the byte values that a keyword has there. A keyword shorter
// than three bytes makes start_width its length, so that every keyword has
// all the bytes the filter looks at. The keywords are kept by the bucket of
// those bytes, for the comparison at each place that passes the filter.
void build_starts(const std::vector<std::string_view>& keywords, KeywordIndex* index) {
  std::memset(index->start_masks, 0, sizeof index->start_masks);
  index->start_width = 0;
  index->keyword_text.clear();
  index->keyword_start.assign(1, 0);
  index->bucket_start.assign(kStartBuckets + 1, 0);
  index->bucket_keywords.assign(keywords.size(), 0);
  if (keywords.empty()) return;
  size_t shortest = keywords[0].size();
  for (std::string_view keyword : keywords) shortest = std::min(shortest, keyword.size());
  const int width = static_cast<int>(std::min<size_t>(shortest, kStartBytes));
  index->start_width = width;
  std::vector<uint32_t> bucket(keywords.size());
  for (size_t k = 0; k < keywords.size(); ++k) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(keywords[k].data());
    for (int j = 0; j < width; ++j) {
      // A bit per high nibble, split over two masks of eight bits.
      index->start_masks[j][bytes[j] >> 7][bytes[j] & 15] |= static_cast<uint8_t>(1u << (bytes[j] >> 4 & 7));
    }
    index->keyword_text.append(keywords[k]);
    index->keyword_start.push_back(static_cast<int32_t>(index->keyword_text.size()));
    bucket[k] = start_bucket(bytes, width);
    ++index->bucket_start[bucket[k] + 1];
  }
  for (uint32_t b = 0; b < kStartBuckets; ++b) index->bucket_start[b + 1] += index->bucket_start[b];
  std::vector<int32_t> filled(index->bucket_start.begin(), index->bucket_start.end() - 1);
  for (size_t k = 0; k < keywords.size(); ++k) index->bucket_keywords[static_cast<size_t>(filled[bucket[k]]++)] = static_cast<int32_t>(k);
}

}  // namespace

void build_keyword_index(const KeywordSet* sets, int count, KeywordIndex* index) {
  index->next16 = {};
  index->next32 = {};
  index->keyword_of.clear();
  index->output_link.clear();
  const std::vector<std::string_view> keywords = collect_keywords(sets, count, index);
  assign_byte_classes(keywords, index);
  size_t bytes = 0;
  for (std::string_view keyword : keywords) bytes += keyword.size();
  // The root and one state per keyword byte at most; kNoMove stays free.
  index->narrow = bytes + 1 < kNoMove<uint16_t>;
  if (index->narrow) build_moves<uint16_t>(keywords, index);
  else build_moves<int32_t>(keywords, index);
  index->reports.resize(index->keyword_of.size());
  for (size_t state = 0; state < index->reports.size(); ++state)
    index->reports[state] = index->keyword_of[state] >= 0 || index->output_link[state] >= 0;
  index->longest = 1;
  for (std::string_view keyword : keywords) index->longest = std::max(index->longest, static_cast<int>(keyword.size()));
  build_starts(keywords, index);
  index->seen.assign(keywords.size(), 0u);
  index->pass = 0;
  index->fewest = fewest_keywords(*index);
}

namespace {

// Marks the keywords that end at state, when some do.
inline void mark_if_reporting(KeywordIndex* index, size_t state) {
  if (index->reports[state] != 0) mark_keywords(index, static_cast<int32_t>(state));
}

// One move a byte over data[from, to), marking what ends on the way.
template <typename State>
void walk_lane(KeywordIndex* index, const State* next, const unsigned char* data, int from, int to) {
  const size_t classes = static_cast<size_t>(index->class_count);
  size_t state = 0;
  for (int p = from; p < to; ++p) {
    state = static_cast<size_t>(next[state * classes + index->byte_class[data[p]]]);
    mark_if_reporting(index, state);
  }
}

// Each move waits for the one before it, so one walk is bound by the time a
// move takes to load. Four walks over four stretches of the data, taken in
// step, keep four loads under way. Every stretch but the first starts
// longest - 1 bytes before the end of the one before it, so each keyword
// occurrence lies whole in some stretch; an automaton started at the root
// finds exactly the occurrences that lie whole in what it walks.
template <typename State>
void walk_moves(KeywordIndex* index, const std::vector<State>& moves, const unsigned char* data, int length) {
  const int steps = (length + 3) / 4 + index->longest - 1;
  if (steps * 2 > length) {
    walk_lane(index, moves.data(), data, 0, length);
    return;
  }
  const State* next = moves.data();
  const uint8_t* byte_class = index->byte_class;
  const uint8_t* reports = index->reports.data();
  const size_t classes = static_cast<size_t>(index->class_count);
  // The stretches start evenly from 0 to last, the last one ending the data.
  const std::ptrdiff_t last = length - steps;
  const unsigned char* lane0 = data;
  const unsigned char* lane1 = data + last / 3;
  const unsigned char* lane2 = data + last * 2 / 3;
  const unsigned char* lane3 = data + last;
  size_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int p = 0; p < steps; ++p) {
    s0 = static_cast<size_t>(next[s0 * classes + byte_class[lane0[p]]]);
    s1 = static_cast<size_t>(next[s1 * classes + byte_class[lane1[p]]]);
    s2 = static_cast<size_t>(next[s2 * classes + byte_class[lane2[p]]]);
    s3 = static_cast<size_t>(next[s3 * classes + byte_class[lane3[p]]]);
    if ((reports[s0] | reports[s1] | reports[s2] | reports[s3]) != 0) {
      mark_if_reporting(index, s0);
      mark_if_reporting(index, s1);
      mark_if_reporting(index, s2);
      mark_if_reporting(index, s3);
    }
  }
}

// Marks each keyword that occurs at data[from], among those that begin with
// the bytes of its bucket. Returns the keywords compared.
int match_bucket(KeywordIndex* index, const unsigned char* data, int from, int length) {
  const uint32_t bucket = start_bucket(data + from, index->start_width);
  const int32_t first = index->bucket_start[bucket];
  const int32_t last = index->bucket_start[bucket + 1];
  for (int32_t i = first; i < last; ++i) {
    const auto keyword = static_cast<size_t>(index->bucket_keywords[static_cast<size_t>(i)]);
    const int32_t start = index->keyword_start[keyword];
    const int32_t bytes = index->keyword_start[keyword + 1] - start;
    if (bytes > length - from || std::memcmp(data + from, index->keyword_text.data() + start, static_cast<size_t>(bytes)) != 0)
      continue;
    if (index->seen[keyword] != index->pass) {
      index->seen[keyword] = index->pass;
      ++index->found;
    }
  }
  return last - first;
}

#if PURGEX_START_FILTER
// Lanes of bytes whose value is one of those start_masks[j] holds, as bits.
__attribute__((target("ssse3"))) inline uint32_t start_lanes(const KeywordIndex& index, int j, __m128i bytes) {
  const __m128i nibble = _mm_set1_epi8(15);
  const __m128i low = _mm_and_si128(bytes, nibble);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  // The bit of each high nibble in the mask that holds it, none in the other.
  const __m128i bits_low_half = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i bits_high_half = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128);
  const auto* masks = reinterpret_cast<const __m128i*>(index.start_masks[j]);
  const __m128i in_low_half = _mm_and_si128(_mm_shuffle_epi8(_mm_loadu_si128(masks), low),
                                            _mm_shuffle_epi8(bits_low_half, high));
  const __m128i in_high_half = _mm_and_si128(_mm_shuffle_epi8(_mm_loadu_si128(masks + 1), low),
                                             _mm_shuffle_epi8(bits_high_half, high));
  const __m128i none = _mm_cmpeq_epi8(_mm_or_si128(in_low_half, in_high_half), _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_movemask_epi8(none)) ^ 0xFFFFu;
}

// True when byte is one of the values start_masks[j] holds.
inline bool start_byte(const KeywordIndex& index, int j, unsigned char byte) {
  return (index.start_masks[j][byte >> 7][byte & 15] >> (byte >> 4 & 7) & 1) != 0;
}

// Compares the keywords of its bucket at every place whose first Width
// bytes pass the start filter: every keyword occurrence begins at such a
// place. Sixteen places are filtered at once. Each place taken costs about
// as much as a few bytes of the automaton's walk, and so does each keyword
// compared there; false, with the search unfinished, when there are so
// many that the automaton's one walk would cost less.
template <int Width>
__attribute__((target("ssse3"))) bool search_starts_of(KeywordIndex* index, const unsigned char* data, int length) {
  constexpr int kPlaceCost = 4;
  constexpr int kCompareCost = 4;
  int budget = length;
  int p = 0;
  auto compare_at = [&](int from) {
    budget -= kPlaceCost + kCompareCost * match_bucket(index, data, from, length);
    return budget >= 0;
  };
  for (; p + 16 + Width - 1 <= length; p += 16) {
    uint32_t lanes = start_lanes(*index, 0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p)));
    if constexpr (Width > 1)
      lanes &= start_lanes(*index, 1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 1)));
    if constexpr (Width > 2)
      lanes &= start_lanes(*index, 2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 2)));
    for (; lanes != 0; lanes &= lanes - 1) {
      if (!compare_at(p + __builtin_ctz(lanes))) return false;
    }
  }
  for (; p + Width <= length; ++p) {
    bool starts = true;
    for (int j = 0; j < Width; ++j) starts = starts && start_byte(*index, j, data[p + j]);
    if (starts && !compare_at(p)) return false;
  }
  return true;
}

bool have_ssse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

// The search by the start filter where the processor and the keywords
// allow it; false when it was not made or not finished.
bool search_starts(KeywordIndex* index, const unsigned char* data, int length) {
#if PURGEX_START_FILTER
  if (!have_ssse3()) return false;
  switch (index->start_width) {
    case 1: return search_starts_of<1>(index, data, length);
    case 2: return search_starts_of<2>(index, data, length);
    case 3: return search_starts_of<3>(index, data, length);
    default: return false;
  }
#else
  (void)index, (void)data, (void)length;
  return false;
#endif
}

}  // namespace

int keyword_sets_match(KeywordIndex* index, const unsigned char* data, int size, bool byte_search) {
  start_pass(index);
  const int length = searched_length(data, size, byte_search);
  if (!search_starts(index, data, length)) {
    // Marks of an unfinished start search would cut the walk's output chains short.
    start_pass(index);
    if (index->narrow) walk_moves(index, index->next16, data, length);
    else walk_moves(index, index->next32, data, length);
  }
  return first_complete_set(*index);
}
