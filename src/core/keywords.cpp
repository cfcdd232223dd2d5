#include "core/keywords.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/ascii.h"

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

// The widest step of the start filter that the processor allows.
int widest_start_step();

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
  std::memset(index->start_set, 0, sizeof index->start_set);
  index->start_width = 0;
  index->keyword_text.clear();
  index->bucket_start.assign(kStartBuckets + 1, 0);
  index->bucket_keywords.assign(keywords.size(), StartKeyword{});
  if (keywords.empty()) return;
  size_t shortest = keywords[0].size();
  for (std::string_view keyword : keywords) shortest = std::min(shortest, keyword.size());
  const int width = static_cast<int>(std::min<size_t>(shortest, kStartBytes));
  index->start_width = width;
  std::vector<uint32_t> bucket(keywords.size());
  std::vector<StartKeyword> entry(keywords.size());
  for (size_t k = 0; k < keywords.size(); ++k) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(keywords[k].data());
    for (int j = 0; j < width; ++j) {
      // A bit per high nibble, split over two masks of eight bits.
      index->start_masks[j][bytes[j] >> 7][bytes[j] & 15] |= static_cast<uint8_t>(1u << (bytes[j] >> 4 & 7));
      index->start_set[j][bytes[j] >> 3] |= static_cast<uint8_t>(1u << (bytes[j] & 7));
    }
    StartKeyword& own = entry[k];
    const size_t in_head = std::min(keywords[k].size(), sizeof own.head);
    std::memcpy(own.head, bytes, in_head);
    own.head_mask = (1u << in_head) - 1;
    own.number = static_cast<int32_t>(k);
    own.offset = static_cast<int32_t>(index->keyword_text.size());
    own.bytes = static_cast<int32_t>(keywords[k].size());
    index->keyword_text.append(keywords[k]);
    bucket[k] = start_bucket(bytes, width);
    ++index->bucket_start[bucket[k] + 1];
  }
  for (uint32_t b = 0; b < kStartBuckets; ++b) index->bucket_start[b + 1] += index->bucket_start[b];
  std::vector<int32_t> filled(index->bucket_start.begin(), index->bucket_start.end() - 1);
  for (size_t k = 0; k < keywords.size(); ++k) index->bucket_keywords[static_cast<size_t>(filled[bucket[k]]++)] = entry[k];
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
  index->start_step = widest_start_step();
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

#if PURGEX_START_FILTER
// The 16 bytes at data[from] as a vector, zero past length.
__attribute__((target("sse2"))) inline __m128i head_bytes(const unsigned char* data, int from, int length) {
  if (length - from >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
  unsigned char bytes[16] = {};
  for (int i = 0; i < length - from; ++i) bytes[i] = data[from + i];
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Marks each keyword that occurs at data[from], among those that begin with
// the bytes of its bucket. The first 16 bytes are compared at once, the
// rest of a longer keyword only when those agree. Returns the keywords
// compared.
__attribute__((target("sse2"))) int match_bucket(KeywordIndex* index, const unsigned char* data, int from,
                                                 int length) {
  const uint32_t bucket = start_bucket(data + from, index->start_width);
  const int32_t first = index->bucket_start[bucket];
  const int32_t last = index->bucket_start[bucket + 1];
  if (first == last) return 0;
  const __m128i head = head_bytes(data, from, length);
  for (int32_t i = first; i < last; ++i) {
    const StartKeyword& keyword = index->bucket_keywords[static_cast<size_t>(i)];
    const auto same = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keyword.head)))));
    if ((same & keyword.head_mask) != keyword.head_mask || keyword.bytes > length - from) continue;
    if (keyword.bytes > 16 && std::memcmp(data + from + 16, index->keyword_text.data() + keyword.offset + 16,
                                          static_cast<size_t>(keyword.bytes - 16)) != 0)
      continue;
    uint32_t& seen = index->seen[static_cast<size_t>(keyword.number)];
    if (seen != index->pass) {
      seen = index->pass;
      ++index->found;
    }
  }
  return last - first;
}

// True when byte is one of the values start_set[j] holds.
inline bool start_byte(const KeywordIndex& index, int j, unsigned char byte) {
  return (index.start_set[j][byte >> 3] >> (byte & 7) & 1) != 0;
}

// The places of data where a keyword may begin, taken as the filter finds
// them: the keywords of the bucket are compared at each. Each place taken
// costs about as much as a few bytes of the automaton's walk, and so does
// each keyword compared there; when so many places pass that the
// automaton's one walk would cost less, the search is left unfinished.
//
// A text search ends at the first zero byte, which the filter finds on its
// way: no keyword holds a zero byte, so no place whose bytes hold one
// passes, and no keyword occurrence that begins before the zero reaches
// past it. Only the places from the zero on are left out.
struct StartSearch {
  KeywordIndex* index;
  const unsigned char* data;
  int size;      // bytes of data that may be read
  int budget;    // what is left of the cost of the automaton's walk
  bool ended;    // a text search has met its zero byte

