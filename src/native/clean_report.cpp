/*
 * Turns one CleanEvent into the text printed for it, either lines for people or one JSON object on
 * a line. clean_event_text first asks shown whether the style prints the event at all, then hands
 * it to json_line or human_line, which pick a builder by e.kind. Both forms draw on the same word
 * tables, so a word changed there also changes a JSON value. clean_error_line stands apart: it
 * takes no style and words the failures meant for stderr. Nothing here keeps state or writes
 * output; the functions only return strings.
 */
#include "native/clean_report.h"

#include <cinttypes>
#include <cstdio>

#include "core/detect.h"

namespace {

// A value other than the two named ones, and so also a kind added later, reads as a keyword match
// until it gets a case here.
const char* match_word(int match) {
  switch (match) {
    case kDatabaseMatch: return "fingerprint";
    case kFilenameMatch: return "filename";
    default: return "keyword";
  }
}

const char* action_word(int action) {
  switch (action) {
    case kRemoved: return "removed";
    case kWouldRemove: return "would remove";
    case kFileDeleted: return "deleted";
    case kFileWouldDelete: return "would delete";
    default: return "reported";
  }
}

// kOutcomeUnfinished has no case of its own and reaches the default, as a new outcome would.
const char* outcome_word(int outcome) {
  switch (outcome) {
    case kOutcomeCleaned: return "cleaned";
    case kOutcomeWouldClean: return "would clean";
    case kOutcomeNoAds: return "no ad";
    case kOutcomeRejected: return "rejected";
    case kOutcomeRefused: return "refused";
    case kOutcomeAdsKept: return "ads kept";
    case kOutcomeDeleted: return "deleted";
    case kOutcomeWouldDelete: return "would delete";
    default: return "could not finish";
  }
}

// Names the subject of a line: "a.zip:ad.txt" for a member, "a.zip (comment)" for the archive
// comment. whole_file is tested first because such an event has no member to name.
std::string where(const CleanEvent& e) {
  if (e.whole_file) return human_path(e.archive);
  return human_path(e.archive) + (e.comment ? " (comment)" : ":" + human_path(e.member));
}

std::string human_ad(const CleanEvent& e) {
  std::string line = where(e) + ": " + match_word(e.match) + " match";
  if (e.keyword_set != 0) line += " (set " + std::to_string(e.keyword_set) + ")";
  // The std::string makes + join text here; two plain character pointers cannot be added.
  line += std::string(", ") + action_word(e.action);
  if (e.stored_as != 0)
    line += (e.action == kWouldRemove || e.action == kFileWouldDelete ? " (would store as " : " (stored as ") +
            storage_name(e.stored_as) + ")";
  if (!e.note.empty()) line += " (" + e.note + ")";
  return line;
}

std::string human_archive(const CleanEvent& e) {
  std::string line = human_path(e.archive) + ": " + outcome_word(e.outcome);
  if (e.outcome == kOutcomeCleaned || e.outcome == kOutcomeWouldClean || e.outcome == kOutcomeRejected) {
    char text[96];
    // At their longest the two numbers take 20 characters each, which with the "would be" wording
    // makes 86, so 96 holds the text and its NUL. Do this sum again when the wording grows, as
    // snprintf would cut the end off.
    std::snprintf(text, sizeof text, ", %ld %s %s, %" PRIu64 " bytes %s", e.ads, e.ads == 1 ? "ad" : "ads",
                  e.outcome == kOutcomeWouldClean ? "would be removed" : "removed", e.bytes_saved,
                  e.outcome == kOutcomeWouldClean ? "would be saved" : "saved");
    if (e.ads != 0) line += text;
  }
  if (e.outcome == kOutcomeAdsKept)
    line += ", " + std::to_string(e.ads) + (e.ads == 1 ? " ad" : " ads") + " found (" + e.reason + ")";
  if (e.outcome == kOutcomeDeleted || e.outcome == kOutcomeWouldDelete)
    line += " (no archive of a known format: examined as one file)";
  if (!e.checker.empty()) line += ", checker: " + e.checker;
  return line;
}

std::string human_summary(const CleanEvent& e) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%ld %s: %ld %s, %ld without ads, %ld refused, %ld not finished, %ld rejected; %ld ads %s, "
                "%" PRIu64 " bytes %s, %.2f seconds",
                e.archives, e.archives == 1 ? "archive" : "archives", e.cleaned, e.dry_run ? "would be cleaned" : "cleaned", e.without_ads, e.refused,
                e.unfinished, e.rejected, e.ads, e.dry_run ? "would be removed" : "removed", e.bytes_saved,
                e.dry_run ? "would be saved" : "saved", e.seconds);
  // The search below depends on the words " rejected;" in the format above. The 9 skips "
  // rejected" and stops at the semicolon, so the extra counts land before it: "0 rejected, 2 kept
  // with 3 ads; ...". If the format lost those words, npos + 9 would wrap to 8 and the counts
  // would land near the start of the line.
  std::string lines = text;
  // Counts that only some runs have, after the archives' counts.
  const size_t at = lines.find(" rejected;") + 9;
  std::string extra;
  if (e.kept != 0) extra += ", " + std::to_string(e.kept) + " kept with " + std::to_string(e.ads_kept) + " ads";
  if (e.deleted != 0) extra += ", " + std::to_string(e.deleted) + (e.dry_run ? " would be deleted" : " deleted");
  lines.insert(at, extra);
  // The summary can therefore span several lines, one indented line for each refusal. json_summary
  // leaves this list out.
  for (const auto& [path, reason] : e.refusals) lines += "\n  " + human_path(path) + ": " + reason;
  return lines;
}

