// The configuration file and the one Config record of a run.
#pragma once

#include <cstdint>

#include "build_profile.h"

inline constexpr int kKeywordSlots = 10;        // keywords per set
inline constexpr int kMinKeywords = 5;
inline constexpr int kMaxKeywordSets = 100;
inline constexpr int kKeywordChars = 128;       // a KEYWORDS value, at most
inline constexpr int kKeywordTextSlot = kKeywordChars + 1;
inline constexpr int kCommandChars = 127;       // CHK_CMD_LINE, at most
inline constexpr int kCheckerArgSlots = 16;     // tokens and the closing entry
inline constexpr int kConfigLineChars = 253;    // one read of a line
inline constexpr int kDiskBufferSize = 8192;

// One keyword set: the keywords fill the slots from the first; the list ends
// at the first null slot or after the tenth.
struct KeywordSet {
  const char* keywords[kKeywordSlots];
};

struct Config {
  Int disk_buffer_size;              // always kDiskBufferSize
  char log_file[kPathChars + 1];     // upper-cased; empty: no session log
  char storage_dir[kPathChars + 1];  // prefix of stored ads; empty: none
  Int no_ad_errlev;                  // exit code of a scan without ads
  Int ad_errlev;                     // exit code of a scan with ads
  uint8_t store_db_match;            // store database matches (default 0)
  uint8_t store_name_match;          // store filename matches (default 1)
  uint8_t store_keyword_match;       // store keyword matches (default 1)
  char ads_db[kPathChars + 1];
  char name_list[kPathChars + 1];    // empty: no name list
  char chk_cmd_line[kCommandChars + 1];  // case kept, split in place
  Int keyword_set_count;
  char* keyword_text;                // kKeywordTextSlot bytes per set
  KeywordSet keyword_sets[kMaxKeywordSets];
  const char* checker_program;       // null: no file-checking program
  char* checker_argv[kCheckerArgSlots];  // tokens, then a null entry
  Int checker_argc;                  // tokens after the program
};

// The run's configuration, written once by read_config.
extern Config g_config;

// The run's one disk buffer of g_config.disk_buffer_size bytes, allocated
// by the driver right after the configuration is read.
extern unsigned char* g_disk_buffer;

// Reads the configuration file at path (used as given) into g_config.
// Returns 0, or 102 (cannot be opened), 103, 104, 105, 106 or 110. Prints
// only the warning for an unknown key (with its three-second pause).
int read_config(const char* path);

// Cuts every trailing blank and line feed from text, in place.
void trim_trailing_blanks(char* text);

// Upper-cases a-z in place; every other byte stays.
void upper_case(char* text);

// Reads a decimal integer as atoi does (blanks, one sign, digits), the
// value held in the build's Int width (wrapping as the target's int does).
Int parse_number(const char* text);
