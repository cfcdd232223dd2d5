/*
 * Turns what cleaning did to each archive into stdout text, a stderr line, a log block and counts.
 * archive_report reads a finished ArchiveWork, walks its verdicts and those of the archives nested
 * in it, and builds CleanEvents that clean_event_text writes for people or as one JSON object a
 * line. record_archive and record_skipped then hand the texts to emit, which holds them in
 * Reporting until those of the earlier jobs are printed. Reporting also gathers the summary's
 * totals, the log and the exit code. start_reporting must come before the first record, and
 * finish_log after the last, as it closes the log with the totals.
 */
#include "native/clean_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/session_log.h"
#include "native/clean_work.h"
#include "native/files.h"
#include "native/log.h"
#include "native/store.h"

namespace {

// Rejected and checker-failed archives count as whole: the checker judges an archive that has
// already been gone through. This test decides whether ads are printed, logged and added to the
// totals, so a new outcome must be placed on the right side of it.
bool examined_whole(ArchiveOutcome outcome) { return outcome != kOutcomeRefused && outcome != kOutcomeUnfinished; }

// The words go into the lines for people and into the JSON field "match" alike, so rewording one
// changes what programs read.
const char* match_word(MatchKind match) {
  switch (match) {
    case kDatabaseMatch: return "fingerprint";
    case kFilenameMatch: return "filename";
    case kKeywordMatch: return "keyword";
    case kNoMatch: break;  // an ad event always has a match
  }
  return "keyword";
}

// Shared by the text lines and the JSON field "action". The switch has no default, so a compiler
// that checks enum switches can point out a new action that has no word.
const char* action_word(CleanAction action) {
  switch (action) {
    case kRemoved: return "removed";
    case kWouldRemove: return "would remove";
    case kReported: return "reported";
    case kFileDeleted: return "deleted";
    case kFileWouldDelete: return "would delete";
  }
  return "reported";
}

// Also the JSON field "result" of an archive; a new wording here reaches programs that read the
// output.
const char* outcome_word(ArchiveOutcome outcome) {
  switch (outcome) {
    case kOutcomeCleaned: return "cleaned";
    case kOutcomeWouldClean: return "would clean";
    case kOutcomeNoAds: return "no ad";
    case kOutcomeRejected: return "rejected";
    case kOutcomeCheckerFailed: return "checker failed";
    case kOutcomeRefused: return "refused";
    case kOutcomeUnfinished: return "could not finish";
    case kOutcomeAdsKept: return "ads kept";
    case kOutcomeDeleted: return "deleted";
    case kOutcomeWouldDelete: return "would delete";
  }
  return "could not finish";
}

// The archives inside the upload that hold the member, outermost first,
// each followed by a colon: "INNER.ZIP:" ("" for the upload's own).
std::string inside_path(const CleanEvent& e) {
  std::string path;
  for (const std::string& name : e.inside) path += name + ":";
  return path;
}

// Gives "up.zip:INNER.ZIP:ad.txt" for a member, "up.zip (comment)" for the upload's comment, and
// the bare path for a file examined as a whole.
std::string where(const CleanEvent& e) {
  if (e.whole_file) return human_path(e.archive);
  if (e.comment && !e.inside.empty()) {
    // The comment belongs to the innermost archive, so the path ends at its name and the last
    // colon is cut off: "INNER.ZIP:" becomes "INNER.ZIP". At least one name is in e.inside here,
    // so there is a colon to cut.
    const std::string path = inside_path(e);
    return human_path(e.archive) + ":" + human_path(path.substr(0, path.size() - 1)) + " (comment)";
  }
  return human_path(e.archive) + (e.comment ? " (comment)" : ":" + human_path(inside_path(e) + e.member));
}

// "keyword match (set N)", "likely ad (score N)" and the like.
std::string human_match(const CleanEvent& e) {
  // A score other than 0 marks a likely ad and wins over the match kind, which is then not named.
  // A keyword set of 0 means there is none to show.
  if (e.score != 0) return "likely ad (score " + std::to_string(e.score) + ")";
  std::string text = std::string(match_word(e.match)) + " match";
  if (e.keyword_set != 0) text += " (set " + std::to_string(e.keyword_set) + ")";
  return text;
}

std::string human_ad(const CleanEvent& e) {
  std::string line = where(e) + ": " + human_match(e);
  line += std::string(", ") + action_word(e.action);
  // 0 means nothing was stored. The event of an ad does not carry the dry run itself, so the
  // wording is taken from the action, which ad_event has already turned into its "would" form.
  if (e.stored_as != 0)
    line += (e.action == kWouldRemove || e.action == kFileWouldDelete ? " (would store as " : " (stored as ") +
            storage_name(e.stored_as) + ")";
  if (!e.note.empty()) line += " (" + human_text(e.note) + ")";
  if (!e.not_examined.empty()) line += " (not examined: " + human_text(e.not_examined) + ")";
  return line;
}

// The line of a member that has a note only: why it was not examined, then
// any other note.
std::string human_note(const CleanEvent& e) {
  if (e.not_examined.empty()) return where(e) + ": " + human_text(e.note);
  const std::string line = where(e) + ": not examined: " + human_text(e.not_examined);
  return e.note.empty() ? line : line + " (" + human_text(e.note) + ")";
}

// The note of an archive with bytes after its end, which stay as they are.
std::string trailing_text(const CleanEvent& e) {
  return std::to_string(e.trailing) + (e.trailing == 1 ? " byte after the archive's end kept as it is"
                                                       : " bytes after the archive's end kept as they are");
}

// What the quarantine did with the archive, as its lines say it; "" when
// it had nothing to do.
std::string quarantine_text(const CleanEvent& e) {
  // Name and error are independent. With an error alone the archive was not moved; with both it
  // was moved (or would be) but its .why is lacking; with neither the text is empty, and callers
  // test for that to leave out their separator.
  if (e.quarantined.empty())
    return e.quarantine_error.empty() ? "" : "not quarantined: " + human_text(e.quarantine_error);
  const std::string moved = (e.dry_run ? "would be quarantined as " : "quarantined as ") + human_path(e.quarantined);
  return e.quarantine_error.empty() ? moved : moved + ", without its .why: " + human_text(e.quarantine_error);
}

std::string human_archive(const CleanEvent& e) {
  std::string line = human_path(e.archive) + ": " + outcome_word(e.outcome);
  if (e.outcome == kOutcomeCleaned || e.outcome == kOutcomeWouldClean || e.outcome == kOutcomeRejected ||
      e.outcome == kOutcomeCheckerFailed) {
    char text[96];
    // The buffer holds the longest case: two 20-character numbers and the longest words come to 86
    // characters and the final null.
    std::snprintf(text, sizeof text, ", %ld %s %s, %" PRIu64 " bytes %s", e.ads, e.ads == 1 ? "ad" : "ads",
                  e.outcome == kOutcomeWouldClean ? "would be removed" : "removed", e.bytes_saved,
                  e.outcome == kOutcomeWouldClean ? "would be saved" : "saved");
    // A checker can turn down an archive that had no ad; its line then says just "rejected",
    // without "0 ads removed".
    if (e.ads != 0) line += text;
  }
  // Here e.ads is the number of ads kept, which archive_event puts in place of the number removed.
  if (e.outcome == kOutcomeAdsKept)
    line += ", " + std::to_string(e.ads) + (e.ads == 1 ? " ad" : " ads") + " found (" + human_text(e.reason) + ")";
  if (e.outcome == kOutcomeDeleted || e.outcome == kOutcomeWouldDelete)
    line += " (no archive of a known format: examined as one file)";
  if (!e.checker.empty()) line += ", checker: " + human_text(e.checker);
  // The rejected archive has a line on stdout as well as on stderr, and both say where it went. A
  // refused one has no stdout line for people, so its move is told on stderr.
  if (e.outcome == kOutcomeRejected && !quarantine_text(e).empty()) line += ", " + quarantine_text(e);
  return line;
}

// Returns the lines without a final newline, which clean_event_text adds.
std::string human_summary(const CleanEvent& e) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%ld %s: %ld %s, %ld without ads, %ld refused, %ld not finished, %ld rejected; %ld ads %s, "
                "%" PRIu64 " bytes %s, %.2f seconds",
                e.archives, e.archives == 1 ? "archive" : "archives", e.cleaned, e.dry_run ? "would be cleaned" : "cleaned", e.without_ads, e.refused,
                e.unfinished, e.rejected, e.ads, e.dry_run ? "would be removed" : "removed", e.bytes_saved,
                e.dry_run ? "would be saved" : "saved", e.seconds);
  std::string lines = text;
  // Counts that only some runs have, after the archives' counts.
  const size_t at = lines.find(" rejected;") + 9;
  // The 9 is the length of " rejected", so the extra counts land just before the semicolon: "0
  // rejected, 2 deleted; 5 ads removed". The search depends on the words of the format above, so
  // the two must be changed together.
  std::string extra;
  if (e.kept != 0) extra += ", " + std::to_string(e.kept) + " kept with " + std::to_string(e.ads_kept) + " ads";
  if (e.deleted != 0) extra += ", " + std::to_string(e.deleted) + (e.dry_run ? " would be deleted" : " deleted");
  if (e.unexamined != 0)
    extra += ", " + std::to_string(e.unexamined) + (e.unexamined == 1 ? " member" : " members") + " not examined";
  lines.insert(at, extra);
  // Each refusal gets a line of its own, indented by two spaces, in the order in which it was
  // recorded.
  for (const auto& [path, reason] : e.refusals) lines += "\n  " + human_path(path) + ": " + human_text(reason);
  return lines;
}

