/*
 * Turns scan events into lines of text, one per event, either for people or as JSON. print_event
 * first asks event_shown whether the style wants the event, then has human_line or json_line pick
 * the wording by the event's kind. Names may hold any bytes, so both forms check them with
 * utf8_length and escape what is not valid, each in its own way. Nothing is kept between calls, so
 * events may be printed in any order.
 */
#include "native/output.h"

#include <cinttypes>

#include "core/detect.h"

namespace {

// Bytes of the valid UTF-8 sequence at p (at most left bytes), or 0.
size_t utf8_length(const unsigned char* p, size_t left) {
  // Read before left is looked at, so left must be at least 1; both callers loop only while bytes
  // remain.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length = 0;
  uint32_t low = 0;
  uint32_t value = 0;
  // C0 and C1 are left out because they could only begin overlong forms. low is the smallest value
  // that needs this many bytes, and value starts with the lead byte's payload bits.
  if (c >= 0xC2 && c <= 0xDF) { length = 2; low = 0x80; value = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { length = 3; low = 0x800; value = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { length = 4; low = 0x10000; value = c & 0x07; }
  else return 0;
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 value starts as 3 and becomes (3 << 6) |
    // 0x29 = 0xE9.
    value = (value << 6) | (p[i] & 0x3F);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  // Well-formed bytes can still give a value UTF-8 forbids: ED A0 80 gives 0xD800, a surrogate,
  // and F4 90 80 80 gives 0x110000, past the last code point.
  return value < low || value > 0x10FFFF || surrogate ? 0 : length;
}

void append_hex(std::string* out, const char* prefix, unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*X", prefix, digits, value);
  *out += text;
}

// True for a C1 control character (U+0080..U+009F) as valid UTF-8 gives it,
// length bytes at p: a terminal may act on it as on ESC [ and the like.
bool c1_control(const unsigned char* p, size_t length) { return length == 2 && p[0] == 0xC2 && p[1] < 0xA0; }

// The bytes for a terminal: valid UTF-8 kept; each byte of a control
// character (C0, DEL, C1) and each byte outside valid UTF-8 as \xHH; a
// backslash as \\ when escape_backslash.
std::string for_people(const std::string& bytes, bool escape_backslash) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = utf8_length(p + i, bytes.size() - i);
    if (p[i] == '\\' && escape_backslash) {
      out += "\\\\";
      ++i;
    } else if (length == 0 || p[i] < 0x20 || p[i] == 0x7F || c1_control(p + i, length)) {
      // An invalid sequence gives up only its first byte, so the next one is tried afresh: C3
      // followed by "(" becomes \xC3 and a plain "(". A C1 character is valid, so both its bytes
      // are escaped together.
      for (const size_t end = i + (length == 0 ? 1 : length); i < end; ++i) append_hex(&out, "\\x", p[i], 2);
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

const char* match_word(MatchKind match) {
  switch (match) {
    case kDatabaseMatch: return "fingerprint";
    case kFilenameMatch: return "filename";
    case kKeywordMatch: return "keyword";
    case kNoMatch: break;
  }
  return "none";
}

const char* action_word(AdAction action) {
  switch (action) {
    case kDeleted: return "deleted";
    case kListed: return "listed";
    case kWouldDelete: return "would delete";
    case kKept: break;
  }
  return "kept";
}

// "keyword match (set N)", "likely ad (score N)" and the like.
std::string human_match(const ScanEvent& e) {
  // The score is tested before the match, because a likely ad also carries kKeywordMatch and would
  // otherwise read as a keyword match.
  if (e.score != 0) return "likely ad (score " + std::to_string(e.score) + ")";
  std::string text = std::string(match_word(e.match)) + " match";
  if (e.keyword_set != 0) text += " (set " + std::to_string(e.keyword_set) + ")";
  return text;
}

std::string human_ad(const ScanEvent& e) {
  std::string line = human_path(e.path) + ": " + human_match(e);
  line += std::string(", ") + action_word(e.action);
  if (e.action == kKept) line += " (" + e.reason + ")";
  // Separate from the action's words: stored_as 3 adds "(stored as BBS_AD.003)", or "(would store
  // as BBS_AD.003)" when the action is kWouldDelete.
  if (e.stored_as != 0)
    line += (e.action == kWouldDelete ? " (would store as " : " (stored as ") + storage_name(e.stored_as) + ")";
  return line;
}

std::string human_summary(const ScanEvent& e) {
  char text[256];
  std::snprintf(text, sizeof text, "%ld files examined, %ld ads, %" PRIu64 " bytes %s, %.2f seconds", e.files,
                e.ads, e.bytes_freed, e.dry_run ? "would be freed" : "freed", e.seconds);
  std::string line = text;
  // Left out when there are none; 1 gives ", 1 error" and 2 gives ", 2 errors".
  if (e.errors != 0) line += ", " + std::to_string(e.errors) + (e.errors == 1 ? " error" : " errors");
  return line;
}

std::string human_line(const ScanEvent& e) {
  switch (e.kind) {
    case kAdEvent: return human_ad(e);
    case kFileEvent:
      return human_path(e.path) + ": " + (e.reason.empty() ? "no ad" : e.reason);
    case kSkipEvent: return human_path(e.path) + ": skipped, " + e.reason;
    case kSummaryEvent: break;
  }
  return human_summary(e);
}

// Starts with a comma, so it can only follow another field; each object therefore opens with its
// type. The text is escaped here, but name is written as it stands and must need no escaping.
std::string json_field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":\"" + json_string(text) + "\"";
}

std::string json_number(const char* name, uint64_t value) {
  return std::string(",\"") + name + "\":" + std::to_string(value);
}

std::string json_ad(const ScanEvent& e) {
  std::string line = "{\"type\":\"ad\"" + json_field("path", e.path) + json_number("size", e.size) +
                     json_field("match", e.score != 0 ? "likely" : match_word(e.match));
  // A set or score of 0 means there is none, so the field is left out rather than written as 0.
  if (e.keyword_set != 0) line += json_number("keyword_set", static_cast<uint64_t>(e.keyword_set));
  if (e.score != 0) line += json_number("score", static_cast<uint64_t>(e.score));
  line += json_field("action", action_word(e.action));
  if (e.stored_as != 0) line += json_field("stored_as", storage_name(e.stored_as));
  if (e.action == kKept) line += json_field("reason", e.reason);
  return line + "}";
}

std::string json_summary(const ScanEvent& e) {
  char seconds[32];
  // Written by hand because json_number takes whole numbers only; 1.5 becomes 1.500.
  std::snprintf(seconds, sizeof seconds, "%.3f", e.seconds);
  return "{\"type\":\"summary\"" + json_number("files", static_cast<uint64_t>(e.files)) +
         json_number("ads", static_cast<uint64_t>(e.ads)) + json_number("errors", static_cast<uint64_t>(e.errors)) +
         json_number("bytes_freed", e.bytes_freed) + ",\"dry_run\":" + (e.dry_run ? "true" : "false") +
         ",\"seconds\":" + seconds + "}";
}

std::string json_line(const ScanEvent& e) {
  switch (e.kind) {
    case kAdEvent: return json_ad(e);
    case kFileEvent:
      // A file's reason goes under "note" and is dropped when empty, while a skipped path gives
      // its own under "reason".
      return "{\"type\":\"file\"" + json_field("path", e.path) + json_number("size", e.size) +
             (e.reason.empty() ? std::string() : json_field("note", e.reason)) + "}";
    case kSkipEvent: return "{\"type\":\"skipped\"" + json_field("path", e.path) + json_field("reason", e.reason) + "}";
    case kSummaryEvent: break;
  }
  return json_summary(e);
}

}  // namespace

// File and skip events depend on verbose alone. For ads and the summary, quiet silences only the
// human form; JSON still writes them.
bool event_shown(const PrintStyle& style, const ScanEvent& e) {
  if (e.kind == kFileEvent || e.kind == kSkipEvent) return style.verbose;
  return style.json || !style.quiet;
}

void print_event(FILE* out, const PrintStyle& style, const ScanEvent& event) {
  if (!event_shown(style, event)) return;
  const std::string line = style.json ? json_line(event) : human_line(event);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

std::string human_path(const std::string& bytes) { return for_people(bytes, true); }

std::string human_text(const std::string& bytes) { return for_people(bytes, false); }

std::string json_string(const std::string& bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = utf8_length(p + i, bytes.size() - i);
    if (p[i] == '"' || p[i] == '\\') {
      out += '\\';
      out += static_cast<char>(p[i]);
    } else if (length == 0) {
      append_hex(&out, "\\udc", p[i], 2);
    } else if (p[i] < 0x20) {
      append_hex(&out, "\\u", p[i], 4);
    } else {
      out.append(bytes, i, length);
      i += length;
      // i has already moved past the whole sequence; the step below is for the branches that use
      // up one byte.
      continue;
    }
    ++i;
  }
  return out;
}

std::string storage_name(long number) {
  // Fits any 64-bit long: 7 characters of stem, at most 20 for the number and its sign, and the
  // end mark.
  char name[32];
  std::snprintf(name, sizeof name, "BBS_AD.%03ld", number);
  return name;
}
