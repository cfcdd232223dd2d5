#include "config/config.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "core/exit_codes.h"
#include "core/text.h"

Config g_config;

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

// One reading of the file: where the lines come from and what they fill.
struct Reader {
  const ConfigSource* source;
  Config* config;
  ConfigReport* report;
  int line;          // number of the line being read
  bool line_ended;   // the last read ended its line
};

// The next line of the file, or its first kConfigLineChars bytes: the rest
// of an over-long line is read and dropped, so that no piece of it is taken
// for a line of its own.
bool next_read(Reader* reader, char* buffer, int size) {
  for (;;) {
    // The last byte is written only by a read that filled the buffer, which
    // ends the line only when its last byte read is the line feed; the
    // length of the text cannot tell, as a line may hold a zero byte.
    buffer[size - 1] = 1;
    if (!reader->source->read_line(reader->source->context, buffer, size)) return false;
    const bool rest_of_line = !reader->line_ended;
    reader->line_ended = buffer[size - 1] != '\0' || size < 2 || buffer[size - 2] == '\n';
    if (!rest_of_line) {
      ++reader->line;
      return true;
    }
  }
}

bool start_again(Reader* reader) {
  reader->line = 0;
  reader->line_ended = true;
  return reader->source->rewind(reader->source->context);
}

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

void set_path(const Reader& reader, char* field, const char* value) {
  copy_cut(field, value, kPathChars);
  if (!reader.source->keep_path_case) upper_case(field);
}

// Takes the file-checking program's command line and splits it in place into
// the program and its arguments. A line with more tokens than the argument
// vector holds is refused rather than run shortened.
int set_checker_line(Config* config, const char* value) {
  Config& c = *config;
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

void note_unknown_key(Reader* reader, const char* key) {
  reader->report->unknown_keys.push_back({reader->line, key});
}

// Applies one line of the first pass. KEYWORDS lines are only counted here,
// in keyword_lines; returns 0 or an error code.
int apply_setting(Reader* reader, const ConfigLine& line, long* keyword_lines) {
  Config& c = *reader->config;
  switch (find_key(line.key)) {
    case kLogFile: set_path(*reader, c.log_file, line.value); break;
    case kStorageDir: set_path(*reader, c.storage_dir, line.value); break;
    case kAdsDb: set_path(*reader, c.ads_db, line.value); break;
    case kNameList: set_path(*reader, c.name_list, line.value); break;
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
    case kChkCmdLine: return set_checker_line(reader->config, line.value);
    case kUnknownKey: note_unknown_key(reader, line.key); break;
  }
  return 0;
}


// The count is held in the build's Int; beyond its range it stays at the
// largest value, which is far past the number of sets that can be accepted.
Int count_in_int(long count) {
  constexpr long kLargest = std::numeric_limits<Int>::max();
  return static_cast<Int>(count < kLargest ? count : kLargest);
}

// First pass: every setting, and the count of KEYWORDS lines.
int read_settings(Reader* reader, long* keyword_lines) {
  char line[kConfigLineChars + 1];
  ConfigLine parts;
  while (next_read(reader, line, sizeof line)) {
    if (!split_line(line, &parts)) continue;
    int status = apply_setting(reader, parts, keyword_lines);
    if (status != 0) return status;
  }
  reader->config->keyword_set_count = count_in_int(*keyword_lines);
  return 0;
}

// Reserves one text slot per KEYWORDS line, up to the first one that must be
// refused; slots holds the number reserved.
int reserve_keyword_text(Reader* reader, long keyword_lines, long* slots) {
  *slots = keyword_lines < kKeywordSlotsReserved ? keyword_lines : kKeywordSlotsReserved;
  if (*slots == 0) return 0;
  void* block = reader->source->take_memory(static_cast<size_t>(*slots) * kKeywordTextSlot);
  if (block == nullptr) return kOutOfMemory;
  reader->config->keyword_text = static_cast<char*>(block);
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
int add_keyword_set(Config* config, const char* value, long n) {
  if (std::strlen(value) > static_cast<size_t>(kKeywordChars)) return kKeywordLineTooLong;
  char* slot = config->keyword_text + n * kKeywordTextSlot;
  std::memcpy(slot, value, std::strlen(value) + 1);
  char* keywords[kKeywordSlots + 1];
  int count = split_keywords(slot, keywords);
  if (count > kKeywordSlots) return kTooManyKeywords;
  if (count < kMinKeywords) return kTooFewKeywords;
  if (n == kMaxKeywordSets) return kTooManyKeywordSets;
  KeywordSet& set = config->keyword_sets[n];
  for (int i = 0; i < count; ++i) set.keywords[i] = keywords[i];
  return 0;
}

// Second pass: the KEYWORDS lines become the keyword sets, in file order.
int read_keyword_sets(Reader* reader, long slots) {
  if (!start_again(reader)) return kConfigNotFound;
  char line[kConfigLineChars + 1];
  ConfigLine parts;
  long n = 0;
  while (next_read(reader, line, sizeof line)) {
    if (!split_line(line, &parts) || find_key(parts.key) != kKeywords) continue;
    // The file is open deny-write, so both passes see the same lines; this
    // only guards the text block.
    if (n == slots) return kTooManyKeywordSets;
    int status = add_keyword_set(reader->config, parts.value, n);
    if (status != 0) return status;
    ++n;
  }
  return 0;
}

int read_both_passes(Reader* reader) {
  set_config_defaults(reader->config);
  long keyword_lines = 0;
  int status = read_settings(reader, &keyword_lines);
  long slots = 0;
  if (status == 0) status = reserve_keyword_text(reader, keyword_lines, &slots);
  if (status == 0) status = read_keyword_sets(reader, slots);
  return status;
}

}  // namespace

int parse_config(const ConfigSource& source, Config* config, ConfigReport* report) {
  *report = ConfigReport{};
  Reader reader = {&source, config, report, 0, true};
  const int status = read_both_passes(&reader);
  // Out of memory and a failed restart belong to no one line.
  if (status != 0 && status != kOutOfMemory && status != kConfigNotFound) report->error_line = reader.line;
  return status;
}

void set_config_defaults(Config* config) {
  std::memset(config, 0, sizeof *config);
  config->disk_buffer_size = kDiskBufferSize;
  config->store_name_match = 1;
  config->store_keyword_match = 1;
}
