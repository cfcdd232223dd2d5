// Names of the target systems: wildcards and 8.3 names.
#include <cstring>
#include <string>

#include "core/ascii.h"
#include "platform/host.h"

namespace {

// Glob with `*` and `?`, ignoring case; `*` backtracks to its last position
// only, so a match costs at most pattern length times name length.
bool glob_match(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || (*pattern != '\0' && ascii_upper(*pattern) == ascii_upper(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

bool short_name_char(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

}  // namespace

bool wildcard_match(const char* pattern, const char* name) {
  if (glob_match(pattern, name)) return true;
  size_t length = std::strlen(pattern);
  bool any_extension = length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*';
  // A dotted name gets no second try: "*X.*" must refuse "a.bX", though its stem "*X" would match
  // it.
  if (!any_extension || std::strchr(name, '.') != nullptr) return false;
  std::string stem(pattern, length - 2);
  return glob_match(stem.c_str(), name);
}

bool is_short_name(const char* name) {
  const char* dot = std::strchr(name, '.');
  size_t base = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (base < 1 || base > 8) return false;
  if (dot != nullptr) {
    size_t extension = std::strlen(dot + 1);
    if (extension < 1 || extension > 3) return false;
  }
  for (const char* c = name; *c != '\0'; ++c) {
    // Just the first dot is exempt. "A.B.C" passes the length checks with the extension "B.C" and
    // fails here on its second dot.
    if (c != dot && !short_name_char(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}
