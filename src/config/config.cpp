#include "config/config.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "driver/exit_codes.h"
#include "platform/platform.h"

Config g_config;
unsigned char* g_disk_buffer = nullptr;

namespace {

// The keys of the configuration file.
enum Key {
  kLogFile,
  kStorageDir,
  kNoAdErrlev,
  kAdErrlev,
  kDbDisp,
  kNameDisp,
  kKeywordDisp,
  kAdsDb,
  kNameList,
  kKeywords,
  kChkCmdLine,
  kUnknownKey,
};

struct KeyName {
  const char* name;
  Key key;
};

const KeyName kKeyNames[] = {
    {"LOG_FILE", kLogFile},         {"STORAGE_DIR", kStorageDir},
    {"NO_AD_ERRLEV", kNoAdErrlev},  {"AD_ERRLEV", kAdErrlev},
    {"DB_DISP", kDbDisp},           {"NAME_DISP", kNameDisp},
    {"KEYWORD_DISP", kKeywordDisp}, {"ADS_DB", kAdsDb},
    {"NAME_LIST", kNameList},       {"KEYWORDS", kKeywords},
    {"CHK_CMD_LINE", kChkCmdLine},
};

// The 101st KEYWORDS line still gets a text slot: it is copied and checked
// like the others before it is refused.
constexpr long kKeywordSlotsReserved = kMaxKeywordSets + 1;

// One line of the file, split in place: both point into the line buffer.
struct ConfigLine {
  char* key;    // upper-cased
  char* value;  // may be empty
};

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

char* skip_blanks_and_tabs(char* text) {
  while (is_blank_or_tab(*text)) ++text;
  return text;
}

// Cuts line into key and value. False for a line without a key and for a
// comment, which are skipped without a message.
bool split_line(char* line, ConfigLine* out) {
  trim_trailing_blanks(line);
  char* key = skip_blanks_and_tabs(line);
  if (*key == '\0') return false;
  char* end = key;
  while (*end != '\0' && !is_blank_or_tab(*end)) ++end;
  char* value = end;
  if (*end != '\0') {
    *end = '\0';
    value = skip_blanks_and_tabs(end + 1);
  }
  upper_case(key);
  if (key[0] == ';') return false;
  out->key = key;
  out->value = value;
  return true;
}

Key find_key(const char* key) {
  for (const KeyName& entry : kKeyNames) {
    if (std::strcmp(entry.name, key) == 0) return entry.key;
  }
  return kUnknownKey;
}

// Copies at most chars characters of value into field, which holds chars + 1
// bytes, and ends it.
void copy_cut(char* field, const char* value, int chars) {
  size_t length = std::strlen(value);
  if (length > static_cast<size_t>(chars)) length = static_cast<size_t>(chars);
  std::memcpy(field, value, length);
  field[length] = '\0';
}

void set_path(char* field, const char* value) {
  copy_cut(field, value, kPathChars);
  upper_case(field);
}

// Takes the file-checking program's command line and splits it in place into
// the program and its arguments. A line with more tokens than the argument
// vector holds is refused rather than run shortened.
int set_checker_line(const char* value) {
  Config& c = g_config;
  copy_cut(c.chk_cmd_line, value, kCommandChars);
  std::memset(c.checker_argv, 0, sizeof c.checker_argv);
  c.checker_program = nullptr;
  c.checker_argc = 0;
  int tokens = 0;
  char* p = c.chk_cmd_line;
  while (*(p = skip_blanks_and_tabs(p)) != '\0') {
    if (tokens == kCheckerArgSlots - 1) return kCheckerLineTooLong;
    c.checker_argv[tokens++] = p;
    while (*p != '\0' && !is_blank_or_tab(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
  }
  if (tokens == 0) return 0;
  c.checker_program = c.checker_argv[0];
  c.checker_argc = static_cast<Int>(tokens - 1);
  return 0;
}

void warn_unknown_key(const char* key) {
  console_print("   WARNING: Unknown configuration parameter '%s'\n\n", key);
  sleep_seconds(3);
}

// Applies one line of the first pass. KEYWORDS lines are only counted here,
// in keyword_lines; returns 0 or an error code.
int apply_setting(const ConfigLine& line, long* keyword_lines) {
  Config& c = g_config;
  switch (find_key(line.key)) {
    case kLogFile: set_path(c.log_file, line.value); break;
    case kStorageDir: set_path(c.storage_dir, line.value); break;
    case kAdsDb: set_path(c.ads_db, line.value); break;
    case kNameList: set_path(c.name_list, line.value); break;
    case kNoAdErrlev: c.no_ad_errlev = parse_number(line.value); break;
    case kAdErrlev: c.ad_errlev = parse_number(line.value); break;
    case kDbDisp:
      if (line.value[0] == 'S' || line.value[0] == 's') c.store_db_match = 1;
      break;
    case kNameDisp:
      if (line.value[0] == 'D' || line.value[0] == 'd') c.store_name_match = 0;
      break;
    case kKeywordDisp:
      if (line.value[0] == 'D' || line.value[0] == 'd') c.store_keyword_match = 0;
      break;
    case kKeywords: ++*keyword_lines; break;
    case kChkCmdLine: return set_checker_line(line.value);
    case kUnknownKey: warn_unknown_key(line.key); break;
  }
  return 0;
}

void set_defaults() {
  std::memset(&g_config, 0, sizeof g_config);
  g_config.disk_buffer_size = kDiskBufferSize;
  g_config.store_name_match = 1;
  g_config.store_keyword_match = 1;
}

// The count is held in the build's Int; beyond its range it stays at the
// largest value, which is far past the number of sets that can be accepted.
Int count_in_int(long count) {
  constexpr long kLargest = std::numeric_limits<Int>::max();
  return static_cast<Int>(count < kLargest ? count : kLargest);
}

// First pass: every setting, and the count of KEYWORDS lines.
int read_settings(Stream* stream, long* keyword_lines) {
  char line[kConfigLineChars + 1];
  ConfigLine parts;
  while (read_line(stream, line, sizeof line)) {
    if (!split_line(line, &parts)) continue;
    int status = apply_setting(parts, keyword_lines);
    if (status != 0) return status;
  }
  g_config.keyword_set_count = count_in_int(*keyword_lines);
  return 0;
}

// Reserves one text slot per KEYWORDS line, up to the first one that must be
// refused; slots holds the number reserved.
int reserve_keyword_text(long keyword_lines, long* slots) {
  *slots = keyword_lines < kKeywordSlotsReserved ? keyword_lines : kKeywordSlotsReserved;
  if (*slots == 0) return 0;
  void* block = take_memory(static_cast<size_t>(*slots) * kKeywordTextSlot);
  if (block == nullptr) return kOutOfMemory;
  g_config.keyword_text = static_cast<char*>(block);
  return 0;
}

// Cuts text at its commas in place into keywords; empty pieces are none.
// Stops once one keyword more than a set holds is found. Returns the count.
int split_keywords(char* text, char* keywords[kKeywordSlots + 1]) {
  int count = 0;
  char* p = text;
  while (*p != '\0' && count <= kKeywordSlots) {
    if (*p == ',') {
      ++p;
      continue;
    }
    keywords[count++] = p;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') *p++ = '\0';
  }
  return count;
}

// Checks one KEYWORDS value and makes it set n. Returns 0 or an error code.
int add_keyword_set(const char* value, long n) {
  if (std::strlen(value) > static_cast<size_t>(kKeywordChars)) return kKeywordLineTooLong;
  char* slot = g_config.keyword_text + n * kKeywordTextSlot;
  std::memcpy(slot, value, std::strlen(value) + 1);
  char* keywords[kKeywordSlots + 1];
  int count = split_keywords(slot, keywords);
  if (count > kKeywordSlots) return kTooManyKeywords;
  if (count < kMinKeywords) return kTooFewKeywords;
  if (n == kMaxKeywordSets) return kTooManyKeywordSets;
  KeywordSet& set = g_config.keyword_sets[n];
  for (int i = 0; i < count; ++i) set.keywords[i] = keywords[i];
  return 0;
}

// Second pass: the KEYWORDS lines become the keyword sets, in file order.
int read_keyword_sets(Stream* stream, long slots) {
  if (seek_stream(stream, 0) != 0) return kConfigNotFound;
  char line[kConfigLineChars + 1];
  ConfigLine parts;
  long n = 0;
  while (read_line(stream, line, sizeof line)) {
    if (!split_line(line, &parts) || find_key(parts.key) != kKeywords) continue;
    // The file is open deny-write, so both passes see the same lines; this
    // only guards the text block.
    if (n == slots) return kTooManyKeywordSets;
    int status = add_keyword_set(parts.value, n);
    if (status != 0) return status;
    ++n;
  }
  return 0;
}

int read_both_passes(Stream* stream) {
  set_defaults();
  long keyword_lines = 0;
  int status = read_settings(stream, &keyword_lines);
  long slots = 0;
  if (status == 0) status = reserve_keyword_text(keyword_lines, &slots);
  if (status == 0) status = read_keyword_sets(stream, slots);
  return status;
}

}  // namespace

int read_config(const char* path) {
  Stream* stream = open_stream(path, "rt", kDenyWrite);
  if (stream == nullptr) return kConfigNotFound;
  int status = read_both_passes(stream);
  // Closed on every result; an error ends the run right after anyway.
  close_stream(stream);
  return status;
}

void trim_trailing_blanks(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n')) --length;
  text[length] = '\0';
}

void upper_case(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
}

Int parse_number(const char* text) {
  using UInt = std::make_unsigned_t<Int>;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // Unsigned arithmetic wraps as the target's int does, without overflow.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<Int>(static_cast<UInt>(value));
}
