// The two escapings of names that may hold any bytes.
#include "native/output.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
  std::string bytes;
  std::string json;
  std::string human;
};

TEST(Output, NamesOfAnyBytesAreEscapedLosslessly) {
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
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(json_string(c.bytes), c.json) << c.bytes;
    EXPECT_EQ(human_path(c.bytes), c.human) << c.bytes;
  }
}

TEST(Output, StoredNamesHaveThreeDigitsAtLeast) {
  EXPECT_EQ(storage_name(1), "BBS_AD.001");
  EXPECT_EQ(storage_name(999), "BBS_AD.999");
  EXPECT_EQ(storage_name(1000), "BBS_AD.1000");
}

}  // namespace