  // Takes the places base + i for each bit i of lanes; false when the
  // budget is spent.
  bool take(uint64_t lanes, int base) {
    constexpr int kPlaceCost = 4;
    constexpr int kCompareCost = 4;
    for (; lanes != 0; lanes &= lanes - 1) {
      const int from = base + __builtin_ctzll(lanes);
      budget -= kPlaceCost + kCompareCost * match_bucket(index, data, from, size);
      if (budget < 0) return false;
    }
    return true;
  }

  // Takes the places of lanes that lie before the first zero byte of
  // zeros (bit i for data[base + i]), and ends the search there.
  bool take_before(uint64_t lanes, uint64_t zeros, int base) {
    if (zeros != 0) {
      const int zero = __builtin_ctzll(zeros);
      lanes &= zero == 0 ? 0 : ~uint64_t{0} >> (64 - zero);
      ended = true;
    }
    return take(lanes, base);
  }

  // The places, one at a time.
  template <int Width, bool Text>
  bool take_each() {
    for (int p = 0; p + Width <= size; ++p) {
      if (Text && data[p] == 0) {
        ended = true;
        return true;
      }
      bool starts = true;
      for (int j = 0; j < Width; ++j) starts = starts && start_byte(*index, j, data[p + j]);
      if (starts && !take(1, p)) return false;
    }
    return true;
  }
};

// The nibble masks of start_masks[j] test a vector of bytes with pshufb:
// the low nibble picks the mask byte (of the first mask for bytes below
// 0x80, of the second for the others: pshufb gives zero where the index has
// its top bit), the high nibble picks the bit in it. The first byte is
// tested alone first: where it passes nowhere and (in a text search) is
// never zero, the other bytes are not looked at.

// Lanes of the 16 places at `at` whose first Width bytes pass the filter;
// for a text search, zeros gets the lanes of zero bytes at `at`.
template <int Width, bool Text>
__attribute__((target("ssse3"))) inline uint32_t places_16(const KeywordIndex& index, const unsigned char* at,
                                                           uint32_t* zeros) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i nibble = _mm_set1_epi8(15);
  const __m128i bit_of = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  __m128i none = _mm_setzero_si128();
  *zeros = 0;
  for (int j = 0; j < Width; ++j) {
    const auto* masks = reinterpret_cast<const __m128i*>(index.start_masks[j]);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j));
    const __m128i mask = _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(masks), bytes),
                                      _mm_shuffle_epi8(_mm_loadu_si128(masks + 1), _mm_xor_si128(bytes, top)));
    const __m128i bit = _mm_shuffle_epi8(bit_of, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    none = _mm_or_si128(none, _mm_cmpeq_epi8(_mm_and_si128(mask, bit), _mm_setzero_si128()));
    if (j == 0) {
      if (Text) *zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
      if (_mm_movemask_epi8(none) == 0xFFFF && *zeros == 0) return 0;
    }
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(none)) ^ 0xFFFFu;
}

// The base of the first step from p on whose lanes (or, for a text
// search, zeros) are not empty, or else places; its lanes and zeros go to
// the last two. The steps are of 16 places from p on, and the last one
// ends at the last place, its places before p left out; there are at least
// 16 places. Out of line, so that the calls made for the places taken do
// not push the filter's vectors out of registers in its loop.
template <int Width, bool Text>
__attribute__((target("ssse3"), noinline)) int next_16(const KeywordIndex& index, const unsigned char* data, int p,
                                                       int places, uint32_t* lanes, uint32_t* zeros) {
  uint32_t found, zero;
  for (; p + 16 <= places; p += 16) {
    found = places_16<Width, Text>(index, data + p, &zero);
    if ((found | zero) != 0) {
      *lanes = found;
      *zeros = zero;
      return p;
    }
  }
  if (p < places) {
    const int last = places - 16;
    const int done = p - last;
    found = places_16<Width, Text>(index, data + last, &zero) >> done << done;
    zero = zero >> done << done;
    if ((found | zero) != 0) {
      *lanes = found;
      *zeros = zero;
      return last;
    }
  }
  return places;
}

// The places, step after step of next_16. Data too short for one step is
// filtered place by place.
template <int Width, bool Text>
bool take_16(StartSearch* search) {
  const int places = search->size - Width + 1;
  if (places < 16) return search->take_each<Width, Text>();
  uint32_t lanes, zeros;
  int p = 0;
  while ((p = next_16<Width, Text>(*search->index, search->data, p, places, &lanes, &zeros)) < places) {
    if (!search->take_before(lanes, zeros, p)) return false;
    if (search->ended) return true;
    p += 16;
  }
  return true;
}