// The summary is returned after the switch, so a kind without a case would be printed as a summary
// too.
std::string human_line(const CleanEvent& e) {
  switch (e.kind) {
    case kMemberAdEvent: return human_ad(e);
    case kMemberNoteEvent: return human_note(e);
    case kArchiveEvent: return human_archive(e);
    case kSkippedEvent: return human_path(e.archive) + ": skipped, " + human_text(e.reason);
    case kCleanSummaryEvent: break;
  }
  return human_summary(e);
}

// Begins with a comma, so it can only follow an earlier field; the records here open with "type"
// for that reason. The text is escaped but the name is not, so pass a plain key.
std::string field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":\"" + json_string(text) + "\"";
}

// Unsigned and without quotes. Callers cast their signed counts, so a negative one would come out
// as a huge number.
std::string number(const char* name, uint64_t value) {
  return std::string(",\"") + name + "\":" + std::to_string(value);
}

// Of a member inside an archive in the upload: "path", the names from the
// upload down, the member's last ("" for the comment's archive).
std::string json_path(const CleanEvent& e) {
  if (e.inside.empty()) return "";
  std::string list = ",\"path\":[";
  for (const std::string& name : e.inside) list += "\"" + json_string(name) + "\",";
  // Each name was added with a comma after it. A comment has no member to follow, so the last
  // comma must go: ["A.ZIP"] for the comment, ["A.ZIP","ad.txt"] for a member.
  if (e.comment) list.pop_back();
  else list += "\"" + json_string(e.member) + "\"";
  return list + "]";
}

