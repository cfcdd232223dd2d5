/*
 * Edits C strings in place and reads numbers from them; each function relies on the terminating
 * zero to find the end.
 */
#include "core/text.h"

#include <cstring>
#include <type_traits>

void trim_trailing_blanks(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n')) --length;
  text[length] = '\0';
}

void upper_case(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = ascii_upper(*p);
}

Int parse_number(const char* text) {
  using UInt = std::make_unsigned_t<Int>;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // Unsigned arithmetic wraps as the target's int does, without overflow.
  uint32_t value = 0;
  // Only the low bits survive the final cast: with a 16-bit Int, "40000" gives 40000 - 65536 =
  // -25536.
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<Int>(static_cast<UInt>(value));
}
