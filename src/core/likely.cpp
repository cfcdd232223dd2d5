#include "core/likely.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kDosEnd = 0x1A;

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(unsigned char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
constexpr unsigned char lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 32) : c; }
constexpr bool is_hex(unsigned char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
// A digit, or the letter o that elite spelling writes for 0 ("14.4oo").
constexpr bool is_digit_or_o(unsigned char c) { return is_digit(c) || lower(c) == 'o'; }

// ---- The text without its colour codes ------------------------------------

// Control bytes that a text may hold besides the tab, line feed, form
// feed, carriage return and the ESC of colour codes: a window with more is
// a program's or an archive's bytes, and no text.
constexpr int kMostControlBytes = 8;

// Where the text ends (a zero byte, the DOS end-of-file mark), where a
// colour code may begin, the carriage return that is dropped and the
// control bytes that are counted: every other byte is copied as it is.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 0x20; ++c) special[c] = c != '\t' && c != '\n';
  special['|'] = special['@'] = true;
  return special;
}();

#if defined(__SSE2__)
uint32_t mask_of(__m128i bytes) { return static_cast<uint32_t>(_mm_movemask_epi8(bytes)); }

// The bytes of v from lo to hi, as unsigned values.
__m128i within(__m128i v, unsigned char lo, unsigned char hi) {
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
  const __m128i span = _mm_set1_epi8(static_cast<char>(hi - lo));
  return _mm_cmpeq_epi8(_mm_max_epu8(shifted, span), span);
}

__m128i equal(__m128i v, unsigned char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))); }

// The special bytes (kSpecial) among the 16 at p, a bit each.
uint32_t special_bytes(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_andnot_si128(_mm_or_si128(equal(v, '\t'), equal(v, '\n')), within(v, 0, 0x1F));
  return mask_of(_mm_or_si128(control, _mm_or_si128(equal(v, '|'), equal(v, '@'))));
}
#else
uint32_t special_bytes(const unsigned char* p) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 16; ++i) mask |= kSpecial[p[i]] ? 1u << i : 0;
  return mask;
}
#endif

// An ANSI sequence at p (ESC): its length, and in *blanks the columns it
// moves the cursor forward (ESC [ n C), which stand for blanks on the
// screen. A lone ESC is one byte; a cut sequence runs to end.
size_t escape_length(const unsigned char* p, const unsigned char* end, int* blanks) {
  *blanks = 0;
  if (end - p < 2 || p[1] != '[') return 1;
  const unsigned char* q = p + 2;
  int number = 0;
  while (q < end && *q >= 0x20 && *q <= 0x3F) {
    if (is_digit(*q) && number < 1000) number = number * 10 + (*q - '0');
    ++q;
  }
  if (q == end) return static_cast<size_t>(end - p);
  if (*q == 'C') *blanks = std::min(std::max(number, 1), 80);
  return static_cast<size_t>(q + (*q >= 0x40 && *q <= 0x7E ? 1 : 0) - p);
}

// A pipe colour code at p: | and two digits from 00 to 23.
bool pipe_code(const unsigned char* p, const unsigned char* end) {
  return end - p >= 3 && is_digit(p[1]) && is_digit(p[2]) && (p[1] - '0') * 10 + (p[2] - '0') <= 23;
}

// An @X colour code at p: @X and two hex digits.
bool at_code(const unsigned char* p, const unsigned char* end) {
  return end - p >= 4 && lower(p[1]) == 'x' && is_hex(p[2]) && is_hex(p[3]);
}

// Copies the text of data's window to out without its codes and carriage
// returns, at most limit bytes of it (at most kLikelyWindow); returns its
// length, 0 for a window that holds no text. Sixteen bytes at a time up to
// the next special byte.
size_t strip_codes(const unsigned char* data, size_t size, size_t limit, unsigned char* out) {
  const unsigned char* p = data;
  const unsigned char* const end = data + std::min(size, kLikelyWindow);
  unsigned char* o = out;
  unsigned char* const out_end = out + limit;
  int controls = 0;
  while (p < end && o < out_end) {
    if (end - p >= 16 && out_end - o >= 16) {
      // All 16 are copied; those from the first special byte on are
      // written over by what follows.
      const uint32_t special = special_bytes(p);
      const int plain = special == 0 ? 16 : __builtin_ctz(special);
      std::memcpy(o, p, 16);
      o += plain;
      p += plain;
      if (plain == 16) continue;
    }
    const unsigned char c = *p;
    if (!kSpecial[c]) {
      *o++ = c;
      ++p;
    } else if (c == 0 || c == kDosEnd) {
      break;
    } else if (c == kEscape) {
      int blanks = 0;
      p += escape_length(p, end, &blanks);
      // A cursor move may stand for more blanks than its bytes: the room left bounds them.
      o = std::fill_n(o, std::min(static_cast<size_t>(blanks), static_cast<size_t>(out_end - o)), ' ');
    } else if (c == '|' && pipe_code(p, end)) {
      p += 3;
    } else if (c == '@' && at_code(p, end)) {
      p += 4;
    } else {
      if (c < 0x20 && c != '\r' && c != '\f' && ++controls > kMostControlBytes) return 0;
      if (c != '\r') *o++ = c;
      ++p;
    }
  }
  return static_cast<size_t>(o - out);
}

// ---- Words -----------------------------------------------------------------

// What a word of the text is to the score: a feature's word, or a word that
// a feature of two or three words needs.
enum Word : uint8_t {
  kNoWord,
  kWordBbs,
  kWordSysop,
  kWordBoard,
  kWordNode,
  kWordOnline,
  kWordCall,
  kWordModem,
  kWordRatio,
  kWordTransfer,
  kWordElite,
  kWordNetwork,
  kWordFilePoints,
  kWordWelcome,
  kWordPoints,
  kWordLine,
  kWordSpace,     // space, storage, HD
  // The words that are only looked back on from one of the above.
  kWordTo,
  kWordFile,      // file, files, CD-ROM: what is online
  kWordBulletin,
  kWordStorage,   // MB, megs, GB, gigs
  kWordCount,     // two to ten
  kWordNumber,    // a number from 1 to 99 (a count)
};

// Whether the line pass looks a word up where it stands: a feature's word
// or one that a feature of two or three words starts from. The others are
// read only when such a word looks back or ahead on its line.
constexpr bool looked_for(Word word) { return word != kNoWord && word < kWordTo; }