// For a nested member "member" holds the names joined by colons, which is ambiguous when a name
// has a colon itself; "path" lists them apart. For a nested comment "path" is what tells which
// archive it belongs to.
std::string json_member(const CleanEvent& e) {
  if (e.whole_file) return field("archive", e.archive) + ",\"whole_file\":true";
  return field("archive", e.archive) +
         (e.comment ? std::string(",\"comment\":true") : field("member", inside_path(e) + e.member)) + json_path(e);
}

std::string json_ad(const CleanEvent& e) {
  // "likely" is not one of match_word's words: as in human_match, a score hides the match kind.
  std::string line = "{\"type\":\"ad\"" + json_member(e) + number("size", e.size) + field("match", e.score != 0 ? "likely" : match_word(e.match));
  if (e.keyword_set != 0) line += number("keyword_set", static_cast<uint64_t>(e.keyword_set));
  if (e.score != 0) line += number("score", static_cast<uint64_t>(e.score));
  line += field("action", action_word(e.action));
  if (e.stored_as != 0) line += field("stored_as", storage_name(e.stored_as));
  if (!e.note.empty()) line += field("note", e.note);
  if (!e.not_examined.empty()) line += field("not_examined", e.not_examined);
  return line + "}";
}

std::string json_note(const CleanEvent& e) {
  // A reason for not examining is given twice, worded in "note" and bare in "not_examined", so
  // that a reader of notes alone still sees it.
  const std::string note = e.not_examined.empty() ? e.note : "not examined: " + e.not_examined;
  std::string line = "{\"type\":\"note\"" + json_member(e) + field("note", note);
  if (!e.not_examined.empty()) line += field("not_examined", e.not_examined);
  return line + "}";
}

