#include "core/session_log.h"

#include <cstdio>
#include <cstring>

#include "core/detect.h"
#include "core/version.h"

namespace {

// Date and time take eight columns each in the header, as MM-DD-YY does.
constexpr size_t kStampColumns = 8;
// The rule after the header's words: one tee and a run of horizontal bars.
constexpr unsigned char kRuleTee = 0xC3;
constexpr unsigned char kRuleBar = 0xC4;
constexpr size_t kRuleBars = 38;

// text right-aligned in kStampColumns, a longer one whole.
void append_stamp_field(std::string* line, const char* text) {
  const size_t length = std::strlen(text);
  if (length < kStampColumns) line->append(kStampColumns - length, ' ');
  line->append(text, length);
}

}  // namespace

std::string log_header_line(const char* date, const char* time) {
  std::string line = "Purgex ";
  line += kVersion;
  line += kVersionSuffix;
  line += " Session: ";
  append_stamp_field(&line, date);
  line += ' ';
  append_stamp_field(&line, time);
  line += ' ';
  line += static_cast<char>(kRuleTee);
  line.append(kRuleBars, static_cast<char>(kRuleBar));
  return line;
}

std::string log_header_line(const SessionStamp& stamp) {
  // Room for three fields of up to three characters ("-99") and two dashes.
  char date[16];
  char time[16];
  std::snprintf(date, sizeof date, "%02d-%02d-%02d", stamp.month % 100, stamp.day % 100, stamp.year % 100);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", stamp.hour % 100, stamp.minute % 100, stamp.second % 100);
  return log_header_line(date, time);
}

std::string log_processing_line(const char* dir) {
  if (dir == nullptr) return "   Processing current directory for BBS ads...";
  return std::string("   Processing '") + dir + "' for BBS ads...";
}

std::string log_match_label(MatchKind kind, int keyword_set) {
  switch (kind) {
    case kFilenameMatch: return "      Filename match:";
    case kDatabaseMatch: return "      Database match:";
    case kKeywordMatch: return "      Keyword set #" + std::to_string(keyword_set) + " match:";
    case kNoMatch: return "";
  }
  return "";
}

std::string log_likely_label(int score) { return "      Likely ad (score " + std::to_string(score) + ") match:"; }

std::string log_totals_line(long files, long ads) {
  return "   Total files checked:  " + std::to_string(files) + "  BBS ads found:  " + std::to_string(ads);
}