// The feature each word counts, or kLikelyFeatureCount for none.
constexpr LikelyFeature feature_of(Word word) {
  switch (word) {
    case kWordBbs: return kLikelyBbs;
    case kWordSysop: return kLikelySysop;
    case kWordBoard: return kLikelyBoard;
    case kWordNode: return kLikelyNode;
    case kWordOnline: return kLikelyOnline;
    case kWordCall: return kLikelyCall;
    case kWordModem: return kLikelyModem;
    case kWordRatio: return kLikelyRatio;
    case kWordTransfer: return kLikelyTransfer;
    case kWordElite: return kLikelyElite;
    case kWordNetwork: return kLikelyNetwork;
    case kWordFilePoints: return kLikelyFilePoints;
    default: return kLikelyFeatureCount;
  }
}

struct WordEntry {
  std::string_view text;  // lower case; a final s or z of the text is taken off before a second look
  Word word;
};

// In alphabetical order, for the reader.
constexpr WordEntry kWords[] = {
    {"amiganet", kWordNetwork}, {"baud", kWordModem}, {"bbs", kWordBbs}, {"bbses", kWordBbs},
    {"board", kWordBoard}, {"bps", kWordModem}, {"bulletin", kWordBulletin}, {"call", kWordCall},
    {"caller", kWordCall}, {"cd", kWordFile}, {"cdrom", kWordFile}, {"cosys", kWordSysop},
    {"cosysop", kWordSysop}, {"courier", kWordModem}, {"dial", kWordCall}, {"dovenet", kWordNetwork},
    {"download", kWordTransfer}, {"downloaded", kWordTransfer}, {"downloader", kWordTransfer},
    {"downloading", kWordTransfer}, {"echomail", kWordNetwork}, {"eight", kWordCount}, {"eleet", kWordElite},
    {"elite", kWordElite}, {"fido", kWordNetwork}, {"fidonet", kWordNetwork}, {"file", kWordFile},
    {"filepoint", kWordFilePoints}, {"fileratio", kWordRatio}, {"five", kWordCount}, {"four", kWordCount},
    {"fsxnet", kWordNetwork}, {"gb", kWordStorage}, {"gig", kWordStorage}, {"giga", kWordStorage},
    {"gigabyte", kWordStorage}, {"hd", kWordSpace}, {"hst", kWordModem}, {"ilink", kWordNetwork},
    {"isdn", kWordModem}, {"kall", kWordCall}, {"krad", kWordElite},
    {"leech", kWordElite}, {"leeched", kWordElite}, {"leecher", kWordElite}, {"leeching", kWordElite},
    {"line", kWordLine}, {"mailbox", kWordBoard}, {"mb", kWordStorage}, {"meg", kWordStorage},
    {"mega", kWordStorage}, {"megabyte", kWordStorage}, {"modem", kWordModem}, {"netmail", kWordNetwork},
    {"nine", kWordCount}, {"node", kWordNode}, {"online", kWordOnline}, {"point", kWordPoints},
    {"qwk", kWordNetwork}, {"ratio", kWordRatio}, {"robotics", kWordModem},
    {"seven", kWordCount}, {"six", kWordCount}, {"smartnet", kWordNetwork}, {"space", kWordSpace},
    {"storage", kWordSpace}, {"supra", kWordModem}, {"sysop", kWordSysop}, {"syzop", kWordSysop},
    {"telnet", kWordModem}, {"ten", kWordCount}, {"three", kWordCount}, {"to", kWordTo}, {"two", kWordCount},
    {"upload", kWordTransfer}, {"uploaded", kWordTransfer}, {"uploader", kWordTransfer},
    {"uploading", kWordTransfer}, {"usr", kWordModem}, {"usrobotics", kWordModem}, {"ware", kWordElite},
    {"warez", kWordElite}, {"welcome", kWordWelcome}, {"wwivnet", kWordNetwork}, {"zyxel", kWordModem},
};

// The longest word a table entry or a spaced-out word can be.
constexpr int kWordChars = 24;

// Slots of the open-addressing hash of kWords: twice its entries or more,
// so that a search for a word not in it ends at an empty slot within a few.
constexpr size_t kWordSlots = 256;
static_assert(std::size(kWords) * 2 <= kWordSlots, "the word hash needs room");

constexpr uint32_t word_hash(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// Slot -> 1 + the index of its word in kWords, or 0 when empty.
constexpr std::array<uint8_t, kWordSlots> kWordTable = [] {
  std::array<uint8_t, kWordSlots> table{};
  for (size_t i = 0; i < std::size(kWords); ++i) {
    size_t slot = word_hash(kWords[i].text) % kWordSlots;
    while (table[slot] != 0) slot = (slot + 1) % kWordSlots;
    table[slot] = static_cast<uint8_t>(i + 1);
  }
  return table;
}();

// Per first letter, a bit for each second letter that some word of kWords
// that is looked for begins with: most words of a text are passed over on
// these two letters. Index 26, no letter, has none.
constexpr std::array<uint32_t, 27> kWordStarts = [] {
  std::array<uint32_t, 27> starts{};
  for (const WordEntry& entry : kWords) {
    if (looked_for(entry.word)) starts[entry.text[0] - 'a'] |= 1u << (entry.text[1] - 'a');
  }
  return starts;
}();

// Per first two letters (27 times the first one's index plus the
// second's), a bit for each length that a word looked for with those
// letters has, with a final s or z or without: the token is looked up only
// when its length is one of them.
constexpr std::array<uint32_t, 27 * 27> kWordLengths = [] {
  std::array<uint32_t, 27 * 27> lengths{};
  for (const WordEntry& entry : kWords) {
    if (!looked_for(entry.word)) continue;
    const size_t n = entry.text.size();
    lengths[(entry.text[0] - 'a') * 27 + (entry.text[1] - 'a')] |= (1u << n) | (1u << (n + 1));
  }
  return lengths;
}();

constexpr bool words_well_formed() {
  for (size_t i = 0; i < std::size(kWords); ++i) {
    const std::string_view text = kWords[i].text;
    if (text.size() < 2 || text.size() > kWordChars) return false;
    for (char c : text) {
      if (c < 'a' || c > 'z') return false;
    }
    if (i > 0 && !(kWords[i - 1].text < text)) return false;
  }
  return true;
}
static_assert(words_well_formed(), "kWords: sorted, distinct, 2 to kWordChars letters a-z");

Word look_up(std::string_view text) {
  for (size_t slot = word_hash(text) % kWordSlots; kWordTable[slot] != 0; slot = (slot + 1) % kWordSlots) {
    const WordEntry& entry = kWords[kWordTable[slot] - 1];
    if (entry.text == text) return entry.word;
  }
  return kNoWord;
}

// The word of text (lower case): as it is, without a final s or z, and the
// headquarters of elite spelling (WHQ, EHQ, USHQ).
Word word_of(std::string_view text) {
  if (text.empty()) return kNoWord;
  Word word = look_up(text);
  if (word == kNoWord && text.size() > 2 && (text.back() == 's' || text.back() == 'z')) {
    word = look_up(text.substr(0, text.size() - 1));
  }
  if (word == kNoWord && text.size() >= 2 && text.size() <= 5 && text.substr(text.size() - 2) == "hq") {
    word = kWordElite;
  }
  return word;
}

// Elite spelling read back: the digits and $ that stand for letters.
constexpr unsigned char unleet(unsigned char c) {
  switch (c) {
    case '0': return 'o';
    case '3': return 'e';
    case '4': return 'a';
    case '5': return 's';
    case '7': return 't';
    case '$': return 's';
    default: return lower(c);
  }
}

// Each byte's letter as a word is looked up (elite spelling read back):
// 0 to 25 for a to z, 26 for a byte that reads as no letter.
constexpr std::array<uint8_t, 256> kLetterIndex = [] {
  std::array<uint8_t, 256> index{};
  for (int c = 0; c < 256; ++c) {
    const unsigned char letter = unleet(static_cast<unsigned char>(c));
    index[c] = is_lower(letter) ? static_cast<uint8_t>(letter - 'a') : 26;
  }
  return index;
}();

// A word in elite-speak case: lower then upper at its start with two or
// more capitals ("tHE", "cALL"), or the case changing four times or more
// ("SySoP", "ReMeDy"). CamelCase names change it three times at most.
bool elite_case(const unsigned char* p, size_t n) {
  if (n < 3) return false;
  int capitals = 0;
  int changes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_letter(p[i])) return false;
    capitals += is_upper(p[i]);
    if (i > 0 && is_upper(p[i]) != is_upper(p[i - 1])) ++changes;
  }
  return (is_lower(p[0]) && is_upper(p[1]) && capitals >= 2) || changes >= 4;
}

