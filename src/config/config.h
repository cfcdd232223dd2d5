// The configuration file and the Config record it fills: the reader works
// on lines that its caller gives it and returns what it found wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/build_profile.h"
#include "core/keywords.h"

inline constexpr int kMinKeywords = 5;
inline constexpr int kMaxKeywordSets = 100;
inline constexpr int kKeywordChars = 128;       // a KEYWORDS value, at most
inline constexpr int kKeywordTextSlot = kKeywordChars + 1;
inline constexpr int kCommandChars = 127;       // CHK_CMD_LINE, at most
inline constexpr int kCheckerArgSlots = 16;     // tokens and the closing entry
inline constexpr int kConfigLineChars = 253;    // one read of a line
inline constexpr int kDiskBufferSize = 8192;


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

// The target programs' configuration, written once by their read_config.
extern Config g_config;

// Where the reader takes its lines and memory: the caller's own I/O.
struct ConfigSource {
  void* context;
  // Reads one line as fgets does (at most size - 1 bytes, stopping after a
  // line feed, always ended); false at the end when nothing was read.
  bool (*read_line)(void* context, char* buffer, int size);
  bool (*rewind)(void* context);        // back to the first line; false on failure
  void* (*take_memory)(size_t bytes);   // zero-filled, never given back; null when none
  bool keep_path_case = false;          // paths as written; false: upper-cased (the target builds)
};

// One thing the reader found wrong, by the number of its line (1 for the
// first). Of a line longer than kConfigLineChars only its first
// kConfigLineChars bytes count; the rest is skipped.
struct ConfigIssue {
  int line;
  std::string text;  // the unknown key, upper-cased
};

// What the reader found wrong: the keys it does not know (it goes on past
// them) and, for an error it returns, the read where it stopped.
struct ConfigReport {
  std::vector<ConfigIssue> unknown_keys;
  int error_line;  // 0: the error belongs to no one line
};

// Sets every field to its default: no paths, no sets, no checker, the
// store flags of name and keyword matches on.
void set_config_defaults(Config* config);

// Reads the configuration into *config (the defaults first). Returns 0, or
// 102 (the second pass cannot start again), 103, 104, 105, 106, 107 or 110.
int parse_config(const ConfigSource& source, Config* config, ConfigReport* report);