std::string json_archive(const CleanEvent& e) {
  std::string line = "{\"type\":\"archive\"" + field("path", e.archive) + field("result", outcome_word(e.outcome)) +
                     number("ads", static_cast<uint64_t>(e.ads)) + number("bytes_saved", e.bytes_saved);
  if (!e.reason.empty()) line += field("reason", e.reason);
  if (!e.checker.empty()) line += field("checker", e.checker);
  // The result word gives the checker's verdict but not whether the file was changed before it.
  // The field is added for these two outcomes to tell that.
  if (e.outcome == kOutcomeRejected || e.outcome == kOutcomeCheckerFailed)
    line += std::string(",\"cleaned\":") + (e.rewritten ? "true" : "false");
  // The key itself changes under a dry run, so a reader that looks for "quarantined" never takes a
  // planned move for a real one.
  if (!e.quarantined.empty()) line += field(e.dry_run ? "would_quarantine" : "quarantined", e.quarantined);
  if (!e.quarantine_error.empty()) line += field("quarantine_error", e.quarantine_error);
  if (e.trailing != 0) line += number("trailing_bytes", e.trailing) + field("note", trailing_text(e));
  return line + "}";
}

std::string json_summary(const CleanEvent& e) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", e.seconds);
  // Counts of 0 are written too, unlike in the line for people, so the record has the same fields
  // in each run.
  return "{\"type\":\"summary\"" + number("archives", static_cast<uint64_t>(e.archives)) +
         number("cleaned", static_cast<uint64_t>(e.cleaned)) +
         number("without_ads", static_cast<uint64_t>(e.without_ads)) +
         number("refused", static_cast<uint64_t>(e.refused)) +
         number("unfinished", static_cast<uint64_t>(e.unfinished)) +
         number("rejected", static_cast<uint64_t>(e.rejected)) + number("kept", static_cast<uint64_t>(e.kept)) +
         number("ads_kept", static_cast<uint64_t>(e.ads_kept)) + number("deleted", static_cast<uint64_t>(e.deleted)) +
         number("not_examined", static_cast<uint64_t>(e.unexamined)) +
         number("ads", static_cast<uint64_t>(e.ads)) +
         number("bytes_saved", e.bytes_saved) + ",\"dry_run\":" + (e.dry_run ? "true" : "false") +
         ",\"seconds\":" + seconds + "}";
}

std::string json_line(const CleanEvent& e) {
  switch (e.kind) {
    case kMemberAdEvent: return json_ad(e);
    case kMemberNoteEvent: return json_note(e);
    case kArchiveEvent: return json_archive(e);
    case kSkippedEvent: return "{\"type\":\"skipped\"" + field("path", e.archive) + field("reason", e.reason) + "}";
    case kCleanSummaryEvent: break;
  }
  return json_summary(e);
}

// What went wrong with the archive and why, as its stderr line and the
// summary's list say it: the cleaning that came before a checker's verdict
// is told first.
std::string failure(const CleanEvent& e) {
  switch (e.outcome) {
    case kOutcomeRefused: return "refused: " + e.reason;
    // With e.rewritten set this reads "cleaned; rejected by the checker: REASON".
    case kOutcomeRejected: return std::string(e.rewritten ? "cleaned; " : "") + "rejected by the checker: " + e.reason;
    case kOutcomeCheckerFailed: return std::string(e.rewritten ? "cleaned; " : "") + "the checker failed: " + e.reason;
    // In this file the text is asked for refused, rejected, checker-failed and unfinished
    // archives. The other outcomes are listed to keep the switch complete, and would get the
    // unfinished wording.
    case kOutcomeUnfinished:
    case kOutcomeCleaned:
    case kOutcomeWouldClean:
    case kOutcomeNoAds:
    case kOutcomeAdsKept:
    case kOutcomeDeleted:
    case kOutcomeWouldDelete: break;
  }
  return "could not finish (left unchanged): " + e.reason;
}

bool shown(const PrintStyle& style, const CleanEvent& e) {
  // JSON output ignores quiet; it leaves out skipped files unless verbose is set.
  if (style.json) return e.kind != kSkippedEvent || style.verbose;
  // Quiet hides the summary as well. The stderr lines do not pass through here, so they still
  // appear.
  if (style.quiet) return false;
  if (e.kind == kSkippedEvent) return style.verbose;
  if (e.kind != kArchiveEvent) return true;
  // Refusals and failures have their stderr line; an archive without ads is news only with -v.
  if (e.outcome == kOutcomeRefused || e.outcome == kOutcomeUnfinished) return false;
  // An archive without ads is also shown when a checker said something about it, since
  // human_archive prints that text.
  return e.outcome != kOutcomeNoAds || style.verbose || !e.checker.empty();
}

}  // namespace