// ---- Numbers ---------------------------------------------------------------

// Digits at p (the letter o too after the first), up to end; their count.
int digits_at(const unsigned char* p, const unsigned char* end) {
  if (p == end || !is_digit(*p)) return 0;
  int n = 1;
  while (p + n < end && is_digit_or_o(p[n])) ++n;
  return n;
}

// The value of n digits at p (o as 0), saturating at 999999.
int value_of(const unsigned char* p, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) value = std::min(value * 10 + (is_digit(p[i]) ? p[i] - '0' : 0), 999999);
  return value;
}

// A mail network address at p: zone:net/node, a .point and @domain after.
size_t net_address_length(const unsigned char* p, const unsigned char* end) {
  const int zone = digits_at(p, end);
  if (zone == 0 || zone > 5 || p + zone == end || p[zone] != ':') return 0;
  const unsigned char* q = p + zone + 1;
  const int net = digits_at(q, end);
  if (net == 0 || net > 5 || q + net == end || q[net] != '/') return 0;
  q += net + 1;
  const int node = digits_at(q, end);
  if (node == 0 || node > 5) return 0;
  q += node;
  if (q + 1 < end && *q == '.' && is_digit(q[1])) q += 1 + digits_at(q + 1, end);
  return static_cast<size_t>(q - p);
}

// The groups of digits of a phone number as written.
struct DigitGroups {
  int count;          // groups read
  int sizes[8];       // digits of each
  int digits;         // in all
  bool plus;          // written after +
  bool parenthesis;   // the first group in parentheses
  bool trunk_zero;    // the first digit is 0
  bool dot;           // some separator holds a dot
  bool dash_only;     // every separator is one dash
};

// A group of a phone number's digits at p: digits_at, after an o that
// elite spelling writes for a leading 0 ("o17o7"). Its length, or 0.
int group_at(const unsigned char* p, const unsigned char* end) {
  if (end - p >= 2 && lower(*p) == 'o' && is_digit(p[1])) return 1 + digits_at(p + 1, end);
  return digits_at(p, end);
}

// A separator between groups: one to three of blank, - . / ( ), before a
// group; its length, or 0.
size_t separator_length(const unsigned char* p, const unsigned char* end) {
  size_t n = 0;
  while (n < 3 && p + n < end && p[n] != 0 && std::strchr(" -./()", p[n]) != nullptr) ++n;
  return n > 0 && group_at(p + n, end) > 0 ? n : 0;
}

// Reads the groups of a number at p; returns where they end.
const unsigned char* read_groups(const unsigned char* p, const unsigned char* end, DigitGroups* g) {
  *g = DigitGroups{};
  g->dash_only = true;
  if (*p == '+') {
    g->plus = true;
    ++p;
    if (p < end && *p == ' ') ++p;
  }
  if (p < end && *p == '(') {
    g->parenthesis = true;
    ++p;
  }
  g->trunk_zero = p < end && (*p == '0' || lower(*p) == 'o');
  const unsigned char* last_end = p;
  while (g->count < 8) {
    const int n = group_at(p, end);
    // Digits before a letter ("6pm") are the next thing on the line.
    if (n == 0 || (g->count > 0 && p + n < end && is_letter(p[n]))) break;
    g->sizes[g->count++] = n;
    g->digits += n;
    p += n;
    last_end = p;
    const size_t s = separator_length(p, end);
    if (s == 0) {
      if (p < end && *p == ')') last_end = ++p;
      break;
    }
    if (!(s == 1 && *p == '-')) g->dash_only = false;
    if (std::memchr(p, '.', s) != nullptr) g->dot = true;
    p += s;
  }
  return last_end;
}

// A phone number at p (a digit, + or parenthesis after no letter or digit):
// + and a country code with 6 to 15 digits; an area code in parentheses and
// 7 to 13 digits; 555-1234, 555-123-4567, 1-800-555-1234; a trunk 0 and 8
// to 12 digits in groups of two or more. Its length, or 0.
size_t phone_length(const unsigned char* p, const unsigned char* end) {
  DigitGroups g;
  const unsigned char* q = read_groups(p, end, &g);
  if (g.count < 2 || (q < end && is_alnum(*q) && !g.plus)) return 0;
  const int* s = g.sizes;
  const int last = s[g.count - 1];
  bool phone = false;
  if (g.plus) {
    phone = g.digits >= 6 && g.digits <= 15;
  } else if (g.parenthesis) {
    phone = g.digits >= 7 && g.digits <= 13 && last >= 3;
  } else if (!g.dot && g.count == 2 && s[0] == 3 && s[1] == 4) {
    phone = g.dash_only;
  } else if (g.count == 3 && s[0] == 3 && s[1] == 3 && s[2] == 4) {
    phone = true;
  } else if (g.count == 4 && s[0] == 1 && s[1] == 3 && s[2] == 3 && s[3] == 4) {
    phone = !g.dot;
  } else if (g.trunk_zero && !g.dot && g.count <= 4 && g.digits >= 8 && g.digits <= 12 && last >= 3) {
    phone = std::all_of(s, s + g.count, [](int n) { return n >= 2; });
  }
  return phone ? static_cast<size_t>(q - p) : 0;
}

