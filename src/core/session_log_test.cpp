// The session log's lines, byte for byte as the logs hold them.
#include "core/session_log.h"

#include <gtest/gtest.h>

#include <string>

#include "core/detect.h"

namespace {

// The code page 437 rule that ends every header: a tee, then 38 bars.
const std::string kRule = "\xC3" + std::string(38, '\xC4');

// One header given as ready text. The expected line is a std::string because kRule is joined to it
// at run time.
struct HeaderCase {
  const char* date;
  const char* time;
  std::string expected;
};

// Shorter fields are padded on the left, so "4:5" gets five blanks and two empty fields still fill
// eight columns each. Longer ones are not cut: the ten characters of "2005-03-07" push the rest of
// the line to the right.
TEST(SessionLogTest, HeaderShowsTheDateAndTimeInEightColumnsAndTheRule) {
  const HeaderCase cases[] = {
      {"03-07-05", "14:05:09", "Purgex 1.30 Session: 03-07-05 14:05:09 " + kRule},
      {"1-2-3", "4:5", "Purgex 1.30 Session:    1-2-3      4:5 " + kRule},
      {"", "", "Purgex 1.30 Session:                   " + kRule},
      {"2005-03-07", "14:05:09.5", "Purgex 1.30 Session: 2005-03-07 14:05:09.5 " + kRule},
  };
  for (const HeaderCase& c : cases) EXPECT_EQ(log_header_line(c.date, c.time), c.expected) << c.date;
}

struct StampCase {
  SessionStamp stamp;
  std::string expected;
};

// The stamp overload reduces each field modulo 100 before it formats it, so the years 2005, 125
// and 100 show as 05, 25 and 00. Second 60, a leap second, must pass unchanged.
TEST(SessionLogTest, HeaderOfAStampShowsEachFieldsLastTwoDigits) {
  const StampCase cases[] = {
      {{3, 7, 2005, 14, 5, 9}, "Purgex 1.30 Session: 03-07-05 14:05:09 " + kRule},
      {{12, 31, 125, 23, 59, 60}, "Purgex 1.30 Session: 12-31-25 23:59:60 " + kRule},
      {{1, 1, 100, 0, 0, 0}, "Purgex 1.30 Session: 01-01-00 00:00:00 " + kRule},
  };
  for (const StampCase& c : cases) EXPECT_EQ(log_header_line(c.stamp), c.expected) << c.expected;
}

TEST(SessionLogTest, ProcessingLineNamesThePlaceAsGivenOrTheCurrentDirectory) {
  // Long enough to show that no fixed buffer cuts the path. It must outlive cases, which holds
  // only its c_str() pointer.
  const std::string long_path(300, 'D');
  const struct {
    const char* dir;
    std::string expected;
  } cases[] = {
      {"C:\\UPLOADS\\", "   Processing 'C:\\UPLOADS\\' for BBS ads..."},
      {"/srv/bbs/up loads", "   Processing '/srv/bbs/up loads' for BBS ads..."},
      {"", "   Processing '' for BBS ads..."},
      {long_path.c_str(), "   Processing '" + long_path + "' for BBS ads..."},
      {nullptr, "   Processing current directory for BBS ads..."},
  };
  for (const auto& c : cases) EXPECT_EQ(log_processing_line(c.dir), c.expected) << c.expected;
}

// The set number appears only in the keyword label, in decimal without padding; the other kinds
// ignore it, and kNoMatch gives an empty string.
TEST(SessionLogTest, MatchLabelByKind) {
  const struct {
    MatchKind kind;
    int keyword_set;
    const char* expected;
  } cases[] = {
      {kFilenameMatch, 0, "      Filename match:"},
      {kDatabaseMatch, 0, "      Database match:"},
      {kKeywordMatch, 1, "      Keyword set #1 match:"},
      {kKeywordMatch, 20, "      Keyword set #20 match:"},
      {kNoMatch, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_match_label(c.kind, c.keyword_set), c.expected) << c.kind;
}

TEST(SessionLogTest, LikelyLabelCarriesTheScore) {
  EXPECT_EQ(log_likely_label(130), "      Likely ad (score 130) match:");
  EXPECT_EQ(log_likely_label(2045), "      Likely ad (score 2045) match:");
}

// Counts beyond 16 and 32 bits must come through whole. The last row, one past the largest 32-bit
// signed value, needs a host whose long has 64 bits.
TEST(SessionLogTest, TotalsLineShowsBothCountsInDecimal) {
  const struct {
    long files;
    long ads;
    const char* expected;
  } cases[] = {
      {0, 0, "   Total files checked:  0  BBS ads found:  0"},
      {12, 3, "   Total files checked:  12  BBS ads found:  3"},
      {32767, 1, "   Total files checked:  32767  BBS ads found:  1"},
      {-32768, -1, "   Total files checked:  -32768  BBS ads found:  -1"},
      {2147483648L, 2147483647L, "   Total files checked:  2147483648  BBS ads found:  2147483647"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_totals_line(c.files, c.ads), c.expected) << c.expected;
}

}  // namespace