std::string human_line(const CleanEvent& e) {
  switch (e.kind) {
    case kMemberAdEvent: return human_ad(e);
    case kMemberNoteEvent: return where(e) + ": " + e.note;
    case kArchiveEvent: return human_archive(e);
    case kSkippedEvent: return human_path(e.archive) + ": skipped, " + e.reason;
    default: return human_summary(e);
  }
}

// Starts with a comma, so it can only follow an object already opened with its "type". Only the
// text is escaped; the name is written as it stands and must need no escaping.
std::string field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":\"" + json_string(text) + "\"";
}

// Callers cast signed counts to uint64_t, so a count must not be negative: -1 would print as
// 18446744073709551615.
std::string number(const char* name, uint64_t value) {
  return std::string(",\"") + name + "\":" + std::to_string(value);
}

std::string json_member(const CleanEvent& e) {
  if (e.whole_file) return field("archive", e.archive) + ",\"whole_file\":true";
  return field("archive", e.archive) + (e.comment ? std::string(",\"comment\":true") : field("member", e.member));
}

// keyword_set, stored_as and note are left out when 0 or empty, so readers of the JSON must treat
// these keys as optional.
std::string json_ad(const CleanEvent& e) {
  std::string line = "{\"type\":\"ad\"" + json_member(e) + number("size", e.size) + field("match", match_word(e.match));
  if (e.keyword_set != 0) line += number("keyword_set", static_cast<uint64_t>(e.keyword_set));
  line += field("action", action_word(e.action));
  if (e.stored_as != 0) line += field("stored_as", storage_name(e.stored_as));
  if (!e.note.empty()) line += field("note", e.note);
  return line + "}";
}

// Unlike human_archive, this writes ads and bytes_saved for each outcome, even when they are 0.
std::string json_archive(const CleanEvent& e) {
  std::string line = "{\"type\":\"archive\"" + field("path", e.archive) + field("result", outcome_word(e.outcome)) +
                     number("ads", static_cast<uint64_t>(e.ads)) + number("bytes_saved", e.bytes_saved);
  if (!e.reason.empty()) line += field("reason", e.reason);
  if (!e.checker.empty()) line += field("checker", e.checker);
  return line + "}";
}

std::string json_summary(const CleanEvent& e) {
  char seconds[32];
  // Formatted apart because std::to_string would give six decimals; it is added without quotes, so
  // it stays a JSON number.
  std::snprintf(seconds, sizeof seconds, "%.3f", e.seconds);
  return "{\"type\":\"summary\"" + number("archives", static_cast<uint64_t>(e.archives)) +
         number("cleaned", static_cast<uint64_t>(e.cleaned)) +
         number("without_ads", static_cast<uint64_t>(e.without_ads)) +
         number("refused", static_cast<uint64_t>(e.refused)) +
         number("unfinished", static_cast<uint64_t>(e.unfinished)) +
         number("rejected", static_cast<uint64_t>(e.rejected)) + number("kept", static_cast<uint64_t>(e.kept)) +
         number("ads_kept", static_cast<uint64_t>(e.ads_kept)) + number("deleted", static_cast<uint64_t>(e.deleted)) +
         number("ads", static_cast<uint64_t>(e.ads)) +
         number("bytes_saved", e.bytes_saved) + ",\"dry_run\":" + (e.dry_run ? "true" : "false") +
         ",\"seconds\":" + seconds + "}";
}

std::string json_line(const CleanEvent& e) {
  switch (e.kind) {
    case kMemberAdEvent: return json_ad(e);
    case kMemberNoteEvent: return "{\"type\":\"note\"" + json_member(e) + field("note", e.note) + "}";
    case kArchiveEvent: return json_archive(e);
    case kSkippedEvent: return "{\"type\":\"skipped\"" + field("path", e.archive) + field("reason", e.reason) + "}";
    default: return json_summary(e);
  }
}

bool shown(const PrintStyle& style, const CleanEvent& e) {
  // JSON is decided before quiet is looked at, so quiet does not silence it. Refused and
  // unfinished archives do appear as JSON lines.
  if (style.json) return e.kind != kSkippedEvent || style.verbose;
  if (style.quiet) return false;
  if (e.kind == kSkippedEvent) return style.verbose;
  if (e.kind != kArchiveEvent) return true;
  // Refusals and failures have their stderr line; an archive without ads is news only with -v.
  if (e.outcome == kOutcomeRefused || e.outcome == kOutcomeUnfinished) return false;
  // A checker's answer makes an archive without ads worth a line even without verbose.
  return e.outcome != kOutcomeNoAds || style.verbose || !e.checker.empty();
}

}  // namespace

// The LF is added here, once for both forms, so the builders must return text without one at the
// end.
std::string clean_event_text(const PrintStyle& style, const CleanEvent& event) {
  if (!shown(style, event)) return "";
  return (style.json ? json_line(event) : human_line(event)) + "\n";
}

// Meant for refused, rejected and unfinished archives only: any other outcome would be worded as
// "could not finish". The reason is printed without a test, so it should be filled in.
std::string clean_error_line(const CleanEvent& e) {
  const char* what = e.outcome == kOutcomeRefused    ? "refused"
                     : e.outcome == kOutcomeRejected ? "rejected by the checker"
                                                     : "could not finish (left unchanged)";
  return "purgex: " + human_path(e.archive) + ": " + what + ": " + e.reason + "\n";
}