// Lanes of the 32 places at `at`, as places_16 gives them for 16.
template <int Width, bool Text>
__attribute__((target("avx2"))) inline uint32_t places_32(const __m256i (&masks)[Width][2], const unsigned char* at,
                                                          uint32_t* zeros) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i bit_of = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  __m256i none = _mm256_setzero_si256();
  *zeros = 0;
  for (int j = 0; j < Width; ++j) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j));
    const __m256i mask = _mm256_or_si256(_mm256_shuffle_epi8(masks[j][0], bytes),
                                         _mm256_shuffle_epi8(masks[j][1], _mm256_xor_si256(bytes, top)));
    const __m256i bit = _mm256_shuffle_epi8(bit_of, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    none = _mm256_or_si256(none, _mm256_cmpeq_epi8(_mm256_and_si256(mask, bit), _mm256_setzero_si256()));
    if (j == 0) {
      if (Text) *zeros = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
      if (_mm256_movemask_epi8(none) == -1 && *zeros == 0) return 0;
    }
  }
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}

// As next_16, for steps of 32 places; there are at least 32.
template <int Width, bool Text>
__attribute__((target("avx2"), noinline)) int next_32(const KeywordIndex& index, const unsigned char* data, int p,
                                                      int places, uint32_t* lanes, uint32_t* zeros) {
  __m256i masks[Width][2];
  for (int j = 0; j < Width; ++j) {
    for (int half = 0; half < 2; ++half) {
      const auto* mask = reinterpret_cast<const __m128i*>(index.start_masks[j][half]);
      masks[j][half] = _mm256_broadcastsi128_si256(_mm_loadu_si128(mask));
    }
  }
  uint32_t found, zero;
  for (; p + 32 <= places; p += 32) {
    found = places_32<Width, Text>(masks, data + p, &zero);
    if ((found | zero) != 0) {
      *lanes = found;
      *zeros = zero;
      return p;
    }
  }
  if (p < places) {
    const int last = places - 32;
    const int done = p - last;
    found = places_32<Width, Text>(masks, data + last, &zero) >> done << done;
    zero = zero >> done << done;
    if ((found | zero) != 0) {
      *lanes = found;
      *zeros = zero;
      return last;
    }
  }
  return places;
}

// The places, step after step of next_32; data too short for one step goes
// to take_16.
template <int Width, bool Text>
bool take_32(StartSearch* search) {
  const int places = search->size - Width + 1;
  if (places < 32) return take_16<Width, Text>(search);
  uint32_t lanes, zeros;
  int p = 0;
  while ((p = next_32<Width, Text>(*search->index, search->data, p, places, &lanes, &zeros)) < places) {
    if (!search->take_before(lanes, zeros, p)) return false;
    if (search->ended) return true;
    p += 32;
  }
  return true;
}

#define PURGEX_AVX512 "avx512f,avx512bw,avx512vbmi"

// Lanes of the 64 places at `at` whose first Width bytes pass the filter,
// among those of valid, and as places_16 the zero bytes of a text search;
// the bytes of the places outside valid are not read. vpermb looks each
// byte's bit up in start_set: by the byte shifted right by three (its low
// five bits; start_set is held twice over, so the sixth bit, which the
// 16-bit shift fills from the next byte, picks the same byte) and by its
// low three bits for the bit in it.
template <int Width, bool Text, bool Whole>
__attribute__((target(PURGEX_AVX512))) inline uint64_t places_64(const __m512i (&sets)[Width], const unsigned char* at,
                                                                 __mmask64 valid, uint64_t* zeros) {
  const __m512i bit_of = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  __mmask64 lanes = valid;
  *zeros = 0;
  for (int j = 0; j < Width; ++j) {
    const __m512i bytes = Whole ? _mm512_loadu_si512(at + j) : _mm512_maskz_loadu_epi8(valid, at + j);
    // The zero-masked forms under an all-ones mask: the plain ones start
    // from an undefined vector that GCC 12 warns of.
    const __m512i set_byte = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_srli_epi16(bytes, 3), sets[j]);
    lanes = _mm512_mask_test_epi8_mask(lanes, set_byte, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, bytes, bit_of));
    if (j == 0) {
      if (Text) *zeros = _mm512_mask_testn_epi8_mask(valid, bytes, bytes);
      if ((lanes | *zeros) == 0) return 0;
    }
  }
  return lanes;
}

