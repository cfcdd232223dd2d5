// Path resolution and name matching: resolve_path on a small fixed tree
// (drive Q: is its root, drive R: its subdirectory SUB, relative paths start
// in the root) against a plain resolver that reads the directories each
// time; wildcard_match and is_short_name against plain implementations of
// their rules. The input is cut at zero bytes: the first piece is a
// wildcard pattern, the second a name, and every piece is also a path.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"

namespace {

constexpr size_t kMaxPieces = 8;
std::string tree;

void make_file(const std::string& path) {
  static const uint8_t kByte = 'x';
  std::string relative = path.substr(fuzz_dir().size() + 1);
  fuzz_write_file(relative.c_str(), &kByte, 1);
}

void make_tree() {
  tree = fuzz_dir() + "/tree";
  for (const char* dir : {"", "/sub", "/sub/Deeper", "/Mixed", "/twins", "/twins/CASE"})
    if (mkdir((tree + dir).c_str(), 0755) != 0) fuzz_fail("cannot make %s%s", tree.c_str(), dir);
  for (const char* file : {"/alpha.txt", "/Beta.Doc", "/twin.a", "/TWIN.A", "/file.d", "/with space",
                           "/\xE9t\xE9.txt", "/sub/Inner.dat", "/sub/Deeper/x", "/Mixed/File",
                           "/twins/case", "/twins/CASE/y"})
    make_file(tree + file);
  make_file(tree + "/" + std::string(200, 'L'));
  if (symlink("sub", (tree + "/link").c_str()) != 0 || symlink("nowhere", (tree + "/dangling").c_str()) != 0)
    fuzz_fail("cannot make the links");
  setenv("PURGEX_DRIVE_Q", tree.c_str(), 1);
  setenv("PURGEX_DRIVE_R", (tree + "/sub/").c_str(), 1);
  if (chdir(tree.c_str()) != 0) fuzz_fail("cannot enter %s", tree.c_str());
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool separator(char c) { return c == '/' || c == '\\'; }

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

bool same_folded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The on-disk name of one component: the exact name when it exists, else
// the single entry of dir equal to it ignoring case.
bool find_entry(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  if (lstat(join(dir, name).c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  if (errno != ENOENT) return false;
  DIR* handle = opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return false;
  int matches = 0;
  while (struct dirent* entry = readdir(handle)) {
    std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (same_folded(candidate, name)) {
      *found = candidate;
      ++matches;
    }
  }
  closedir(handle);
  return matches == 1;
}

// "." stays, ".." goes up one component but never above base (a drive's
// root); from the current directory ".." may climb out. True for these two.
bool step_dots(const std::string& name, const std::string& base, std::string* current) {
  if (name == ".") return true;
  if (name != "..") return false;
  if (current->size() <= base.size()) {
    if (base.empty()) *current = join(*current, "..");
    return true;
  }
  size_t slash = current->rfind('/');
  std::string last = slash == std::string::npos ? *current : current->substr(slash + 1);
  std::string parent = slash == std::string::npos ? "" : current->substr(0, slash == 0 ? 1 : slash);
  if (base.empty() && last == "..") *current = join(*current, "..");
  else *current = parent.size() < base.size() ? base : parent;
  return true;
}

bool reference_resolve(const std::string& path, std::string* host) {
  if (path.empty()) return false;
  std::string current;
  size_t at = 0;
  char first = path[0];
  if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) && path.size() >= 2 && path[1] == ':') {
    std::string variable = std::string("PURGEX_DRIVE_") + fold(first);
    const char* root = getenv(variable.c_str());
    if (root == nullptr || root[0] == '\0') return false;
    current = root;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    at = 2;
  } else if (separator(first)) {
    current = "/";
  }
  const std::string base = current;
  bool missing = false;
  while (at < path.size()) {
    while (at < path.size() && separator(path[at])) ++at;
    size_t end = at;
    while (end < path.size() && !separator(path[end])) ++end;
    if (end == at) break;
    std::string name = path.substr(at, end - at);
    std::string found;
    if (!missing && step_dots(name, base, &current)) {
      at = end;
      continue;
    }
    if (!missing && find_entry(current, name, &found)) {
      current = join(current, found);
    } else {
      missing = true;
      current = join(current, name);
    }
    at = end;
  }
  *host = current.empty() ? "." : current;
  return true;
}

void check_resolve(const std::string& path) {
  // Paths from the host's root would leave the tree.
  if (path.empty() || separator(path[0])) return;
  std::string expected;
  bool expected_ok = reference_resolve(path, &expected);
  // Above the tree other processes change the directories.
  if (expected_ok && expected.compare(0, 2, "..") == 0) return;
  for (int round = 0; round < 2; ++round) {  // the second one answers from the listings
    std::string host;
    bool ok = resolve_path(path.c_str(), &host);
    FUZZ_CHECK(ok == expected_ok, "resolve_path('%s') gave %d, not %d", path.c_str(), ok, expected_ok);
    FUZZ_CHECK(!ok || host == expected, "resolve_path('%s') gave '%s', not '%s' (round %d)", path.c_str(),
               host.c_str(), expected.c_str(), round + 1);
  }
}

// `*` any run, `?` one character, letters without regard to case.
bool glob(const std::string& pattern, const std::string& name) {
  const size_t p = pattern.size(), n = name.size();
  // matches[i][j]: pattern from i matches name from j.
  std::vector<std::vector<char>> matches(p + 1, std::vector<char>(n + 1, 0));
  matches[p][n] = 1;
  for (size_t i = p; i-- > 0;) {
    for (size_t j = n + 1; j-- > 0;) {
      if (pattern[i] == '*') {
        matches[i][j] = matches[i + 1][j] || (j < n && matches[i][j + 1]);
      } else if (j < n && (pattern[i] == '?' || fold(pattern[i]) == fold(name[j]))) {
        matches[i][j] = matches[i + 1][j + 1];
      }
    }
  }
  return matches[0][0];
}

bool reference_wildcard(const std::string& pattern, const std::string& name) {
  if (glob(pattern, name)) return true;
  bool any_extension = pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
  return any_extension && name.find('.') == std::string::npos && glob(pattern.substr(0, pattern.size() - 2), name);
}

bool short_name_char(unsigned char c) {
  if (c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string("!#$%&'()-@^_`{}~").find(static_cast<char>(c)) != std::string::npos;
}

bool reference_short_name(const std::string& name) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string::npos && (extension.empty() || extension.size() > 3)) return false;
  for (char c : base + extension)
    if (!short_name_char(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset();
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= size && pieces.size() < kMaxPieces) {
    const void* zero = std::memchr(data + start, 0, size - start);
    size_t end = zero == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    pieces.emplace_back(reinterpret_cast<const char*>(data + start), end - start);
    start = end + 1;
  }
  const std::string& pattern = pieces[0];
  const std::string& name = pieces.size() > 1 ? pieces[1] : pieces[0];
  bool fast = wildcard_match(pattern.c_str(), name.c_str());
  bool slow = reference_wildcard(pattern, name);
  FUZZ_CHECK(fast == slow, "wildcard_match('%s', '%s') is %d, not %d", pattern.c_str(), name.c_str(), fast, slow);
  for (const std::string& piece : pieces) {
    bool is_short = is_short_name(piece.c_str());
    FUZZ_CHECK(is_short == reference_short_name(piece), "is_short_name('%s') is %d", piece.c_str(), is_short);
    check_resolve(piece);
  }
  return 0;
}