std::string clean_event_text(const PrintStyle& style, const CleanEvent& event) {
  // The trailing bytes' note has a line of its own for people, whether or not the archive's is shown.
  const bool trailing_note = !style.json && !style.quiet && event.kind == kArchiveEvent && event.trailing != 0 &&
                             examined_whole(event.outcome);
  const std::string note = trailing_note ? human_path(event.archive) + ": " + trailing_text(event) + "\n" : "";
  // Gives "" for an event that is neither shown nor has a trailing note. An archive without ads
  // but with bytes after its end still gives the note.
  if (!shown(style, event)) return note;
  return note + (style.json ? json_line(event) : human_line(event)) + "\n";
}

// The part before "; " is the failure alone, followed by what the quarantine did: "purgex:
// up/t.zip: refused: REASON; quarantined as q/t.zip".
std::string clean_error_line(const CleanEvent& e) {
  const std::string quarantine = quarantine_text(e);
  return "purgex: " + human_path(e.archive) + ": " + human_text(failure(e)) +
         (quarantine.empty() ? "" : "; " + quarantine) + "\n";
}

// ---- Ads and notes --------------------------------------------------------

namespace {

// The action as the run takes it: under -n, the one it would take.
CleanAction as_run(CleanAction action, bool dry_run) {
  if (!dry_run) return action;
  switch (action) {
    case kRemoved: return kWouldRemove;
    case kFileDeleted: return kFileWouldDelete;
    // These stay as they are: reporting changes nothing on disk, and the other two are already in
    // their dry form.
    case kWouldRemove:
    case kReported:
    case kFileWouldDelete: break;
  }
  return action;
}

}  // namespace

CleanEvent ad_event(const std::string& archive, AdPlace place, const std::string& member, uint64_t size,
                    const Finding& found, bool dry_run) {
  CleanEvent e;
  // A finding without a match is still worth an event when it has a note or a reason for not
  // examining, and becomes a note line instead of an ad line.
  e.kind = found.match.kind == kNoMatch ? kMemberNoteEvent : kMemberAdEvent;
  e.archive = archive;
  e.member = member;
  e.comment = place == AdPlace::kComment;
  e.whole_file = place == AdPlace::kWholeFile;
  e.size = size;
  e.match = found.match.kind;
  e.keyword_set = found.match.keyword_set;
  e.score = found.score;
  // The dry run is recorded in the action only; e.dry_run is not set for ads and notes.
  e.action = as_run(found.action, dry_run);
  e.stored_as = found.stored_as;
  e.note = found.note;
  e.not_examined = found.not_examined;
  return e;
}

std::string log_ad_line(const std::string& where, const Finding& found) {
  std::string line = (found.score != 0 ? log_likely_label(found.score)
                                      : log_match_label(found.match.kind, found.match.keyword_set)) +
                     "  " + where;
  // A kept ad is tested first, so it is never logged as stored or deleted. There is no "would"
  // wording here, as archive_report logs nothing under a dry run.
  if (found.action == kReported) return line + " kept, " + found.note;
  if (found.stored_as != 0) return line + " stored as " + storage_name(found.stored_as);
  return line + " deleted";
}

// ---- One archive's report -------------------------------------------------