// As next_16, for steps of 64 places, of any number of places: the places
// past the last whole step make one masked step.
template <int Width, bool Text>
__attribute__((target(PURGEX_AVX512), noinline)) int next_64(const KeywordIndex& index, const unsigned char* data, int p,
                                                             int places, uint64_t* lanes, uint64_t* zeros) {
  __m512i sets[Width];
  for (int j = 0; j < Width; ++j) {
    const auto* set = reinterpret_cast<const __m256i*>(index.start_set[j]);
    sets[j] = _mm512_maskz_broadcast_i64x4(0xFF, _mm256_loadu_si256(set));
  }
  uint64_t found, zero;
  for (; p + 64 <= places; p += 64) {
    found = places_64<Width, Text, true>(sets, data + p, ~__mmask64{0}, &zero);
    if ((found | zero) != 0) {
      *lanes = found;
      *zeros = zero;
      return p;
    }
  }
  if (p < places) {
    const __mmask64 valid = ~uint64_t{0} >> (64 - (places - p));
    found = places_64<Width, Text, false>(sets, data + p, valid, &zero);
    if ((found | zero) != 0) {
      *lanes = found;
      *zeros = zero;
      return p;
    }
  }
  return places;
}

// The places, step after step of next_64.
template <int Width, bool Text>
bool take_64(StartSearch* search) {
  const int places = search->size - Width + 1;
  uint64_t lanes, zeros;
  int p = 0;
  while ((p = next_64<Width, Text>(*search->index, search->data, p, places, &lanes, &zeros)) < places) {
    if (!search->take_before(lanes, zeros, p)) return false;
    if (search->ended) return true;
    p += 64;
  }
  return true;
}

// The widest step the processor allows.
int widest_start_step() {
  static const int widest =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")
          ? 64
      : __builtin_cpu_supports("avx2")  ? 32
      : __builtin_cpu_supports("ssse3") ? 16
                                        : 0;
  return widest;
}

template <int Width, bool Text>
bool search_starts_of(StartSearch* search, int step) {
  switch (step) {
    case 64: return take_64<Width, Text>(search);
    case 32: return take_32<Width, Text>(search);
    default: return take_16<Width, Text>(search);
  }
}

template <int Width>
bool search_starts_of(StartSearch* search, int step, bool byte_search) {
  return byte_search ? search_starts_of<Width, false>(search, step) : search_starts_of<Width, true>(search, step);
}
#else
int widest_start_step() { return 0; }
#endif

// The search by the start filter where the processor and the keywords
// allow it, of the size bytes of data or, for a text search, those before
// the first zero byte; false when it was not made or not finished.
bool search_starts(KeywordIndex* index, const unsigned char* data, int size, bool byte_search) {
  const int step = std::min(index->start_step, widest_start_step());
#if PURGEX_START_FILTER
  if (step >= 16) {
    // The budget of the bytes that may be searched: a text search's are
    // known only once its zero byte is met.
    StartSearch search{index, data, size, size, false};
    switch (index->start_width) {
      case 1: return search_starts_of<1>(&search, step, byte_search);
      case 2: return search_starts_of<2>(&search, step, byte_search);
      case 3: return search_starts_of<3>(&search, step, byte_search);
      default: return false;
    }
  }
#else
  (void)index, (void)data, (void)size, (void)byte_search, (void)step;
#endif
  return false;
}

}  // namespace

void build_folded_keyword_index(const KeywordSet* sets, int count, KeywordIndex* index) {
  std::vector<std::string> words;
  std::vector<KeywordSet> folded(static_cast<size_t>(std::max(count, 0)));
  words.reserve(folded.size() * kKeywordSlots);
  for (size_t i = 0; i < folded.size(); ++i) {
    for (int k = 0; k < keyword_count(sets[i]); ++k) {
      std::string& word = words.emplace_back(sets[i].keywords[k]);
      for (char& c : word) c = ascii_upper(c);
      folded[i].keywords[k] = word.c_str();
    }
  }
  build_keyword_index(folded.data(), count, index);
  index->fold_case = true;
}

// The searched bytes upper-cased into the index's own copy.
static const unsigned char* folded_bytes(KeywordIndex* index, const unsigned char* data, int size) {
  index->folded.resize(static_cast<size_t>(std::max(size, 0)));
  for (int i = 0; i < size; ++i) index->folded[i] = static_cast<unsigned char>(ascii_upper(static_cast<char>(data[i])));
  return index->folded.data();
}

int keyword_sets_match(KeywordIndex* index, const unsigned char* data, int size, bool byte_search) {
  if (index->fold_case) data = folded_bytes(index, data, size);
  start_pass(index);
  if (!search_starts(index, data, size, byte_search)) {
    // Marks of an unfinished start search would cut the walk's output chains short.
    start_pass(index);
    const int length = searched_length(data, size, byte_search);
    if (index->narrow) walk_moves(index, index->next16, data, length);
    else walk_moves(index, index->next32, data, length);
  }
  return first_complete_set(*index);
}
