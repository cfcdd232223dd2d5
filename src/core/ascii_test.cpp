// ascii_upper: a-z upper-cased, every other byte as it is, the bytes next
// to both ends of a-z and the bytes above 127 included.
#include "core/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiUpper, OnlyTheLettersAToZChange) {
  struct Case {
    char in;
    char out;
  } cases[] = {
      {'a', 'A'}, {'m', 'M'}, {'z', 'Z'}, {'A', 'A'}, {'Z', 'Z'}, {'`', '`'},        {'{', '{'},
      {'@', '@'}, {'[', '['}, {'0', '0'}, {'.', '.'}, {'\0', '\0'}, {'\xE4', '\xE4'}, {'\xFF', '\xFF'},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_upper(c.in), c.out) << static_cast<int>(c.in);
  static_assert(ascii_upper('q') == 'Q', "usable in constant expressions");
}

}  // namespace
