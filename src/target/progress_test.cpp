/*
 * Holds progress_line to what snprintf gives for the same pieces, with numbers up to both ends of
 * int and names shorter than, equal to and longer than the 12-character pad.
 */
#include "target/progress.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

TEST(ProgressLine, IsWhatThePrintfFormatGives) {
  struct Case {
    const char* verb;
    int number;
    const char* name;
  } cases[] = {
      {"Checking", 1, "AD.TXT"},
      {"Skipping", 0, ""},
      {"Checking", 32767, "ABCDEFGH.TXT"},
      {"Checking", -32768, "A"},  // a 16-bit count past its range
      {"Skipping", INT_MAX, "ABCDEFGHI.TXT"},
      {"Checking", INT_MIN, "X.Y"},
      {"Checking", 10, "12345678901"},
  };
  for (const Case& c : cases) {
    char expected[kProgressLineChars + 1];
    std::snprintf(expected, sizeof expected, "\r   %s file %d:  %-12s", c.verb, c.number, c.name);
    char line[kProgressLineChars + 1];
    progress_line(line, c.verb, c.number, c.name);
    EXPECT_STREQ(line, expected) << c.number << " " << c.name;
  }
  // The longest name the build lists is written whole.
  const std::string longest(static_cast<size_t>(kFileNameChars), 'N');
  // INT_MIN prints as eleven characters, the most a 32-bit int can take. With an eight-letter verb
  // the fixed part is then 4 + 8 + 6 + 11 + 3 = 32 characters, within the 40 that
  // kProgressLineChars allows beside the name.
  char expected[kProgressLineChars + 1];
  std::snprintf(expected, sizeof expected, "\r   Checking file %d:  %-12s", INT_MIN, longest.c_str());
  char line[kProgressLineChars + 1];
  progress_line(line, "Checking", INT_MIN, longest.c_str());
  EXPECT_STREQ(line, expected);
}

}  // namespace