namespace {

// The match kind alone decides. A finding with a score but no match kind would not count as an ad.
bool is_ad(const Finding& found) { return found.match.kind != kNoMatch; }

// The member of each verdict of an archive: the upload's own from its
// directory, one inside from the copies its Inner keeps.
struct Members {
  const Archive* archive;  // the upload's; null for an archive inside
  // Read only when archive is null, so exactly one of the two has to be set.
  const Inner* inner;
  // The lookups differ: a verdict k = 0 with index 5 means members[5] in the upload, but shown[0]
  // inside, where the copies run in step with the verdicts. Verdicts and shown must therefore keep
  // the same order and length.
  const ArchiveMember& of(const std::vector<Verdict>& verdicts, size_t k) const {
    return archive != nullptr ? archive->members[verdicts[k].index] : inner->shown[k];
  }
};

// The log lines of the verdicts (and of the archives inside their
// members), each member after where (the path so far) and a colon.
void log_verdicts(const std::string& where, const std::vector<Verdict>& verdicts, const Members& members,
                  std::string* block) {
  for (size_t k = 0; k < verdicts.size(); ++k) {
    const Verdict& v = verdicts[k];
    const std::string member = where + ":" + log_name(members.of(verdicts, k).name);
    if (is_ad(v.found)) add_log_line(block, log_ad_line(member, v.found));
    if (!v.found.not_examined.empty())
      add_log_line(block, "      Not examined:  " + member + " (" + log_name(v.found.not_examined) + ")");
    if (!v.inside) continue;
    // The member's path becomes the prefix one level down, giving "a.zip:b.zip:ad.txt". The nested
    // archive's comment is logged after its members.
    log_verdicts(member, v.inside->verdicts, Members{nullptr, v.inside.get()}, block);
    if (is_ad(v.inside->comment)) add_log_line(block, log_ad_line(member + " (comment)", v.inside->comment));
  }
}

// The log lines of the archive, in the scan's words, the member after the
// archive's path and a colon (and a member inside an archive in it after
// that archive's).
std::string log_lines(const ArchiveWork& w) {
  std::string block;
  const std::string path = log_name(w.held.path);
  // Written for an archive without ads too, so the log shows that it was processed.
  add_log_line(&block, log_processing_line(path.c_str()));
  log_verdicts(path, w.verdicts, Members{&w.archive, nullptr}, &block);
  if (is_ad(w.comment)) add_log_line(&block, log_ad_line(path + " (comment)", w.comment));
  if (w.single && is_ad(w.single->found)) add_log_line(&block, log_ad_line(path, w.single->found));
  return block;
}

// What the verdicts (and the archives inside their members) count: ads
// found (kept ones too), ads removed, members not examined, and members
// examined inside.
struct Counts {
  long found = 0;
  long removed = 0;
  long not_examined = 0;
  long examined_inside = 0;
};

// Adds to counts without clearing it, which is what lets the recursion sum up all levels in one
// struct.
void count_verdicts(const std::vector<Verdict>& verdicts, Counts* counts) {
  for (const Verdict& v : verdicts) {
    counts->found += is_ad(v.found) ? 1 : 0;
    // Found and removed differ when an ad is kept. A nested comment that is an ad is added to both
    // below.
    counts->removed += removes(v) ? 1 : 0;
    counts->not_examined += v.found.not_examined.empty() ? 0 : 1;
    if (!v.inside) continue;
    const bool comment = is_ad(v.inside->comment);
    counts->found += comment ? 1 : 0;
    counts->removed += comment ? 1 : 0;
    counts->examined_inside += v.inside->examined;
    count_verdicts(v.inside->verdicts, counts);
  }
}

// Covers members at each depth, but not the upload's own comment nor a file examined as a whole;
// ads_found and ad_texts add those themselves.
Counts counts_of(const ArchiveWork& w) {
  Counts counts;
  count_verdicts(w.verdicts, &counts);
  return counts;
}

// The ads found, those only reported or kept too.
long ads_found(const ArchiveWork& w) {
  return counts_of(w).found + (is_ad(w.comment) ? 1 : 0) + (w.single && is_ad(w.single->found) ? 1 : 0);
}

// True for a verdict kept only for the archive inside its member.
bool tells_nothing_itself(const Verdict& v) {
  return !is_ad(v.found) && v.found.note.empty() && v.found.not_examined.empty();
}

// The ad and note events of the verdicts as printed, each archive inside a
// member after the member's own.
void verdict_texts(const PrintStyle& style, bool dry_run, const std::string& path,
                   const std::vector<std::string>& inside, const std::vector<Verdict>& verdicts,
                   const Members& members, std::string* out) {
  for (size_t k = 0; k < verdicts.size(); ++k) {
    const Verdict& v = verdicts[k];
    const ArchiveMember& m = members.of(verdicts, k);
    // Such a verdict prints no line, but the walk must still go on into the archive it holds.
    if (!tells_nothing_itself(v)) {
      CleanEvent e = ad_event(path, AdPlace::kMember, shown_name(m), m.uncompressed_size, v.found, dry_run);
      e.inside = inside;
      *out += clean_event_text(style, e);
    }
    if (!v.inside) continue;
    // A copy, so that the names added for this member do not show up in the paths of the members
    // after it.
    std::vector<std::string> below = inside;
    below.push_back(shown_name(m));
    verdict_texts(style, dry_run, path, below, v.inside->verdicts, Members{nullptr, v.inside.get()}, out);
    if (!is_ad(v.inside->comment)) continue;
    CleanEvent e = ad_event(path, AdPlace::kComment, "", v.inside->comment_size, v.inside->comment, dry_run);
    e.inside = below;
    *out += clean_event_text(style, e);
  }
}

// The ad and note events of the archive as printed; *ads gets the ads removed.
std::string ad_texts(const PrintStyle& style, bool dry_run, const ArchiveWork& w, long* ads) {
  std::string out;
  const std::string& path = w.held.path;
  *ads += counts_of(w).removed;
  verdict_texts(style, dry_run, path, {}, w.verdicts, Members{&w.archive, nullptr}, &out);
  if (is_ad(w.comment)) {
    // Adds to *ads instead of setting it, so the caller's count has to start at 0.
    ++*ads;
    out += clean_event_text(style, ad_event(path, AdPlace::kComment, "", w.archive.comment.size(), w.comment, dry_run));
  }
  if (w.single && is_ad(w.single->found)) {
    ++*ads;
    const uint64_t size = static_cast<uint64_t>(w.held.st.st_size);
    out += clean_event_text(style, ad_event(path, AdPlace::kWholeFile, "", size, w.single->found, dry_run));
  }
  return out;
}

// The members that stay without having been examined, inside too.
long not_examined(const ArchiveWork& w) { return counts_of(w).not_examined; }

CleanEvent archive_event(const ArchiveWork& w, long ads, bool dry_run) {
  CleanEvent e;
  e.dry_run = dry_run;
  e.kind = kArchiveEvent;
  e.archive = w.held.path;
  e.outcome = w.result.outcome;
  e.reason = w.result.reason;
  // When the ads were kept the count passed in does not fit, so the number kept is taken from the
  // work.
  e.ads = w.result.outcome == kOutcomeAdsKept ? ads_kept(w) : ads;
  e.bytes_saved = w.result.bytes_saved;
  e.checker = w.result.checker;
  e.rewritten = w.result.rewritten;
  e.quarantined = w.result.quarantined;
  e.quarantine_error = w.result.quarantine_error;
  e.trailing = w.archive.trailing_length;
  return e;
}

}  // namespace