// The modem speeds written as thousands with a point, a comma or a k
// ("14.4", "14,400", "14k4"): the thousands and the first digit after them.
constexpr int kSpeedsInThousands[][2] = {{14, 4}, {16, 8}, {19, 2}, {21, 6}, {28, 8},
                                         {31, 2}, {33, 6}, {38, 4}, {57, 6}, {115, 2}};
// The speeds written out that no other number is likely to be.
constexpr int kSpeedsWritten[] = {14400, 16800, 19200, 21600, 28800, 31200, 33600, 38400, 57600, 115200};
// The older speeds: only before bps or baud.
constexpr int kSpeedsWithUnit[] = {300, 1200, 2400, 4800, 9600};
// Thousands before a k alone: 14k, 28k, 33k, 56k.
constexpr int kSpeedsK[] = {14, 28, 33, 56};

template <size_t N>
bool among(const int (&values)[N], int value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// The letters at p, lower-cased, compared with word.
bool letters_are(const unsigned char* p, const unsigned char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(p[i]) != word[i]) return false;
  }
  return p + word.size() == end || !is_letter(p[word.size()]);
}

// bps or baud at p, after at most one blank or dash.
bool speed_unit_at(const unsigned char* p, const unsigned char* end) {
  if (p < end && (*p == ' ' || *p == '-')) ++p;
  return letters_are(p, end, "bps") || letters_are(p, end, "baud");
}

// A modem speed at p (a digit after no letter, digit or point). Its length, or 0.
size_t speed_length(const unsigned char* p, const unsigned char* end) {
  const int whole = digits_at(p, end);
  const unsigned char* q = p + whole;
  if (q + 1 < end && (*q == '.' || *q == ',' || lower(*q) == 'k') && is_digit(q[1])) {
    const int fraction = digits_at(q + 1, end);
    const int first = q[1] - '0';
    bool zeros = true;
    for (int i = 2; i <= fraction; ++i) zeros = zeros && (q[i] == '0' || lower(q[i]) == 'o');
    const int whole_value = value_of(p, whole);
    for (const auto& speed : kSpeedsInThousands) {
      if (speed[0] == whole_value && speed[1] == first && zeros && fraction <= 3) {
        q += 1 + fraction;
        return static_cast<size_t>(q - p + (q < end && lower(*q) == 'k' ? 1 : 0));
      }
    }
    return 0;
  }
  if (q < end && is_alnum(*q) && lower(*q) != 'k' && lower(*q) != 'b') return 0;
  const int value = value_of(p, whole);
  if (whole <= 6 && among(kSpeedsWritten, value)) return static_cast<size_t>(whole);
  if (q < end && lower(*q) == 'k' && (q + 1 == end || !is_letter(q[1])) && among(kSpeedsK, value)) {
    return static_cast<size_t>(whole + 1);
  }
  return among(kSpeedsWithUnit, value) && speed_unit_at(q, end) ? static_cast<size_t>(whole) : 0;
}

// "24 hours" and its forms at p (a digit after no digit). Its length, or 0.
size_t hours_length(const unsigned char* p, const unsigned char* end) {
  if (end - p < 3 || p[0] != '2' || p[1] != '4' || is_digit(p[2])) return 0;
  const unsigned char* q = p + 2;
  if (q + 1 < end && q[0] == '/' && q[1] == '7') return 4;
  if (*q == ' ' || *q == '-') ++q;
  const unsigned char* word = q;
  while (q < end && is_letter(*q)) ++q;
  for (std::string_view form : {"h", "hr", "hrs", "hrz", "hour", "hours", "hourz", "std", "stunden"}) {
    if (letters_are(word, q, form) && static_cast<size_t>(q - word) == form.size()) {
      return static_cast<size_t>(q - p);
    }
  }
  return 0;
}

// A modem standard at p (v after no letter): v, an optional point and 32,
// 34, 42, 90 or 92 (with bis, terbo or +), fc or everything. Its length, or 0.
size_t standard_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p + 1;
  if (q < end && *q == '.') ++q;
  const int n = digits_at(q, end);
  if (n == 2) {
    const int value = value_of(q, 2);
    if (value != 32 && value != 34 && value != 42 && value != 90 && value != 92) return 0;
    q += 2;
    while (q < end && (is_letter(*q) || *q == '+')) ++q;
    return static_cast<size_t>(q - p);
  }
  if (n != 0) return 0;
  for (std::string_view name : {"fc", "everything"}) {
    const unsigned char* e = q;
    while (e < end && is_letter(*e)) ++e;
    if (letters_are(q, e, name) && static_cast<size_t>(e - q) == name.size()) return static_cast<size_t>(e - p);
  }
  return 0;
}

// ---- The tally ---------------------------------------------------------------

// Words of two letters or more in a line of running text: a plain line,
// and a line of prose.
constexpr int kPlainWords = 3;
constexpr int kProseWords = 9;
// The plain lines that each line with a board word lets pass: an ad's own
// sentences ("the newest Amiga software on-line") beside its board lines.
constexpr int kPlainPerBoardLine = 1;

struct Tally {
  uint32_t counts[kLikelyFeatureCount];
  uint32_t added;   // counts added in all: a line that adds none has no board word
  int nonblank_lines;
  int board_lines;  // lines with a board word or number
  int plain_lines;  // lines of running text without one
};

void add(Tally* tally, LikelyFeature feature) {
  ++tally->counts[feature];
  ++tally->added;
}

// ---- Tokens of a line ----------------------------------------------------------

// A run of letters and digits on a line; size 0 for none.
struct Token {
  const unsigned char* p;
  size_t size;
};

