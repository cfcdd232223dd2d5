// The first printable line that db discover shows of a fingerprint's text.
#include "native/discover.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Discover, FirstPrintableLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"Hello BBS\r\nsecond", "Hello BBS"},
      {"\r\n\r\n   \t  \n  Third line here  \n", "Third line here"},
      {"----====----\n==>> Call 555 <<==\n", "==>> Call 555 <<=="},  // no letter or digit: skipped
      {"\x1b[0;1;33m\x1b[2J Dark\x1b[5mRealm\x1b[0m\r\n", "DarkRealm"},
      {"\xDB\xB2 Box \xB0\n", "\xE2\x96\x88\xE2\x96\x93 Box \xE2\x96\x91"},  // code page 437
      {"MZ\x90\0\x03 later text\n"s, "MZ\xC3\x89"},  // up to the first zero byte
      {"\x1A" "after the end mark\n", ""},
      {"bell\x07 and\x01 controls\n", "bell and controls"},
      {std::string(100, 'x') + "\n", std::string(72, 'x')},
      {"", ""},
      {"\n\n\n", ""},
      {"no line feed at the end", "no line feed at the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_printable_line(c.bytes), c.line) << c.bytes;
}

}  // namespace
