// The likely-ad score: what each feature counts and what it leaves alone,
// the colour codes and control bytes around the text, the shape of a text,
// the cut of a text that cannot reach the threshold, and whole texts that
// score on either side of it. Every text here is written for the test.
#include "core/likely.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

// Counts every feature over the whole window, so a test can expect an exact number. The size comes
// from the view and not from an end mark, so a std::string with a zero byte inside is passed on at
// its full length.
LikelyScore counts_of(std::string_view text) {
  return likely_ad_counts(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Takes the path that may stop early. When cut is set in the result, the counts and the score are
// partial, so tests that compare exact counts go through counts_of instead.
LikelyScore score_of(std::string_view text) {
  return likely_ad_score(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// One text and how often one feature fires in it.
struct Case {
  // An owned string, because the shape cases build their texts at run time with prose_line,
  // lines_of and repeated characters.
  std::string text;
  LikelyFeature feature;
  // The raw count, before the table's free and cap are applied: "tHE cALL sYSOP" expects 3
  // although elite-case has 2 free and a cap of 1.
  uint32_t count;
};

// The words and numbers of a board, each with the near misses that must
// not count.
const Case kWordCases[] = {
    {"Call our BBS today", kLikelyBbs, 1},
    {"the bbs's files", kLikelyBbs, 1},
    {"B.B.S. of the year", kLikelyBbs, 1},
    {"C A L L  the  B B S", kLikelyBbs, 1},
    {"a bulletin board system", kLikelyBbs, 1},
    {"many BBSes", kLikelyBbs, 1},
    {"cd C:\\BBS\\FILES", kLikelyBbs, 0},
    {"copy bbs.exe there", kLikelyBbs, 0},
    {"Calvin and Hobbs", kLikelyBbs, 0},
    {"ask the sysop", kLikelySysop, 1},
    {"SySoP", kLikelySysop, 1},
    {"yOURz $y$0p", kLikelySysop, 1},
    {"co-sysop and CoSysops", kLikelySysop, 2},
    {"the system operator", kLikelySysop, 0},
    {"the best board in town", kLikelyBoard, 1},
    {"Die Mailbox", kLikelyBoard, 1},
    {"press a key on the keyboard", kLikelyBoard, 0},
    {"Node 1 and n0de2", kLikelyNode, 2},
    {"nodez", kLikelyNode, 1},
    {"npm install nodejs", kLikelyNode, 0},
    {"online and On-Line", kLikelyOnline, 2},
    {"on line five", kLikelyOnline, 0},
    {"call now, callers welcome", kLikelyCall, 2},
    {"KaLL us", kLikelyCall, 1},
    {"I recall it", kLikelyCall, 0},
    {"USR Courier", kLikelyModem, 2},
    {"a ZyXEL modem at 2400 baud", kLikelyModem, 3},
    {"the usurer", kLikelyModem, 0},
    {"no ratios here", kLikelyRatio, 1},
    {"No Fileratio's!", kLikelyRatio, 1},
    {"ratiocination", kLikelyRatio, 0},
    {"uploaded and downloads", kLikelyTransfer, 2},
    {"up-load", kLikelyTransfer, 1},
    {"loaded", kLikelyTransfer, 0},
    {"elite warez", kLikelyElite, 2},
    {"leeched from", kLikelyElite, 1},
    {"WHQ, wHQ, USHQ", kLikelyElite, 3},
    {"hardware", kLikelyElite, 0},
    {"tHE cALL sYSOP", kLikelyEliteCase, 3},
    {"ReMeDy", kLikelyEliteCase, 1},
    {"McDonald JavaScript iPhone eMail THE dA", kLikelyEliteCase, 0},
    {"Welcome to", kLikelyWelcome, 1},
    {"wElCoMe tO", kLikelyWelcome, 1},
    {"welcome back to", kLikelyWelcome, 0},
    {"100 file points", kLikelyFilePoints, 1},
    {"FilePoints", kLikelyFilePoints, 1},
    {"points of the file", kLikelyFilePoints, 0},
    {"FidoNet and WWIVnet", kLikelyNetwork, 2},
    {"echomail, QWK, AmigaNet", kLikelyNetwork, 3},
    {"the Internet", kLikelyNetwork, 0},
    {"1:324/134", kLikelyNetAddress, 1},
    {"2:291/725.2@fidonet", kLikelyNetAddress, 1},
    {"87:1oo/23o", kLikelyNetAddress, 1},
    {"at 11:04 and 1:2", kLikelyNetAddress, 0},
    {"+1 (555) 123-4567", kLikelyPhone, 1},
    {"+49-(0)30-44730311", kLikelyPhone, 1},
    {"+358-3-3713472", kLikelyPhone, 1},
    {"+49-(0)5921-ASK4iT", kLikelyPhone, 1},
    {"(716) 377-0719", kLikelyPhone, 1},
    {"(204)589-1078", kLikelyPhone, 1},
    {"615-472-9748", kLikelyPhone, 1},
    {"1-800-555-1234", kLikelyPhone, 1},
    {"dial 555-1234", kLikelyPhone, 1},
    {"0113 2260866", kLikelyPhone, 1},
    {"01604 757 777", kLikelyPhone, 1},
    {"o17o7 395414", kLikelyPhone, 1},
    {"1992-1993", kLikelyPhone, 0},
    {"13-02-1997", kLikelyPhone, 0},
    {"version 1.2.3", kLikelyPhone, 0},
    {"ISBN 0-201-63361-2", kLikelyPhone, 0},
    {"open 22.00-13.00", kLikelyPhone, 0},
    {"555-1234x", kLikelyPhone, 0},
    {"14.4 and 28k8", kLikelySpeed, 2},
    {"33.6K, 14,400 and 28800 bps", kLikelySpeed, 3},
    {"19.2oo", kLikelySpeed, 1},
    {"56k", kLikelySpeed, 1},
    {"2400 bps", kLikelySpeed, 1},
    {"2400 files, 64k RAM, 14.5 and 144000", kLikelySpeed, 0},
    {"v.32bis and V34+", kLikelyStandard, 2},
    {"V.90, V.FC, v.Everything", kLikelyStandard, 3},
    {"v.33, very, v2.0", kLikelyStandard, 0},
    {"24 hours, 24hrs, 24h", kLikelyHours, 3},
    {"24/7 and 24-Hrs", kLikelyHours, 2},
    {"240 hours and 24 hex", kLikelyHours, 0},
    {"4 nodes", kLikelyLineCount, 1},
    {"with 2 lines", kLikelyLineCount, 1},
    {"three nodes", kLikelyLineCount, 1},
    {"3 TelNet Nodes", kLikelyLineCount, 1},
    {"nodes and 400 lines", kLikelyLineCount, 0},
    {"150 megs online", kLikelyOnlineSize, 1},
    {"1.3GB online", kLikelyOnlineSize, 1},
    {"200 Meg HD Space", kLikelyOnlineSize, 2},  // HD and space each after a size
    {"1000+ files online", kLikelyOnlineSize, 1},
    {"we are online", kLikelyOnlineSize, 0},
    {"Sysop: John", kLikelySysopName, 1},
    {"SYSOPS - Budds", kLikelySysopName, 1},
    {"Sysops  : Glen", kLikelySysopName, 1},
    {"the sysop is here", kLikelySysopName, 0},
    {"sysop:", kLikelySysopName, 0},
};

// Each case checks one feature only. Its text may fire others as well, so a word that belongs to
// two features needs a case for each of them.
TEST(LikelyWords, EachFeatureCountsItsWordsAndNumbersAndNotTheirNearMisses) {
  for (const Case& c : kWordCases) {
    EXPECT_EQ(counts_of(c.text).counts[c.feature], c.count)
        << kLikelyFeatures[c.feature].name << " in \"" << c.text << "\"";
  }
}

// A line of running text, words of the given letter.
std::string prose_line(int words, char letter = 'w') {
  // Builds words of five equal letters with one blank between them and none in front, so the line
  // is not indented and holds no board word. Running text starts at nine words for the prose
  // feature: prose_line(9) is the shortest that counts and prose_line(8) just misses.
  std::string line;
  for (int i = 0; i < words; ++i) line += std::string(i == 0 ? "" : " ") + std::string(5, letter);
  return line + "\n";
}

// Adds no line ends of its own, so line must bring its "\n". "x\n\n" taken 40 times gives 80 lines
// of which 40 are not blank, the most that few-lines accepts.
std::string lines_of(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line;
  return text;
}

// The shape of a text: its length, its lines, its art.
const Case kShapeCases[] = {
    {std::string(2048, 'x'), kLikelyShort, 1},
    {std::string(2049, 'x'), kLikelyShort, 0},
    {"", kLikelyShort, 0},
    {lines_of("x\n\n", 40), kLikelyFewLines, 1},
    {lines_of("x\n", 41), kLikelyFewLines, 0},
    {std::string(30, ' ') + std::string(20, 'x') + "\n", kLikelyCentred, 1},
    {"\t\t\t      " + std::string(20, 'x') + "\n", kLikelyCentred, 1},  // tabs stop every 8
    {std::string(30, ' ') + std::string(20, 'x') + " ... " + std::string(20, 'x') + "\n", kLikelyCentred, 0},
    {std::string(2, ' ') + std::string(76, 'x') + "\n", kLikelyCentred, 0},
    {"\xC9\xCD\xCD\xCD\xCD\xBB\n\xBA text \xBA\n", kLikelyBoxArt, 1},
    {"\xB0\xB1\xB2\n", kLikelyBoxArt, 0},
    {prose_line(9) + prose_line(8) + "one two three four five six seven eight 9999 8888 7777 6666 5555\n",
     kLikelyProse, 1},
    {lines_of(prose_line(3), 5) + "call the board\ncall the board\n", kLikelyPlain, 3},
    {"one two\n", kLikelyPlain, 0},
    {std::string(5 * 1024 + 10, 'x'), kLikelyLong, 5},
};

// Most cases sit on a limit, as 2048 and 2049 bytes do for short. Two counts need working out:
// plain is the five lines without a board word less the two with one, which is 3; long is 5130
// bytes in whole KB, which is 5, since the 4 free ones come off only in the score.
TEST(LikelyShape, LengthLinesCentringBoxArtAndRunningText) {
  for (const Case& c : kShapeCases) {
    EXPECT_EQ(counts_of(c.text).counts[c.feature], c.count)
        << kLikelyFeatures[c.feature].name << " in \"" << c.text.substr(0, 60) << "\"";
  }
}

// Guards the two case tables against the enum: a feature added without a text that fires it fails
// here, under its table name.
TEST(LikelyFeatures, EveryFeatureHasACaseThatFiresIt) {
  std::set<int> fired;
  for (const Case& c : kWordCases) {
    // Cases that expect 0 are near misses. They do not show that the feature can fire at all, so
    // they do not cover it.
    if (c.count > 0) fired.insert(c.feature);
  }
  for (const Case& c : kShapeCases) {
    if (c.count > 0) fired.insert(c.feature);
  }
  for (int f = 0; f < kLikelyFeatureCount; ++f) EXPECT_TRUE(fired.count(f)) << kLikelyFeatures[f].name;
}

// Weights are left unchecked on purpose of the table's range: welcome has 0 and the penalties are
// below it.
TEST(LikelyFeatures, TheTableIsWellFormed) {
  std::set<std::string_view> names;
  for (const LikelyFeatureInfo& info : kLikelyFeatures) {
    // insert reports false in second when the name is already there. The set holds string_views,
    // so names are compared by their text and not by their address.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    // A negative free would let an absent feature score: with free at -1, a count of 0 gives max(0
    // + 1, 0) = 1.
    EXPECT_GE(info.free, 0) << info.name;
    // With a cap of 0 the min in the score would be 0 for every count, and the feature's weight
    // could have no effect.
    EXPECT_GE(info.cap, 1) << info.name;
    EXPECT_NE(std::string_view(info.matches), "") << info.name;
  }
}

// The pipe cases turn on the range |00 to |23: in "|2324 hours" the code |23 goes and "24 hours"
// is left, while |24 is outside the range and stays. The literal "\x1a" "BBS" is split because B
// is a hex digit and would otherwise be read as part of the escape.
TEST(LikelyText, ColourCodesAreNotPartOfTheText) {
  struct Code {
    // Must be a std::string for the zero-byte case: built with a length of 11 (7 + 1 + 3), it
    // keeps the BBS behind the zero, which a plain literal would lose on conversion.
    std::string text;
    LikelyFeature feature;
    uint32_t count;
  } cases[] = {
      {"\x1b[1;33mSysOp\x1b[0m: Jane", kLikelySysopName, 1},
      {"Sy\x1b[31ms\x1b[32mop", kLikelySysop, 1},         // the codes inside a word join it
      {"|12Sys|07op", kLikelySysop, 1},
      {"@X0FSysop@X07", kLikelySysop, 1},
      {"|23 24 hours", kLikelyHours, 1},
      {"|2324 hours", kLikelyHours, 1},
      {"|24 hours", kLikelyHours, 1},                     // no pipe code: the 24 stays
      {"BBS\x1b[5CNode", kLikelyBbs, 1},                  // a cursor move stands for blanks
      {"BBS\x1b[5CNode", kLikelyNode, 1},
      {"\x1b[60C" "BBS", kLikelyCentred, 0},              // ... and moves the text right
      {std::string("the end\0BBS", 11), kLikelyBbs, 0},  // the text ends at a zero byte
      {"the end\x1a" "BBS", kLikelyBbs, 0},               // ... and at the DOS end-of-file mark
      {"BBS\r\nnode\r\n", kLikelyNode, 1},
      {"BBS\r\nnode\r\n", kLikelyFewLines, 1},
      {"\x1b[", kLikelyShort, 0},                         // a cut sequence is no text
  };
  for (const Code& c : cases) {
    EXPECT_EQ(counts_of(c.text).counts[c.feature], c.count)
        << kLikelyFeatures[c.feature].name << " in \"" << c.text << "\"";
  }
}

// Pins the limit between eight and nine control bytes. One byte more makes the whole window count
// as holding no text.
TEST(LikelyText, AWindowWithManyControlBytesHoldsNoText) {
  const std::string eight(8, '\x01');
  const std::string nine(9, '\x01');
  EXPECT_EQ(counts_of(eight + "BBS").counts[kLikelyBbs], 1u);
  EXPECT_EQ(counts_of(nine + "BBS").counts[kLikelyBbs], 0u);
  // The control bytes follow the word here, so the window has to be judged before its text is
  // used. With the text kept, three letters would count as short; 0 shows that it was dropped.
  EXPECT_EQ(counts_of("BBS" + nine).counts[kLikelyShort], 0u);
  // Tab, line feed, form feed and carriage return are text.
  EXPECT_EQ(counts_of(std::string(20, '\t') + std::string(20, '\f') + std::string(20, '\r') + "\nBBS")
                .counts[kLikelyBbs],
            1u);
}

// 65533 blanks and "BBS" fill the window exactly. One more blank pushes the last B out, and the
// "BB" that remains is no whole word of the feature.
TEST(LikelyText, OnlyTheFirst64KBAreRead) {
  std::string text(kLikelyWindow - 3, ' ');
  EXPECT_EQ(counts_of(text + "BBS").counts[kLikelyBbs], 1u);
  text += ' ';
  EXPECT_EQ(counts_of(text + "BBS").counts[kLikelyBbs], 0u);
}

// A board's ad as they are written: short centred lines, the board's name,
// its numbers, its sysop.
const char kAd[] =
    "               -=*  Call THE DIGITAL DEN BBS  *=-\n"
    "\n"
    "            +1 (555) 123-4567  -  online 24 hours\n"
    "          USR Courier v.34  28.8K  -  3 nodes, no ratios\n"
    "             Sysop: Jane Doe    FidoNet 1:234/567\n"
    "                  2 Gigs online, 0-day warez\n";

// A program's documentation of the same length that names boards in its
// running text.
const char kReadme[] =
    "This program sorts the lines of a text file. Copy it to a directory of\n"
    "your choice and run it with the name of the file to sort as its only\n"
    "argument. The sorted lines are written to the screen, so that you can\n"
    "send them to a file or to the printer. Report problems to the author\n"
    "on the support board, where the newest version can be downloaded. The\n"
    "program is free; you may give copies away and place it on any BBS.\n";

TEST(LikelyScore, AnAdScoresAsLikelyAndDocumentationDoesNot) {
  const LikelyScore ad = score_of(kAd);
  EXPECT_TRUE(ad.likely) << ad.score;
  EXPECT_GE(ad.score, kLikelyThreshold);
  const LikelyScore readme = score_of(kReadme);
  EXPECT_FALSE(readme.likely) << readme.score;
  // Makes sure that the text does hold a board word, so that it stays below the threshold by its
  // weights and not because nothing was found.
  EXPECT_GT(readme.counts[kLikelyBbs], 0u);
}

// Elite-case has 2 free counts, so two such words do not fire it and a third does. The sysop
// feature has none and fires at its first word. Long fires too, at 5 KB against 4 free, though its
// weight is negative: fired means that it changed the score in either direction.
TEST(LikelyScore, AFeatureFiresPastItsFreeCounts) {
  EXPECT_FALSE(likely_fired(counts_of("tHE cALL"), kLikelyEliteCase));
  EXPECT_TRUE(likely_fired(counts_of("tHE cALL sYSOP"), kLikelyEliteCase));
  EXPECT_TRUE(likely_fired(counts_of("ask the sysop"), kLikelySysop));
  EXPECT_FALSE(likely_fired(counts_of("ask the author"), kLikelySysop));
  EXPECT_TRUE(likely_fired(counts_of(std::string(5 * 1024, 'x')), kLikelyLong));
}

// Works the score out again from the table, apart from the scorer's own sum. It needs the full
// counts, because those of a cut result are incomplete.
TEST(LikelyScore, TheScoreIsTheTablesSumOverTheCounts) {
  for (const char* text : {kAd, kReadme}) {
    const LikelyScore s = counts_of(text);
    int sum = 0;
    for (int f = 0; f < kLikelyFeatureCount; ++f) {
      const LikelyFeatureInfo& info = kLikelyFeatures[f];
      // The count is made an int before free is taken off: as an unsigned number, 0 less 2 would
      // wrap round to a huge value instead of falling below 0 and being raised to it.
      const int past_free = std::max(static_cast<int>(s.counts[f]) - info.free, 0);
      sum += info.weight * std::min(past_free, info.cap);
    }
    EXPECT_EQ(s.score, sum);
    EXPECT_EQ(s.likely, s.score >= kLikelyThreshold);
  }
}

// At 20 KB the length alone costs (20 - 4) * 40 = 640, more than the 560 that all the positive
// weights add up to, so no mix of features in the ad can reach the threshold.
TEST(LikelyScore, AnAdAtTheHeadOfALongDocumentIsNoAd) {
  // The documentation after the ad is the file's own text: the length and
  // the running text rule it out, and the count stops early.
  std::string text = kAd;
  while (text.size() < 20 * 1024) text += kReadme;
  const LikelyScore cut = score_of(text);
  EXPECT_FALSE(cut.likely);
  EXPECT_TRUE(cut.cut);
  const LikelyScore whole = counts_of(text);
  EXPECT_FALSE(whole.likely);
  EXPECT_FALSE(whole.cut);
  // Only an inequality can be asked for: the cut count stopped part of the way, and the full one
  // went on to the end of the text.
  EXPECT_GE(whole.counts[kLikelyLong], cut.counts[kLikelyLong]);
  EXPECT_LT(whole.score, kLikelyThreshold);
}

// Each round adds 60 bytes, so the texts grow by nearly 12 KB and pass both the ten free lines of
// prose and the 4 free KB of length. Somewhere on that way the answer turns, and the early stop
// must not move that point.
TEST(LikelyScore, TheCutCountAndTheFullCountGiveOneAnswer) {
  // Texts from an ad to documentation, a line of the second at a time.
  std::string text = kAd;
  for (int i = 0; i < 200; ++i) {
    const LikelyScore cut = score_of(text);
    const LikelyScore whole = counts_of(text);
    // An assertion that ends the test at the first length where the two disagree, and prints that
    // length.
    ASSERT_EQ(cut.likely, whole.likely) << text.size();
    // A cut score is a sum over partial counts and may differ from the full one. Without a cut,
    // both have read the same text and must agree exactly.
    if (!cut.cut) {
      EXPECT_EQ(cut.score, whole.score) << text.size();
    }
    // Added after the comparison, so the first round scores the ad alone. Ten words are enough for
    // a line of prose, and i % 26 keeps the letter within a to z over the 200 rounds.
    text += prose_line(10, static_cast<char>('a' + i % 26));
  }
}

// The text ends in an escape sequence without its closing letter, so the longest prefixes stop
// inside it, where a search for that letter could run past the buffer.
TEST(LikelyScore, EveryPrefixOfAnAdIsScoredWithinItsBytes) {
  // Each prefix in a buffer of its own size: the sanitizer builds see any
  // read past it.
  const std::string ad = std::string(kAd) + "\x1b[1;3";
  // Both ends are included: n = 0 gives a valid pointer to an array without elements, from which
  // no byte may be read, and n = ad.size() gives the whole text.
  for (size_t n = 0; n <= ad.size(); ++n) {
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[n]);
    std::copy_n(ad.begin(), n, bytes.get());
    const LikelyScore s = likely_ad_score(bytes.get(), n);
    // Holds for every prefix, cut or not: a cut result must not be likely, whatever its partial
    // score is.
    EXPECT_EQ(s.likely, !s.cut && s.score >= kLikelyThreshold);
  }
}

// The names that must fail are one character short, or have something added behind or in front, so
// a test for a prefix, a suffix or a part of the name would not pass. The empty name is not exempt
// either.
TEST(LikelyNames, FileIdDizAndDescSdiAreNeverRemovedForTheScore) {
  struct Name {
    const char* name;
    bool exempt;
  } names[] = {
      {"FILE_ID.DIZ", true}, {"file_id.diz", true}, {"File_Id.Diz", true}, {"DESC.SDI", true},
      {"desc.sdi", true},    {"FILE_ID.DI", false}, {"FILE_ID.DIZ.BAK", false}, {"XFILE_ID.DIZ", false},
      {"BBS.TXT", false},    {"", false},
  };
  for (const Name& n : names) EXPECT_EQ(likely_exempt_name(n.name), n.exempt) << n.name;
}

}  // namespace