// The word of the token [p, p + n): a number from 1 to 99 ("3", "3x") is a
// count; a number's letters ("5gb") and a word's letters before its digits
// ("node1") are looked up, elite spelling read back in a word ("n0de").
Word token_word(const unsigned char* p, size_t n) {
  size_t begin = 0;
  if (is_digit(p[0])) {
    while (begin < n && is_digit_or_o(p[begin])) ++begin;
    if (begin == n || (begin + 1 == n && lower(p[begin]) == 'x')) {
      const int value = value_of(p, static_cast<int>(std::min<size_t>(begin, 6)));
      return value >= 1 && value <= 99 ? kWordNumber : kNoWord;
    }
  }
  size_t stem = n;
  while (stem > begin && is_digit(p[stem - 1])) --stem;
  if (stem - begin > kWordChars) return kNoWord;
  std::array<char, kWordChars> text;
  for (size_t i = begin; i < stem; ++i) text[i - begin] = static_cast<char>(begin > 0 ? lower(p[i]) : unleet(p[i]));
  return word_of(std::string_view(text.data(), stem - begin));
}

Word word_of(const Token& token) { return token.size == 0 ? kNoWord : token_word(token.p, token.size); }

// The token that ends before p on the line that starts at line_start.
Token token_before(const unsigned char* line_start, const unsigned char* p) {
  while (p > line_start && !is_alnum(p[-1])) --p;
  const unsigned char* const end = p;
  while (p > line_start && is_alnum(p[-1])) --p;
  return Token{p, static_cast<size_t>(end - p)};
}

// The token that begins after p on the line that ends at end.
Token token_after(const unsigned char* p, const unsigned char* end) {
  while (p < end && !is_alnum(*p)) ++p;
  const unsigned char* const start = p;
  while (p < end && is_alnum(*p)) ++p;
  return Token{start, static_cast<size_t>(p - start)};
}

// One of the words a or b among the back tokens before p on its line.
bool before_is(const unsigned char* line_start, const unsigned char* p, int back, Word a, Word b) {
  for (int i = 0; i < back; ++i) {
    const Token token = token_before(line_start, p);
    if (token.size == 0) return false;
    const Word word = word_of(token);
    if (word == a || word == b) return true;
    p = token.p;
  }
  return false;
}

// "sysop", then a colon, dash or equals sign, then a name, from after.
bool names_follow(const unsigned char* after, const unsigned char* end) {
  const unsigned char* q = after;
  while (q < end && (*q == ' ' || *q == '\t' || *q == '.')) ++q;
  if (q == end || (*q != ':' && *q != '-' && *q != '=')) return false;
  ++q;
  while (q < end && (*q == ' ' || *q == '\t')) ++q;
  return q < end && (is_alnum(*q) || *q >= 0x80);
}

// The features that the looked-for word of the token [p, p + n) counts,
// given the tokens around it on its line [line_start, end).
void count_word(Word word, const unsigned char* line_start, const unsigned char* p, size_t n,
                const unsigned char* end, Tally* tally) {
  const LikelyFeature feature = feature_of(word);
  if (feature != kLikelyFeatureCount) add(tally, feature);
  switch (word) {
    case kWordWelcome:
      if (word_of(token_after(p + n, end)) == kWordTo) add(tally, kLikelyWelcome);
      break;
    case kWordPoints:
      if (before_is(line_start, p, 1, kWordFile, kWordFile)) add(tally, kLikelyFilePoints);
      break;
    case kWordBoard:
      if (before_is(line_start, p, 1, kWordBulletin, kWordBulletin)) add(tally, kLikelyBbs);
      break;
    case kWordOnline:
      if (before_is(line_start, p, 3, kWordStorage, kWordFile)) add(tally, kLikelyOnlineSize);
      break;
    case kWordSpace:
      if (before_is(line_start, p, 2, kWordStorage, kWordStorage)) add(tally, kLikelyOnlineSize);
      break;
    case kWordNode:
    case kWordLine:
      if (before_is(line_start, p, 2, kWordNumber, kWordCount)) add(tally, kLikelyLineCount);
      break;
    case kWordSysop:
      if (names_follow(p + n, end)) add(tally, kLikelySysopName);
      break;
    default:
      break;
  }
}

// Letters spaced out one by one on a line ("C A L L", "B.B.S."), being read.
struct Spaced {
  std::array<char, kWordChars> letters;
  size_t length;
  const unsigned char* start;  // the first letter
  const unsigned char* end;    // after the last letter
};

// Ends a run of spaced-out letters: three or more are read as one word.
void end_spaced(const unsigned char* line_start, const unsigned char* end, Spaced* spaced, Tally* tally) {
  if (spaced->length >= 3) {
    const Word word = word_of(std::string_view(spaced->letters.data(), spaced->length));
    if (looked_for(word)) {
      count_word(word, line_start, spaced->start, static_cast<size_t>(spaced->end - spaced->start), end, tally);
    }
  }
  spaced->length = 0;
}

// A token of one letter at p: one of a run of letters spaced out by one
// blank or point, or the start of one.
void add_spaced(const unsigned char* line_start, const unsigned char* p, const unsigned char* end, Spaced* spaced,
                Tally* tally) {
  const bool continues =
      spaced->length > 0 && spaced->end + 1 == p && (*spaced->end == ' ' || *spaced->end == '.');
  if (!continues) {
    end_spaced(line_start, end, spaced, tally);
    spaced->start = p;
  }
  if (spaced->length < spaced->letters.size()) spaced->letters[spaced->length++] = static_cast<char>(lower(*p));
  spaced->end = p + 1;
}

// Whether the token [p, p + n) may be a word that is looked for, on its
// first two letters (elite spelling read back) or a headquarters' final
// HQ. Numbers are always looked at.
bool may_be_word(const unsigned char* p, size_t n) {
  if (is_digit(p[0])) return true;
  size_t stem = n;
  while (stem > 2 && is_digit(p[stem - 1])) --stem;
  if (stem < 2) return false;
  if ((kWordLengths[kLetterIndex[p[0]] * 27 + kLetterIndex[p[1]]] >> std::min<size_t>(stem, 31)) & 1) return true;
  return n <= 5 && lower(p[n - 2]) == 'h' && lower(p[n - 1]) == 'q';
}

// The word that the token before [p, p + n) and it make across the single
// dash between them ("on-line", "co-sysop"), or kNoWord.
Word joined_word(const unsigned char* line_start, const unsigned char* p, size_t n) {
  if (p - line_start < 2 || p[-1] != '-') return kNoWord;
  const Token before = token_before(line_start, p);
  if (before.size == 0 || before.p + before.size + 1 != p || is_digit(before.p[0]) ||
      before.size + n > kWordChars) {
    return kNoWord;
  }
  std::array<unsigned char, kWordChars> both;
  std::copy_n(before.p, before.size, both.data());
  std::copy_n(p, n, both.data() + before.size);
  return token_word(both.data(), before.size + n);
}

