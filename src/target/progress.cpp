/*
 * Puts the progress line together piece by piece: each append copies its text without an end mark
 * and returns where the next piece goes, so the mark is written once, after the padding.
 */
#include "target/progress.h"

#include <cstring>

namespace {

char* append(char* at, const char* text) {
  const size_t length = std::strlen(text);
  std::memcpy(at, text, length);
  return at + length;
}

char* append_number(char* at, int number) {
  char digits[12];
  int count = 0;
  // Negated as unsigned, because -INT_MIN does not fit an int.
  unsigned magnitude = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
  do {
    // Digits come out lowest first, so they are written backwards below.
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) *at++ = '-';
  while (count > 0) *at++ = digits[--count];
  return at;
}

}  // namespace

void progress_line(char* line, const char* verb, int number, const char* name) {
  char* at = append(line, "\r   ");
  at = append(at, verb);
  at = append(at, " file ");
  at = append_number(at, number);
  at = append(at, ":  ");
  const char* name_start = at;
  at = append(at, name);
  while (at - name_start < 12) *at++ = ' ';
  *at = '\0';
}