ArchiveReport archive_report(const PrintStyle& style, bool dry_run, const ArchiveWork& w) {
  ArchiveReport r;
  const ArchiveOutcome outcome = w.result.outcome;
  // w.shown lets the ads of a refused or unfinished archive be printed and logged as well.
  const bool whole = examined_whole(outcome) || w.shown;
  // Must run before archive_event, which takes r.ads as filled in here.
  if (whole) r.out = ad_texts(style, dry_run, w, &r.ads);
  r.archive = archive_event(w, r.ads, dry_run);
  if (whole) r.not_examined = not_examined(w);
  r.out += clean_event_text(style, r.archive);
  if (!examined_whole(outcome) || outcome == kOutcomeRejected || outcome == kOutcomeCheckerFailed)
    r.error = clean_error_line(r.archive);
  r.logged = whole && !dry_run;
  // Without logging, the log text and the two counts for the log's totals keep their initial
  // values, and record_archive does not read them.
  if (!r.logged) return r;
  r.log = log_lines(w);
  // The upload's own examined members plus those of the archives nested in it: 10 outside and 4
  // inside make 14.
  r.members = w.examined + counts_of(w).examined_inside;
  r.ads_found = ads_found(w);
  return r;
}

// ---- What the run has printed, logged and counted -------------------------