// One token of the text at [p, p + n), with capitals among its letters or
// none: its elite-speak case, its word (or the word it makes with the one
// before it), and a letter of a spaced-out word.
void count_token(const unsigned char* line_start, const unsigned char* p, size_t n, bool capitals,
                 const unsigned char* end, Spaced* spaced, Tally* tally) {
  if (capitals && elite_case(p, n)) add(tally, kLikelyEliteCase);
  if (n == 1 && is_letter(*p)) {
    add_spaced(line_start, p, end, spaced, tally);
  } else if (spaced->length > 0) {
    end_spaced(line_start, end, spaced, tally);
  }
  Word word = joined_word(line_start, p, n);
  if (word == kNoWord && may_be_word(p, n)) word = token_word(p, n);
  if (looked_for(word)) count_word(word, line_start, p, n, end, tally);
}

// The patterns that begin at p, where a token or a + or ( begins: their
// length once counted, or 0.
size_t count_pattern(const unsigned char* p, const unsigned char* end, Tally* tally) {
  if (lower(*p) == 'v') {
    const size_t n = standard_length(p, end);
    if (n > 0) add(tally, kLikelyStandard);
    return n;
  }
  if (!is_digit(*p) && *p != '+' && *p != '(' && group_at(p, end) == 0) return 0;
  size_t n = 0;
  if ((n = net_address_length(p, end)) > 0) {
    add(tally, kLikelyNetAddress);
  } else if ((n = phone_length(p, end)) > 0) {
    add(tally, kLikelyPhone);
  } else if (!is_digit(*p)) {
    return 0;
  } else if ((n = speed_length(p, end)) > 0) {
    add(tally, kLikelySpeed);
  } else if ((n = hours_length(p, end)) > 0) {
    add(tally, kLikelyHours);
  }
  return n;
}

// A token inside a path or a file name ("C:\BBS\", "bbs.exe") names no board:
// a token of two bytes or more after a backslash, or before one or before
// a point and a letter.
bool names_a_file(const unsigned char* start, const unsigned char* p, const unsigned char* end,
                  unsigned char before) {
  if (p - start < 2) return false;
  if (before == '\\') return true;
  return p < end && (*p == '\\' || (*p == '.' && p + 1 < end && is_letter(p[1])));
}

// The byte at p may belong to a token: a letter or digit, or a $ beside
// one (elite spelling: "$y$0p").
bool token_byte(const unsigned char* line_start, const unsigned char* p, const unsigned char* end) {
  return is_alnum(*p) ||
         (*p == '$' && ((p + 1 < end && is_alnum(p[1])) || (p > line_start && is_alnum(p[-1]))));
}

// The pattern or token that begins at p (line_start <= p < end) counted;
// returns where the next may begin.
const unsigned char* count_at(const unsigned char* line_start, const unsigned char* p, const unsigned char* end,
                              Spaced* spaced, Tally* tally) {
  const unsigned char before = p > line_start ? p[-1] : ' ';
  if (!is_alnum(before) && before != '.') {
    const size_t n = count_pattern(p, end, tally);
    if (n > 0) return p + n;
  }
  if (!token_byte(line_start, p, end)) return p + 1;
  const unsigned char* start = p;
  bool capitals = false;
  for (; p < end && token_byte(line_start, p, end); ++p) capitals |= is_upper(*p);
  if (!names_a_file(start, p, end, before)) {
    count_token(line_start, start, static_cast<size_t>(p - start), capitals, end, spaced, tally);
  }
  return p;
}

// ---- Thirty-two bytes at a time --------------------------------------------

// Bytes of a block of the line pass: a mask holds a bit for each.
constexpr int kBlock = 32;

// The bytes of a block that the line pass tells apart: bit i of each mask
// stands for byte i.
struct BlockMasks {
  uint32_t letter;
  uint32_t digit;
  uint32_t capital;
  uint32_t blank;   // blank or tab
  uint32_t tab;
  uint32_t box;     // CP437 box drawing, 0xB0 to 0xDF
  uint32_t dash;
  uint32_t sign;    // + or (, which may begin a phone number
  uint32_t dollar;  // $, which elite spelling writes for an s
};

#if defined(__SSE2__)
// The masks of the 16 bytes at p, in the low 16 bits of each.
BlockMasks half_masks(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // capitals as small letters
  BlockMasks m;
  m.letter = mask_of(within(folded, 'a', 'z'));
  m.digit = mask_of(within(v, '0', '9'));
  m.capital = mask_of(within(v, 'A', 'Z'));
  m.tab = mask_of(equal(v, '\t'));
  m.blank = mask_of(equal(v, ' ')) | m.tab;
  m.box = mask_of(within(v, 0xB0, 0xDF));
  m.dash = mask_of(equal(v, '-'));
  m.sign = mask_of(_mm_or_si128(equal(v, '+'), equal(v, '(')));
  m.dollar = mask_of(equal(v, '$'));
  return m;
}

BlockMasks block_masks(const unsigned char* p) {
  const BlockMasks low = half_masks(p);
  const BlockMasks high = half_masks(p + 16);
  return BlockMasks{low.letter | high.letter << 16, low.digit | high.digit << 16, low.capital | high.capital << 16,
                    low.blank | high.blank << 16,   low.tab | high.tab << 16,     low.box | high.box << 16,
                    low.dash | high.dash << 16,     low.sign | high.sign << 16,   low.dollar | high.dollar << 16};
}
#else
BlockMasks block_masks(const unsigned char* p) {
  BlockMasks m{};
  for (uint32_t i = 0; i < kBlock; ++i) {
    const unsigned char c = p[i];
    const uint32_t bit = 1u << i;
    m.letter |= is_letter(c) ? bit : 0;
    m.digit |= is_digit(c) ? bit : 0;
    m.capital |= is_upper(c) ? bit : 0;
    m.blank |= c == ' ' || c == '\t' ? bit : 0;
    m.tab |= c == '\t' ? bit : 0;
    m.box |= c >= 0xB0 && c <= 0xDF ? bit : 0;
    m.dash |= c == '-' ? bit : 0;
    m.sign |= c == '+' || c == '(' ? bit : 0;
    m.dollar |= c == '$' ? bit : 0;
  }
  return m;
}
#endif

