// The events of ads and notes that purgex clean builds, as both printers
// write them, and their session log lines.
#include "native/clean_report.h"

#include <gtest/gtest.h>

#include <string>

#include "native/clean_work.h"

namespace {

// Each row goes through ad_event once, and the resulting event is then printed in three styles.
// The two printers are thus held to the same event, and a field lost in the builder shows up as a
// wrong text here.
TEST(CleanReport, OneBuilderGivesTheEventOfAMemberTheCommentAndAWholeFile) {
  // One finding as the work leaves it, with the exact line for people and the exact JSON line it
  // must give, line end included.
  struct Case {
    AdPlace place;
    const char* member;
    uint64_t size;
    Finding found;
    bool dry_run;
    const char* human;
    const char* json;
  };
  // The second value of a Match is the keyword set, which only a keyword match prints: keywords
  // gives "(set 2)" and "keyword_set":2, while the 0 of the other two appears nowhere.
  const Match filename = {kFilenameMatch, 0};
  const Match keywords = {kKeywordMatch, 2};
  const Match fingerprint = {kDatabaseMatch, 0};
  // A Finding is filled by position: match, action, stored_as, note, score, not_examined. A row
  // that sets not_examined must therefore write the score's 0 before it. The action is given as in
  // a real run even where dry_run is true: kRemoved with copy 8 must come out as "would remove
  // (would store as BBS_AD.008)", while kReported reads the same either way. In the rows with
  // kNoMatch the action is a mere filler, as a note event prints neither action, match nor size.
  const Case cases[] = {
      {AdPlace::kMember, "sub/ad.nfo", 7, {filename, kRemoved, 0, ""}, false,
       "up/a.zip:sub/ad.nfo: filename match, removed\n",
       R"j({"type":"ad","archive":"up/a.zip","member":"sub/ad.nfo","size":7,"match":"filename","action":"removed"})j"
       "\n"},
      {AdPlace::kMember, "ad.txt", 120, {keywords, kRemoved, 8, ""}, true,
       "up/a.zip:ad.txt: keyword match (set 2), would remove (would store as BBS_AD.008)\n",
       R"j({"type":"ad","archive":"up/a.zip","member":"ad.txt","size":120,"match":"keyword","keyword_set":2,)j"
       R"j("action":"would remove","stored_as":"BBS_AD.008"})j"
       "\n"},
      {AdPlace::kMember, "FILE_ID.DIZ", 120, {keywords, kReported, 0, "a description file"}, true,
       "up/a.zip:FILE_ID.DIZ: keyword match (set 2), reported (a description file)\n",
       R"j({"type":"ad","archive":"up/a.zip","member":"FILE_ID.DIZ","size":120,"match":"keyword","keyword_set":2,)j"
       R"j("action":"reported","note":"a description file"})j"
       "\n"},
      {AdPlace::kMember, "text.txt", 80, {Match{kNoMatch, 0}, kRemoved, 0, "not searched (encrypted)"}, false,
       "up/a.zip:text.txt: not searched (encrypted)\n",
       R"j({"type":"note","archive":"up/a.zip","member":"text.txt","note":"not searched (encrypted)"})j"
       "\n"},
      {AdPlace::kMember, "inner.zip", 900, {Match{kNoMatch, 0}, kRemoved, 0, "", 0, "an archive inside the upload"},
       false, "up/a.zip:inner.zip: not examined: an archive inside the upload\n",
       R"j({"type":"note","archive":"up/a.zip","member":"inner.zip","note":"not examined: an archive inside the upload",)j"
       R"j("not_examined":"an archive inside the upload"})j"
       "\n"},
      {AdPlace::kMember, "ad.nfo", 7, {filename, kReported, 0, "a RAR archive is never rewritten", 0, "encrypted"},
       false, "up/a.zip:ad.nfo: filename match, reported (a RAR archive is never rewritten) (not examined: encrypted)\n",
       R"j({"type":"ad","archive":"up/a.zip","member":"ad.nfo","size":7,"match":"filename","action":"reported",)j"
       R"j("note":"a RAR archive is never rewritten","not_examined":"encrypted"})j"
       "\n"},
      {AdPlace::kComment, "", 54, {keywords, kRemoved, 3, ""}, false,
       "up/a.zip (comment): keyword match (set 2), removed (stored as BBS_AD.003)\n",
       R"j({"type":"ad","archive":"up/a.zip","comment":true,"size":54,"match":"keyword","keyword_set":2,)j"
       R"j("action":"removed","stored_as":"BBS_AD.003"})j"
       "\n"},
      {AdPlace::kWholeFile, "", 300, {fingerprint, kFileDeleted, 0, ""}, false,
       "up/a.zip: fingerprint match, deleted\n",
       R"j({"type":"ad","archive":"up/a.zip","whole_file":true,"size":300,"match":"fingerprint","action":"deleted"})j"
       "\n"},
      {AdPlace::kWholeFile, "", 300, {fingerprint, kFileDeleted, 12, ""}, true,
       "up/a.zip: fingerprint match, would delete (would store as BBS_AD.012)\n",
       R"j({"type":"ad","archive":"up/a.zip","whole_file":true,"size":300,"match":"fingerprint",)j"
       R"j("action":"would delete","stored_as":"BBS_AD.012"})j"
       "\n"},
  };
  for (const Case& k : cases) {
    // The expectations do not stop the loop, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(k.human);
    const CleanEvent e = ad_event("up/a.zip", k.place, k.member, k.size, k.found, k.dry_run);
    // The left side is a std::string, so the texts are compared by content and not by pointer.
    EXPECT_EQ(clean_event_text(PrintStyle{false, false, false}, e), k.human);
    EXPECT_EQ(clean_event_text(PrintStyle{true, false, false}, e), k.json);
    // With the second flag set, ads and notes alike print nothing, whatever the row.
    EXPECT_EQ(clean_event_text(PrintStyle{false, true, false}, e), "");
  }
}

// The log has words of its own: a database match is "Database match" here but "fingerprint match"
// in the events, and the set is written "#1".
TEST(CleanReport, AnAdsLogLineTellsWhatBecameOfIt) {
  struct Case {
    const char* where;
    Finding found;
    const char* line;
  };
  // The ending follows from the action and the copy's number. A removed ad with copy 2 ends in
  // "stored as BBS_AD.002", with 0 in "deleted"; a reported one ends in "kept, " and its note. The
  // expected lines have no line end, so whoever builds the log must add it.
  const Case cases[] = {
      {"up/a.zip:GOLDBBS.NFO", {Match{kFilenameMatch, 0}, kRemoved, 2, ""},
       "      Filename match:  up/a.zip:GOLDBBS.NFO stored as BBS_AD.002"},
      {"up/a.zip (comment)", {Match{kKeywordMatch, 1}, kRemoved, 0, ""},
       "      Keyword set #1 match:  up/a.zip (comment) deleted"},
      {"up/a.rar:ad.bin", {Match{kDatabaseMatch, 0}, kReported, 0, "a RAR archive is never rewritten"},
       "      Database match:  up/a.rar:ad.bin kept, a RAR archive is never rewritten"},
      {"up/ad.txt", {Match{kKeywordMatch, 3}, kFileDeleted, 0, ""}, "      Keyword set #3 match:  up/ad.txt deleted"},
  };
  for (const Case& k : cases) EXPECT_EQ(log_ad_line(k.where, k.found), k.line);
}

// The outcome alone does not tell whether the archive was changed before the checker ran;
// rewritten carries that, to the JSON field "cleaned" and to the "cleaned; " at the start of the
// stderr reason.
TEST(CleanReport, TheCheckersVerdictSaysWhetherTheAdsWereRemovedFirst) {
  struct Case {
    ArchiveOutcome outcome;
    bool rewritten;
    long ads;
    const char* reason;
    const char* checker;
    const char* human;  // the stdout line
    const char* json;
    const char* error;  // the stderr line
  };
  const Case cases[] = {
      {kOutcomeCleaned, false, 1, "", "passed (exit 0)",
       "up/a.zip: cleaned, 1 ad removed, 9 bytes saved, checker: passed (exit 0)\n",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"cleaned\",\"ads\":1,\"bytes_saved\":9,"
       "\"checker\":\"passed (exit 0)\"}\n",
       ""},
      {kOutcomeRejected, true, 1, "exit 1", "rejected (exit 1)",
       "up/a.zip: rejected, 1 ad removed, 9 bytes saved, checker: rejected (exit 1)\n",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"rejected\",\"ads\":1,\"bytes_saved\":9,"
       "\"reason\":\"exit 1\",\"checker\":\"rejected (exit 1)\",\"cleaned\":true}\n",
       "purgex: up/a.zip: cleaned; rejected by the checker: exit 1\n"},
      {kOutcomeCheckerFailed, true, 2, "exit 2: Error: \x1B[2J", "failed (exit 2: Error: \x1B[2J)",
       "up/a.zip: checker failed, 2 ads removed, 9 bytes saved, checker: failed (exit 2: Error: \\x1B[2J)\n",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"checker failed\",\"ads\":2,\"bytes_saved\":9,"
       "\"reason\":\"exit 2: Error: \\u001B[2J\",\"checker\":\"failed (exit 2: Error: \\u001B[2J)\","
       "\"cleaned\":true}\n",
       "purgex: up/a.zip: cleaned; the checker failed: exit 2: Error: \\x1B[2J\n"},
      {kOutcomeCheckerFailed, false, 0, "killed by signal 9", "failed (killed by signal 9)",
       "up/a.zip: checker failed, checker: failed (killed by signal 9)\n",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"checker failed\",\"ads\":0,\"bytes_saved\":0,"
       "\"reason\":\"killed by signal 9\",\"checker\":\"failed (killed by signal 9)\",\"cleaned\":false}\n",
       "purgex: up/a.zip: the checker failed: killed by signal 9\n"},
  };
  for (const Case& k : cases) {
    CleanEvent e;
    e.kind = kArchiveEvent;
    e.archive = "up/a.zip";
    e.outcome = k.outcome;
    e.rewritten = k.rewritten;
    e.ads = k.ads;
    // Bytes are saved only where ads were removed; the last row, with 0 ads, needs 0 here to match
    // its "bytes_saved":0.
    e.bytes_saved = k.ads != 0 ? 9 : 0;
    e.reason = k.reason;
    e.checker = k.checker;
    EXPECT_EQ(clean_event_text(PrintStyle{false, false, false}, e), k.human) << k.reason;
    EXPECT_EQ(clean_event_text(PrintStyle{true, false, false}, e), k.json) << k.reason;
    if (k.error[0] == '\0') continue;  // an accepted archive has no stderr line
    EXPECT_EQ(clean_error_line(e), k.error) << k.reason;
  }
}

// Bytes after an archive's end have a note line of their own, shown
// whether or not the archive's line is, and a field in its JSON event.
TEST(CleanReport, TrailingBytesAreANoteNotARefusal) {
  struct Case {
    ArchiveOutcome outcome;
    bool verbose;
    const char* human;
    const char* json;
  };
  // Verbose adds the "no ad" line after the note but leaves the JSON as it is. A refused archive
  // gives people no line on stdout, not even the note, yet its JSON event carries both the reason
  // and the trailing bytes.
  const Case cases[] = {
      {kOutcomeNoAds, false, "up/a.zip: 12 bytes after the archive's end kept as they are\n",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"no ad\",\"ads\":0,\"bytes_saved\":0,"
       "\"trailing_bytes\":12,\"note\":\"12 bytes after the archive's end kept as they are\"}\n"},
      {kOutcomeNoAds, true, "up/a.zip: 12 bytes after the archive's end kept as they are\nup/a.zip: no ad\n",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"no ad\",\"ads\":0,\"bytes_saved\":0,"
       "\"trailing_bytes\":12,\"note\":\"12 bytes after the archive's end kept as they are\"}\n"},
      {kOutcomeRefused, false, "",
       "{\"type\":\"archive\",\"path\":\"up/a.zip\",\"result\":\"refused\",\"ads\":0,\"bytes_saved\":0,"
       "\"reason\":\"damaged\",\"trailing_bytes\":12,\"note\":\"12 bytes after the archive's end kept as they are\"}\n"},
  };
  for (const Case& k : cases) {
    CleanEvent e;
    e.kind = kArchiveEvent;
    e.archive = "up/a.zip";
    e.outcome = k.outcome;
    // An empty reason is left out of the JSON, as the first two rows expect.
    e.reason = k.outcome == kOutcomeRefused ? "damaged" : "";
    e.trailing = 12;
    EXPECT_EQ(clean_event_text(PrintStyle{false, false, k.verbose}, e), k.human);
    EXPECT_EQ(clean_event_text(PrintStyle{true, false, k.verbose}, e), k.json);
    EXPECT_EQ(clean_event_text(PrintStyle{false, true, false}, e), "");
  }
}

// The summary counts the members not examined, only when there are some.
TEST(CleanReport, TheSummaryCountsTheMembersNotExamined) {
  CleanEvent e;
  e.kind = kCleanSummaryEvent;
  e.archives = 2;
  e.without_ads = 2;
  // The three counts cover the absent, the singular and the plural wording.
  for (long count : {0L, 1L, 3L}) {
    e.unexamined = count;
    const std::string human = clean_event_text(PrintStyle{false, false, false}, e);
    const std::string json = clean_event_text(PrintStyle{true, false, false}, e);
    const std::string told = count == 0 ? "" : count == 1 ? ", 1 member not examined" : ", 3 members not examined";
    // Only the part before the first semicolon is compared, so what the summary says after it can
    // change without touching this test.
    EXPECT_EQ(human.substr(0, human.find(';')), "2 archives: 0 cleaned, 2 without ads, 0 refused, 0 not finished, 0 rejected" + told);
    // Unlike the line for people, JSON writes the count even when it is 0. The search text also
    // fixes the field's place, between "deleted" and "ads".
    EXPECT_NE(json.find("\"deleted\":0,\"not_examined\":" + std::to_string(count) + ",\"ads\":0,"), std::string::npos) << json;
  }
}

// An archive's report counts the members that stay unexamined, logs each,
// and tells its trailing bytes, only when it was examined whole.
TEST(CleanReport, AnArchivesReportCountsWhatWasNotExamined) {
  // Both rounds build the same work and differ only in outcome and reason, so any difference in
  // the report comes from the outcome.
  for (const ArchiveOutcome outcome : {kOutcomeNoAds, kOutcomeRefused}) {
    ArchiveWork w;
    w.held.path = "up/a.zip";
    // The middle member gets no verdict and must not be counted: three members, two verdicts,
    // not_examined 2.
    w.archive.members.resize(3);
    w.archive.members[0].name = "inner.zip";
    w.archive.members[2].name = "crypt.txt";
    w.archive.trailing_length = 5;
    // The first value is the member's index in the archive, 0 for inner.zip and 2 for crypt.txt.
    // The default Finding has no match, so each verdict is reported as a note and not as an ad.
    w.verdicts.push_back(Verdict{0, Finding{}, "", false, std::nullopt});
    w.verdicts.back().found.not_examined = "an archive inside the upload";
    w.verdicts.push_back(Verdict{2, Finding{}, "encrypted", false, std::nullopt});
    w.verdicts.back().found.not_examined = "encrypted";
    w.result.outcome = outcome;
    w.result.reason = outcome == kOutcomeRefused ? "damaged" : "";
    // The second argument must be false, since under -n there would be no log lines for the last
    // check to find.
    const ArchiveReport r = archive_report(PrintStyle{false, false, false}, false, w);
    // The two verdicts and the 5 trailing bytes are present here too, yet nothing of them may
    // reach the count or the printed text.
    if (outcome == kOutcomeRefused) {
      EXPECT_EQ(r.not_examined, 0);
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.not_examined, 2);
    // The members come in the order of their verdicts, and the trailing bytes come last. There is
    // no "no ad" line because the style is not verbose.
    EXPECT_EQ(r.out,
              "up/a.zip:inner.zip: not examined: an archive inside the upload\n"
              "up/a.zip:crypt.txt: not examined: encrypted\n"
              "up/a.zip: 5 bytes after the archive's end kept as they are\n");
    EXPECT_NE(r.log.find("      Not examined:  up/a.zip:crypt.txt (encrypted)"), std::string::npos) << r.log;
  }
}

}  // namespace
