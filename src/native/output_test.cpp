// The two escapings of names that may hold any bytes.
#include "native/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

struct EscapeCase {
  std::string bytes;
  std::string json;
  std::string human;
};

TEST(Output, NamesOfAnyBytesAreEscapedLosslessly) {
  // Some literals are split, as in "\xFF" "b", because a hex escape takes in every hex digit that
  // follows it, and "b" or "2" would become part of the byte.
  const EscapeCase cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},        // valid UTF-8 kept
      {"a\xFF" "b", "a\\udcFFb", "a\\xFFb"},                              // a stray byte
      {"\xC3(", "\\udcC3(", "\\xC3("},                                    // a cut sequence
      {"\xC0\xAF", "\\udcC0\\udcAF", "\\xC0\\xAF"},                       // an overlong /
      {"\xED\xA0\x80", "\\udcED\\udcA0\\udc80", "\\xED\\xA0\\x80"},       // an encoded surrogate
      {"q\"b\\s", "q\\\"b\\\\s", "q\"b\\\\s"},
      {"new\nline\x1B[2J", "new\\u000Aline\\u001B[2J", "new\\x0Aline\\x1B[2J"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // four bytes
      {"cr\r\nlf", "cr\\u000D\\u000Alf", "cr\\x0D\\x0Alf"},                // a forged line
      {"del\x7F", "del\x7F", "del\\x7F"},
      {"c1\xC2\x9B" "2J\xC2\x85", "c1\xC2\x9B" "2J\xC2\x85", "c1\\xC2\\x9B2J\\xC2\\x85"},  // CSI, NEL
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\xC2\x80\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9F\xC2\xA0"},  // NBSP kept
      {"\x9B" "2J", "\\udc9B2J", "\\x9B2J"},                                 // a lone C1 byte
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(json_string(c.bytes), c.json) << c.bytes;
    // The same bytes as above, but stricter: DEL and the C1 pairs pass through JSON unchanged,
    // while a terminal may act on them, so here they must come out as \xHH.
    EXPECT_EQ(human_path(c.bytes), c.human) << c.bytes;
  }
}

// In the first case the name was quoted earlier and already holds \x1b as text. human_path would
// double that backslash; human_text must leave it alone and still escape a raw ESC or CR.
TEST(Output, TextForPeopleEscapesControlsButKeepsItsBackslashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"member \"a\\x1bb\" is encrypted", "member \"a\\x1bb\" is encrypted"},  // already quoted
      {"exit 2: LibClamAV Error: \x1B[31mred\r", "exit 2: LibClamAV Error: \\x1B[31mred\\x0D"},
      {"caf\xC3\xA9 \xC2\x9B \xFF", "caf\xC3\xA9 \\xC2\\x9B \\xFF"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(human_text(bytes), shown) << bytes;
}

// The likely ads carry kKeywordMatch with set 0, so these cases also show that a score outranks
// the match kind in both forms.
TEST(Output, AnAdLineNamesHowItWasFound) {
  struct Case {
    MatchKind match;
    int keyword_set;
    int score;
    AdAction action;
    const char* human;
    const char* json;
  } cases[] = {
      {kKeywordMatch, 2, 0, kDeleted, "up/a.txt: keyword match (set 2), deleted",
       "\"match\":\"keyword\",\"keyword_set\":2,\"action\":\"deleted\""},
      {kKeywordMatch, 0, 215, kDeleted, "up/a.txt: likely ad (score 215), deleted",
       "\"match\":\"likely\",\"score\":215,\"action\":\"deleted\""},
      {kKeywordMatch, 0, 140, kWouldDelete, "up/a.txt: likely ad (score 140), would delete",
       "\"match\":\"likely\",\"score\":140,\"action\":\"would delete\""},
      {kDatabaseMatch, 0, 0, kListed, "up/a.txt: fingerprint match, listed",
       "\"match\":\"fingerprint\",\"action\":\"listed\""},
  };
  for (const Case& c : cases) {
    // Zeroed, so stored_as is 0 and reason is empty, and neither adds words to the expected lines.
    ScanEvent e{};
    e.kind = kAdEvent;
    e.path = "up/a.txt";
    e.size = 300;
    e.match = c.match;
    e.keyword_set = c.keyword_set;
    e.score = c.score;
    e.action = c.action;
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    // Both forms go to the same stream, the human line first, so one comparison covers the two and
    // their line ends.
    print_event(out, PrintStyle{false, false, false}, e);
    print_event(out, PrintStyle{true, false, false}, e);
    // Closed before text and length are used: open_memstream sets them only on a flush or close.
    // The buffer is then the caller's to free.
    std::fclose(out);
    const std::string lines(text, length);
    std::free(text);
    EXPECT_EQ(lines, std::string(c.human) + "\n{\"type\":\"ad\",\"path\":\"up/a.txt\",\"size\":300," + c.json + "}\n");
  }
}

// Three digits are a minimum, not a width to cut to: past 999 the name grows, so numbers stay
// distinct.
TEST(Output, StoredNamesHaveThreeDigitsAtLeast) {
  EXPECT_EQ(storage_name(1), "BBS_AD.001");
  EXPECT_EQ(storage_name(999), "BBS_AD.999");
  EXPECT_EQ(storage_name(1000), "BBS_AD.1000");
}

}  // namespace