// The bits set in each byte value; count_of adds four for a block's mask
// (the builds for any x86-64 have no population count instruction).
constexpr std::array<uint8_t, 256> kBitsSet = [] {
  std::array<uint8_t, 256> bits{};
  for (int v = 1; v < 256; ++v) bits[v] = static_cast<uint8_t>((v & 1) + bits[v >> 1]);
  return bits;
}();

int count_of(uint32_t mask) {
  return kBitsSet[mask & 0xFF] + kBitsSet[(mask >> 8) & 0xFF] + kBitsSet[(mask >> 16) & 0xFF] + kBitsSet[mask >> 24];
}

// Whether a token that begins with the bytes a and b is worth reading: a
// number, a v before a point or digit (a modem standard), an o before a
// digit (a 0 in elite spelling), a letter alone (of a word spaced out), two
// capitals (BBS, WHQ), or a word that is looked for on its first two
// letters. One bit for each two bytes, indexed by the first byte times 256
// plus the second: one look per token. Built a first byte at a time from
// the sets of second bytes, so that the compilers' limits on a constant's
// evaluation are far off.
constexpr std::array<uint64_t, 1024> kWorthReading = [] {
  using Row = std::array<uint64_t, 4>;  // a bit for each second byte
  auto row_of = [](auto in_row) {
    Row row{};
    for (int c = 0; c < 256; ++c) row[c >> 6] |= uint64_t{in_row(static_cast<unsigned char>(c))} << (c & 63);
    return row;
  };
  const Row digits = row_of([](unsigned char c) { return is_digit(c); });
  const Row point_or_digit = row_of([](unsigned char c) { return c == '.' || is_digit(c); });
  const Row no_alnum = row_of([](unsigned char c) { return !is_alnum(c); });
  const Row capitals = row_of([](unsigned char c) { return is_upper(c); });
  std::array<Row, 27> letters{};  // the bytes that read as each letter (kLetterIndex)
  for (int c = 0; c < 256; ++c) letters[kLetterIndex[c]][c >> 6] |= uint64_t{1} << (c & 63);
  std::array<uint64_t, 1024> pairs{};
  for (int a = 0; a < 256; ++a) {
    const auto first = static_cast<unsigned char>(a);
    Row row{};
    auto add = [&row](const Row& more) {
      for (int i = 0; i < 4; ++i) row[i] |= more[i];
    };
    if (is_digit(first)) add(Row{~0ull, ~0ull, ~0ull, ~0ull});
    if (lower(first) == 'v') add(point_or_digit);
    if (lower(first) == 'o') add(digits);
    if (is_letter(first)) add(no_alnum);
    if (is_upper(first)) add(capitals);
    for (int l = 0; l < 26; ++l) {
      if ((kWordStarts[kLetterIndex[first]] >> l) & 1) add(letters[l]);
    }
    for (int i = 0; i < 4; ++i) pairs[a * 4 + i] = row[i];
  }
  return pairs;
}();

// Bytes readable past the text's end: the line pass reads the block after
// the one that holds a line's last byte.
constexpr size_t kTextSlack = 2 * kBlock;

// What one block carries over to the next: its last bytes' classes.
struct Carry {
  uint32_t token;  // bit 0: the last byte was in a token
  uint32_t small;  // bit 0: the last byte was a small letter
  uint32_t dash;   // bit 0: the last byte was a dash
  uint32_t alnum;  // bit 0: the last byte was a letter or digit
};

// The tokens of the block at b worth reading (bits of their first bytes, or
// of a capital after a small letter inside them: elite-speak, "wHQ") and the
// signs that may begin a phone number.
uint32_t worth_looking(const unsigned char* b, const BlockMasks& m, uint32_t starts, const Carry& carry) {
  uint32_t look = starts & ((m.dash << 1) | carry.dash);
  for (uint32_t rest = starts & ~look; rest != 0; rest &= rest - 1) {
    const int i = __builtin_ctz(rest);
    const uint32_t pair = uint32_t{b[i]} << 8 | b[i + 1];
    look |= static_cast<uint32_t>((kWorthReading[pair >> 6] >> (pair & 63)) & 1) << i;
  }
  const uint32_t small = m.letter & ~m.capital;
  const uint32_t alnum = m.letter | m.digit;
  return look | (m.capital & ((small << 1) | carry.small)) | (m.sign & ~((alnum << 1) | carry.alnum));
}

// What the shape of one line is made of.
struct LineShape {
  int lead;         // column of the first mark, or -1 when there is none
  int last_column;  // column after the last mark
  int marks;        // bytes other than blanks
  int letters;
  int words;        // runs of two letters or more
  int box;          // CP437 box-drawing bytes
};

// The columns of the line's first mark and after its last, tabs stopping
// every 8.
void find_columns(const unsigned char* p, const unsigned char* end, LineShape* shape) {
  shape->lead = -1;
  int column = 0;
  for (; p < end; ++p) {
    if (*p == ' ' || *p == '\t') {
      column = *p == ' ' ? column + 1 : (column / 8 + 1) * 8;
      continue;
    }
    if (shape->lead < 0) shape->lead = column;
    shape->last_column = ++column;
  }
}

// The shape features of a finished line: centred, box drawing, running
// text, and a plain line when no word or number of it counted a feature.
void count_shape(const LineShape& shape, bool board, Tally* tally) {
  if (shape.marks == 0) return;
  ++tally->nonblank_lines;
  tally->board_lines += board;
  const int right = 80 - shape.last_column;
  if (shape.lead >= 6 && right >= 0 && std::abs(shape.lead - right) <= 4) add(tally, kLikelyCentred);
  if (shape.box >= 4) add(tally, kLikelyBoxArt);
  const bool running = shape.letters * 100 >= shape.marks * 70;
  if (running && shape.words >= kProseWords) add(tally, kLikelyProse);
  if (!board && running && shape.words >= kPlainWords) ++tally->plain_lines;
}

// The first token byte at or before p (inside a token).
const unsigned char* token_start(const unsigned char* line_start, const unsigned char* p) {
  while (p > line_start && (is_alnum(p[-1]) || p[-1] == '$')) --p;
  return p;
}