namespace {

// A deleted file ends like a rejected one, as it was not accepted. The "would" outcomes share the
// code of the real ones, so a dry run exits as the real run would.
CleanExit exit_of(ArchiveOutcome outcome) {
  switch (outcome) {
    case kOutcomeRejected:
    case kOutcomeDeleted:
    case kOutcomeWouldDelete: return kCleanRejected;
    case kOutcomeRefused: return kCleanRefused;
    case kOutcomeUnfinished:
    case kOutcomeCheckerFailed: return kCleanUnfinished;
    case kOutcomeCleaned:
    case kOutcomeWouldClean:
    case kOutcomeNoAds:
    case kOutcomeAdsKept: break;
  }
  return kCleanAccepted;
}

// The summary's counts of the archive.
void count(Reporting* r, const CleanEvent& a, long ads, long not_examined) {
  CleanEvent& t = r->totals;
  ++t.archives;
  switch (a.outcome) {
    case kOutcomeCleaned:
    case kOutcomeWouldClean: ++t.cleaned; break;
    case kOutcomeNoAds: ++t.without_ads; break;
    case kOutcomeRefused: ++t.refused; break;
    // A checker failure is counted as unfinished although the archive was examined whole, so its
    // ads and saved bytes are still added below.
    case kOutcomeUnfinished:
    case kOutcomeCheckerFailed: ++t.unfinished; break;
    case kOutcomeRejected: ++t.rejected; break;
    case kOutcomeAdsKept: ++t.kept, t.ads_kept += a.ads; break;
    case kOutcomeDeleted:
    case kOutcomeWouldDelete: ++t.deleted; break;
  }
  if (!examined_whole(a.outcome)) t.refusals.emplace_back(a.archive, a.reason);
  // Not accepted, though examined whole: its ads count, and the list says what came of it.
  if (a.outcome == kOutcomeCheckerFailed) t.refusals.emplace_back(a.archive, failure(a));
  if (examined_whole(a.outcome)) {
    t.ads += ads;
    t.unexamined += not_examined;
    t.bytes_saved += a.bytes_saved;
  }
  // The highest code of the run stays, whatever the order of the archives. The order of
  // CleanExit's values is thus the order of severity.
  r->code = std::max(r->code, exit_of(a.outcome));
}

// Takes the text of job and prints every job's in order up to the first
// whose text is not in yet, then redraws the progress line at path.
void emit(Reporting* r, size_t job, const std::string& path, std::string out, std::string error) {
  r->outputs[job] = std::move(out);
  r->errors[job] = std::move(error);
  r->done[job] = true;
  // If job 2 finishes first nothing is printed; job 0 then prints itself, and job 1 prints 1 and 2
  // together. A job that is never recorded would hold back all later ones.
  for (; r->printed < r->done.size() && r->done[r->printed]; ++r->printed) {
    const std::string& text = r->outputs[r->printed];
    const std::string& problem = r->errors[r->printed];
    if (!text.empty() || !problem.empty()) progress_clear(&r->progress);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!problem.empty()) {
      // stdout is buffered, so it is flushed first; otherwise the problem could appear ahead of
      // the text it follows.
      std::fflush(stdout);
      std::fwrite(problem.data(), 1, problem.size(), stderr);
    }
    // Swapping with an empty string frees the memory, while clear() may keep it, which adds up
    // over a long run.
    std::string().swap(r->outputs[r->printed]);
    std::string().swap(r->errors[r->printed]);
  }
  std::fflush(stdout);
  progress_update(&r->progress, static_cast<long>(r->printed), r->totals.ads, path, monotonic_nanos());
}

}  // namespace

// Makes one slot for each job; emit uses the job number as an index without checking it, so it
// must be below jobs. Printed, totals, log and code are not reset, so give it a fresh Reporting.
void start_reporting(Reporting* r, size_t jobs) {
  r->outputs.assign(jobs, "");
  r->errors.assign(jobs, "");
  r->done.assign(jobs, false);
}

// Empty unless verbose is set, in JSON as well.
std::string skipped_text(const PrintStyle& style, const std::string& path, const std::string& reason) {
  CleanEvent e;
  e.kind = kSkippedEvent;
  e.archive = path;
  e.reason = reason;
  return clean_event_text(style, e);
}

// The texts are moved out first, while the event and counts stay usable for count. Log blocks are
// joined in the order of the calls, not in job order as the output is.
void record_archive(Reporting* r, size_t job, ArchiveReport report) {
  emit(r, job, report.archive.archive, std::move(report.out), std::move(report.error));
  if (report.logged) {
    r->log += report.log;
    r->members_checked += report.members;
    r->ads_found += report.ads_found;
  }
  count(r, report.archive, report.ads, report.not_examined);
}

// Call it even with an empty text: it marks the job as done, so that the jobs after it can be
// printed. Skipped files do not enter the totals.
void record_skipped(Reporting* r, size_t job, const std::string& path, const std::string& text) {
  emit(r, job, path, text, "");
}

// For a path that never became a job: it prints nothing itself, but appears in the summary's list
// and makes the run unfinished. The archive count stays the same.
void count_unlisted(Reporting* r, const std::string& path, const char* what, int error) {
  r->totals.refusals.emplace_back(path, std::string(what) + ": " + reason_of(error));
  ++r->totals.unfinished;
  r->code = std::max(r->code, kCleanUnfinished);
}

void finish_log(const std::string& log_file, Reporting* r) {
  if (log_file.empty()) return;
  // Extends r->log, so a second call would write the whole block again with another totals line.
  // The block goes out in one append; a failure is reported on stderr and leaves the exit code
  // alone.
  add_log_line(&r->log, log_totals_line(r->members_checked, r->ads_found));
  const int error = append_log_block(log_file, r->log);
  if (error != 0)
    std::fprintf(stderr, "purgex: %s: cannot append to the log: %s\n", human_path(log_file).c_str(),
                 reason_of(error).c_str());
}