// The words, patterns and shape of one line [start, end), with kTextSlack
// bytes readable after end. A block at a time: the shape is counted
// from the blocks' masks, and only the tokens worth looking at are read.
void count_line(const unsigned char* start, const unsigned char* end, Tally* tally) {
  const uint32_t added = tally->added;
  Spaced spaced{};
  LineShape shape{};
  const unsigned char* next_free = start;  // where the last token or pattern counted ended
  Carry carry{};
  uint32_t letters_before = 0;             // bits 0 and 1: the block before ended in letters
  bool tab = false;
  BlockMasks m = block_masks(start);
  for (const unsigned char* b = start; b < end; b += kBlock) {
    const BlockMasks after = block_masks(b + kBlock);
    const size_t left = static_cast<size_t>(end - b);
    const uint32_t valid = left >= kBlock ? ~0u : (1u << left) - 1;
    const uint32_t alnum = m.letter | m.digit;
    const uint32_t next_alnum = (alnum >> 1) | (((after.letter | after.digit) & 1) << (kBlock - 1));
    const uint32_t token = (alnum | (m.dollar & (next_alnum | (alnum << 1) | carry.alnum))) & valid;
    const uint32_t starts = token & ~((token << 1) | carry.token);
    const uint32_t letter_before = (m.letter << 1) | (letters_before >> 1);
    const uint32_t letter_before2 = (m.letter << 2) | letters_before;
    shape.letters += count_of(m.letter & valid);
    shape.marks += count_of(~m.blank & valid);
    shape.box += count_of(m.box & valid);
    shape.words += count_of(m.letter & letter_before & ~letter_before2 & valid);
    tab = tab || (m.tab & valid) != 0;
    for (uint32_t look = worth_looking(b, m, starts, carry) & valid; look != 0; look &= look - 1) {
      const unsigned char* at = token_start(start, b + __builtin_ctz(look));
      if (at >= next_free) next_free = count_at(start, at, end, &spaced, tally);
    }
    const uint32_t small = m.letter & ~m.capital;
    constexpr int kLast = kBlock - 1;
    carry = Carry{(token >> kLast) & 1, (small >> kLast) & 1, (m.dash >> kLast) & 1, (alnum >> kLast) & 1};
    letters_before = (m.letter >> (kLast - 1)) & 3;
    m = after;
  }
  end_spaced(start, end, &spaced, tally);
  if (shape.marks > 0) {
    if (tab) {
      find_columns(start, end, &shape);
    } else {
      const unsigned char* first = start;
      while (*first == ' ') ++first;
      const unsigned char* last = end;
      while (last[-1] == ' ') --last;
      shape.lead = static_cast<int>(first - start);
      shape.last_column = static_cast<int>(last - start);
    }
  }
  count_shape(shape, tally->added != added, tally);
}

// ---- The score -----------------------------------------------------------------

// What count occurrences of feature add to the score.
constexpr int contribution(LikelyFeature feature, uint32_t count) {
  const LikelyFeatureInfo& info = kLikelyFeatures[feature];
  const int64_t past_free = std::max<int64_t>(int64_t{count} - info.free, 0);
  return info.weight * static_cast<int>(std::min<int64_t>(past_free, info.cap));
}

int weigh(const uint32_t* counts) {
  int score = 0;
  for (int f = 0; f < kLikelyFeatureCount; ++f) score += contribution(static_cast<LikelyFeature>(f), counts[f]);
  return score;
}

// The most that the features of positive weight add up to.
constexpr int kMostGain = [] {
  int gain = 0;
  for (const LikelyFeatureInfo& info : kLikelyFeatures) gain += std::max(info.weight, 0) * info.cap;
  return gain;
}();

// The KB of text from which the length's penalty alone keeps a file below
// the threshold: the text is read no further.
constexpr uint32_t kTooLongKb = [] {
  uint32_t kb = 0;
  while (kMostGain + contribution(kLikelyLong, kb) >= kLikelyThreshold) ++kb;
  return kb;
}();
static_assert(kTooLongKb * 1024 <= kLikelyWindow, "the length's penalty must rule a file out inside the window");

// Whether no text after what is counted so far can bring the score to the
// threshold: the penalties that only grow (length, prose) already take
// more than every feature of positive weight can give.
bool out_of_reach(const Tally& tally, size_t length) {
  return kMostGain + contribution(kLikelyLong, static_cast<uint32_t>(length / 1024)) +
             contribution(kLikelyProse, tally.counts[kLikelyProse]) <
         kLikelyThreshold;
}

// The score of data's window; whole counts every feature over all of it,
// else the count stops once the threshold is out of reach.
LikelyScore score_window(const unsigned char* data, size_t size, bool whole) {
  // Line feeds after the text, which the line pass reads past a line's end.
  unsigned char text[kLikelyWindow + kTextSlack];
  const size_t length = strip_codes(data, size, whole ? kLikelyWindow : kTooLongKb * 1024, text);
  std::fill_n(text + length, kTextSlack, '\n');
  LikelyScore result{};
  Tally tally{};
  tally.counts[kLikelyLong] = static_cast<uint32_t>(length / 1024);
  result.cut = !whole && out_of_reach(tally, length);
  const unsigned char* const end = text + length;
  for (const unsigned char* line = text; line < end && !result.cut;) {
    const unsigned char* line_end = static_cast<const unsigned char*>(std::memchr(line, '\n', end - line));
    if (line_end == nullptr) line_end = end;
    count_line(line, line_end, &tally);
    result.cut = !whole && out_of_reach(tally, length);
    line = line_end + 1;
  }
  if (length > 0 && length <= 2048) add(&tally, kLikelyShort);
  if (tally.nonblank_lines > 0 && tally.nonblank_lines <= 40) add(&tally, kLikelyFewLines);
  tally.counts[kLikelyPlain] =
      static_cast<uint32_t>(std::max(tally.plain_lines - kPlainPerBoardLine * tally.board_lines, 0));
  std::copy(std::begin(tally.counts), std::end(tally.counts), result.counts);
  result.score = weigh(result.counts);
  result.likely = !result.cut && result.score >= kLikelyThreshold;
  return result;
}

}  // namespace

LikelyScore likely_ad_score(const unsigned char* data, size_t size) { return score_window(data, size, false); }

LikelyScore likely_ad_counts(const unsigned char* data, size_t size) { return score_window(data, size, true); }

bool likely_fired(const LikelyScore& s, LikelyFeature feature) {
  return s.counts[feature] > static_cast<uint32_t>(kLikelyFeatures[feature].free);
}

bool likely_exempt_name(std::string_view name) {
  auto same = [&](std::string_view exempt) {
    auto equal_letters = [](char a, char b) { return lower(static_cast<unsigned char>(a)) == b; };
    return name.size() == exempt.size() && std::equal(name.begin(), name.end(), exempt.begin(), equal_letters);
  };
  return same("file_id.diz") || same("desc.sdi");
}
