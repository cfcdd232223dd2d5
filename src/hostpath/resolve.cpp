// Target paths on the host: components separated by `\` or `/`, names found
// without regard to case, drive letters mapped through PURGEX_DRIVE_X.
// Directory listings and resolved directory parts are cached, so that many
// files of one directory cost few system calls.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/ascii.h"
#include "hostpath/resolve.h"

namespace {

// A case-folded listing of one directory, so that a miss on the exact name
// costs a hash lookup instead of a directory read. It is trusted while the
// directory keeps the device, inode and modification time recorded with it;
// this process's own creations and removals update it in place. A listing
// taken within kRacyNanos of the directory's last change may have missed a
// change made in the same clock tick, so it is read again on its next use.
struct Listing {
  bool used = false;
  std::string dir;  // host directory, as resolve_path spells it
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  bool racy = true;
  unsigned long last_use = 0;
  std::unordered_map<std::string, std::vector<std::string>> names;  // folded -> on disk
};

constexpr int kListings = 8;
constexpr long long kRacyNanos = 20000000;
Listing listings[kListings];
unsigned long use_counter = 0;

bool is_separator(char c) { return c == '/' || c == '\\'; }

long long nanos(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool same_stamp(const Listing& listing, const struct stat& st) {
  return listing.dev == st.st_dev && listing.ino == st.st_ino &&
         listing.mtime.tv_sec == st.st_mtim.tv_sec && listing.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void set_stamp(Listing* listing, const struct stat& st) {
  listing->dev = st.st_dev;
  listing->ino = st.st_ino;
  listing->mtime = st.st_mtim;
}

bool read_listing(Listing* listing, const std::string& dir, const struct stat& st) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  DIR* handle = opendir(host_dir_arg(dir));
  if (handle == nullptr) return false;
  listing->names.clear();
  while (struct dirent* entry = readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing->names[fold_name(name)].push_back(name);
  }
  closedir(handle);
  listing->dir = dir;
  set_stamp(listing, st);
  // A time far from now (a clock set back, a copied tree) is not racy: the
  // next change gives the directory a new time anyway.
  long long age = nanos(now) - nanos(st.st_mtim);
  listing->racy = age < kRacyNanos && age > -kRacyNanos;
  return true;
}

Listing* free_slot() {
  Listing* oldest = &listings[0];
  for (Listing& listing : listings) {
    if (!listing.used) return &listing;
    if (listing.last_use < oldest->last_use) oldest = &listing;
  }
  return oldest;
}

Listing* cached_listing(const std::string& dir) {
  for (Listing& listing : listings) {
    if (listing.used && listing.dir == dir) return &listing;
  }
  return nullptr;
}

// True when dir is a directory; *st then holds its stat.
bool stat_dir(const std::string& dir, struct stat* st) {
  return stat(host_dir_arg(dir), st) == 0 && S_ISDIR(st->st_mode);
}

// The cached listing of dir when it is still up to date by st, dir's stat
// just taken; else nullptr.
Listing* fresh_listing_at(const std::string& dir, const struct stat& st) {
  for (Listing& listing : listings) {
    if (listing.used && listing.dir == dir) {
      if (!same_stamp(listing, st) || listing.racy) return nullptr;
      listing.last_use = ++use_counter;
      return &listing;
    }
  }
  return nullptr;
}

// The cached listing of dir when it is still up to date, else nullptr.
Listing* fresh_listing(const std::string& dir, struct stat* st) {
  if (!stat_dir(dir, st)) return nullptr;
  return fresh_listing_at(dir, *st);
}

// The listing of dir, read again when the cached one is out of date.
Listing* listing_for(const std::string& dir) {
  struct stat st {};
  if (Listing* listing = fresh_listing(dir, &st)) return listing;
  if (!S_ISDIR(st.st_mode)) return nullptr;
  Listing* slot = cached_listing(dir);
  if (slot == nullptr) slot = free_slot();
  slot->used = read_listing(slot, dir, st);
  if (!slot->used) return nullptr;
  slot->last_use = ++use_counter;
  return slot;
}

// The name as written when the listing holds it, else its one twin.
bool pick_from(const Listing& listing, const std::string& name, std::string* found) {
  auto it = listing.names.find(fold_name(name));
  if (it == listing.names.end()) return false;
  for (const std::string& twin : it->second) {
    if (twin == name) {
      *found = name;
      return true;
    }
  }
  if (it->second.size() != 1) return false;
  *found = it->second[0];
  return true;
}

// The on-disk name of one component of dir: the exact name when it exists,
// else the one entry equal to it ignoring case. False when there is none.
// is_dir and dir_st: dir's stat, just taken. An up-to-date listing answers
// without touching the entry itself.
// When the entry itself was looked at (lstat), *looked is set and *st holds it.
bool find_component(const std::string& dir, bool is_dir, const struct stat& dir_st, const std::string& name,
                    std::string* found, struct stat* st, bool* looked) {
  if (is_dir) {
    if (Listing* listing = fresh_listing_at(dir, dir_st)) return pick_from(*listing, name, found);
  }
  if (lstat(host_join(dir, name).c_str(), st) == 0) {
    *looked = true;
    *found = name;
    return true;
  }
  if (errno != ENOENT) return false;
  Listing* listing = listing_for(dir);
  return listing != nullptr && pick_from(*listing, name, found);
}

// The host directory a path starts from; false for an unmapped drive.
bool path_base(const char* path, std::string* base, const char** rest) {
  char first = path[0];
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  *rest = path;
  if (letter && path[1] == ':') {
    char variable[] = "PURGEX_DRIVE_X";
    variable[sizeof variable - 2] = ascii_upper(first);
    const char* root = getenv(variable);
    if (root == nullptr || root[0] == '\0') return false;
    *base = root;
    while (base->size() > 1 && base->back() == '/') base->pop_back();
    *rest = path + 2;
    return true;
  }
  *base = is_separator(first) ? "/" : "";
  return true;
}

}  // namespace

std::string fold_name(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = ascii_upper(c);
  return folded;
}

std::string host_dir_of(const std::string& host_path) {
  size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

std::string host_name_of(const std::string& host_path) {
  size_t slash = host_path.rfind('/');
  return slash == std::string::npos ? host_path : host_path.substr(slash + 1);
}

std::string host_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

const char* host_dir_arg(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

int remove_host_file(const std::string& host_path) {
  bool fresh = listing_is_fresh(host_path);
  if (unlink(host_path.c_str()) != 0) return -1;
  note_entry_removed(host_path, fresh);
  return 0;
}

bool listing_is_fresh(const std::string& host_path) {
  struct stat st {};
  return fresh_listing(host_dir_of(host_path), &st) != nullptr;
}

namespace {

// The listing of the file's directory, ready to take this process's own
// change: nullptr when there is none, and dropped when it was not up to
// date before the change.
Listing* listing_to_update(const std::string& host_path, bool was_fresh, struct stat* st) {
  Listing* listing = cached_listing(host_dir_of(host_path));
  if (listing == nullptr) return nullptr;
  if (!was_fresh || stat(host_dir_arg(listing->dir), st) != 0) {
    listing->used = false;
    return nullptr;
  }
  set_stamp(listing, *st);
  return listing;
}

}  // namespace

void note_entry_added(const std::string& host_path, bool was_fresh) {
  struct stat st {};
  Listing* listing = listing_to_update(host_path, was_fresh, &st);
  if (listing == nullptr) return;
  std::string name = host_name_of(host_path);
  std::vector<std::string>& twins = listing->names[fold_name(name)];
  for (const std::string& twin : twins) {
    if (twin == name) return;
  }
  twins.push_back(name);
}

void note_entry_removed(const std::string& host_path, bool was_fresh) {
  struct stat st {};
  Listing* listing = listing_to_update(host_path, was_fresh, &st);
  if (listing == nullptr) return;
  std::string name = host_name_of(host_path);
  auto it = listing->names.find(fold_name(name));
  if (it == listing->names.end()) return;
  std::vector<std::string>& twins = it->second;
  for (size_t i = 0; i < twins.size(); ++i) {
    if (twins[i] == name) {
      twins.erase(twins.begin() + static_cast<long>(i));
      break;
    }
  }
  if (twins.empty()) listing->names.erase(it);
}

namespace {

// "." stays where it is and ".." goes up one level, but never above the
// drive's root or "/": on the target systems ".." of a root is the root, so
// a path on a mapped drive cannot leave the directory it is mapped to.
// Returns false for any other name.
bool step_dots(const std::string& name, const std::string& base, std::string* current) {
  if (name == ".") return true;
  if (name != "..") return false;
  if (current->size() <= base.size()) {
    // A relative path may still climb out of the current directory.
    if (base.empty()) *current = host_join(*current, name);
    return true;
  }
  size_t slash = current->rfind('/');
  std::string last = slash == std::string::npos ? *current : current->substr(slash + 1);
  if (base.empty() && last == "..") {
    *current = host_join(*current, name);
  } else if (slash == std::string::npos || slash < base.size()) {
    *current = base;
  } else {
    current->resize(slash == 0 ? 1 : slash);
  }
  return true;
}

}  // namespace

namespace {

// A directory whose listing chose a component's case (a name found only
// ignoring case), with its stat taken before the choice.
struct Guard {
  std::string dir;
  struct stat st;
};

// A path's resolution, one component after the other.
struct Walk {
  std::string base;     // the drive's or the path's root ("" when relative)
  std::string current;  // host path so far
  bool missing = false;             // a component was not found
  bool cacheable = true;            // every guard's stamp can be trusted
  std::vector<Guard> guards;
  bool have_stat = false;           // current_st is current's stat, just taken
  struct stat current_st {};
  bool looked = false;              // entry_st is the lstat of current, taken by the last step
  struct stat entry_st {};
};

// The directory part of a path resolved earlier (every component found).
// Opening many files of one directory then costs a stat of that directory,
// and of each guard, instead of a stat and an lstat per component.
//
// It is used while the host directory still has the device and inode that
// it had, and every guard its device, inode, modification and change time.
// An exact component that vanished makes the host directory's stat fail or
// name another directory; a change where a name was matched ignoring case
// (a twin or a rename beside it) changes that guard's times. What it cannot
// see: a change made in the same clock tick as a guard's stamp, so a guard
// modified within kRacyNanos of being stamped is not kept; and times set
// back by hand to the very same values within one tick of the change.
struct Prefix {
  bool used = false;
  std::string key;       // the base, a zero byte, the path text of the directory part
  std::string host_dir;  // the resolution: every component found
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Guard> guards;
  unsigned long last_use = 0;
};

constexpr int kPrefixes = 4;
Prefix prefixes[kPrefixes];

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A directory's entries changed so recently that a further change in the
// same clock tick would leave its modification time as it is.
bool recently_changed(const struct stat& st) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  long long age = nanos(now) - nanos(st.st_mtim);
  return age < kRacyNanos && age > -kRacyNanos;
}

void add_guard(Walk* walk, bool is_dir, const struct stat& dir_st) {
  if (!is_dir || recently_changed(dir_st)) {
    walk->cacheable = false;
    return;
  }
  walk->guards.push_back({walk->current, dir_st});
}

// One component: "." and ".." by text, any other name looked up in the
// directory reached so far. Once a component is missing nothing below it
// can exist.
void step(Walk* walk, const std::string& name) {
  const bool had_stat = walk->have_stat;
  walk->have_stat = false;
  walk->looked = false;
  if (!walk->missing && step_dots(name, walk->base, &walk->current)) return;
  if (!walk->missing) {
    struct stat dir_st = walk->current_st;
    const bool is_dir = had_stat || stat_dir(walk->current, &dir_st);
    std::string found;
    if (find_component(walk->current, is_dir, dir_st, name, &found, &walk->entry_st, &walk->looked)) {
      if (found != name) add_guard(walk, is_dir, dir_st);
      walk->current = host_join(walk->current, found);
      return;
    }
  }
  walk->missing = true;
  walk->current = host_join(walk->current, name);
}

void walk_text(Walk* walk, const char* text, const char* stop) {
  while (text < stop) {
    while (text < stop && is_separator(*text)) ++text;
    const char* end = text;
    while (end < stop && !is_separator(*end)) ++end;
    if (end == text) break;
    step(walk, std::string(text, static_cast<size_t>(end - text)));
    text = end;
  }
}

// The cached resolution of key when it is still valid, with the host
// directory's stat for the next step; false (and the entry dropped) else.
bool cached_prefix(const std::string& key, Walk* walk) {
  for (Prefix& prefix : prefixes) {
    if (!prefix.used || prefix.key != key) continue;
    struct stat st {};
    for (const Guard& guard : prefix.guards) {
      if (stat(host_dir_arg(guard.dir), &st) != 0 || !same_times(st, guard.st)) prefix.used = false;
      if (!prefix.used) return false;
    }
    if (!stat_dir(prefix.host_dir, &st) || st.st_dev != prefix.dev || st.st_ino != prefix.ino) {
      prefix.used = false;
      return false;
    }
    prefix.last_use = ++use_counter;
    walk->current = prefix.host_dir;
    walk->have_stat = true;
    walk->current_st = st;
    return true;
  }
  return false;
}

// The entry for key: its own, else a free one, else the least recently used.
Prefix* prefix_slot(const std::string& key) {
  Prefix* oldest = &prefixes[0];
  for (Prefix& prefix : prefixes) {
    if (prefix.used && prefix.key == key) return &prefix;
  }
  for (Prefix& prefix : prefixes) {
    if (!prefix.used) return &prefix;
    if (prefix.last_use < oldest->last_use) oldest = &prefix;
  }
  return oldest;
}

// Keeps a fully found directory part for the next paths with the same text.
void remember_prefix(const std::string& key, Walk* walk) {
  if (walk->missing || !walk->cacheable || !stat_dir(walk->current, &walk->current_st)) return;
  walk->have_stat = true;
  Prefix* slot = prefix_slot(key);
  slot->used = true;
  slot->key = key;
  slot->host_dir = walk->current;
  slot->dev = walk->current_st.st_dev;
  slot->ino = walk->current_st.st_ino;
  slot->guards = walk->guards;
  slot->last_use = ++use_counter;
}

// Where the last component of rest starts: after its last separator.
const char* last_component(const char* rest) {
  const char* last = rest;
  for (const char* c = rest; *c != '\0'; ++c) {
    if (is_separator(*c)) last = c + 1;
  }
  return last;
}

}  // namespace

bool resolve_path(const char* path, std::string* host_path) {
  bool looked = false;
  struct stat st {};
  return resolve_path_looked(path, host_path, &st, &looked);
}

bool resolve_path_looked(const char* path, std::string* host_path, struct stat* entry, bool* looked) {
  *looked = false;
  if (path == nullptr || path[0] == '\0') return false;
  Walk walk;
  const char* rest = nullptr;
  if (!path_base(path, &walk.base, &rest)) return false;
  walk.current = walk.base;
  const char* last = last_component(rest);
  const char* end = last + std::strlen(last);
  if (last == rest || *last == '\0') {
    // No directory part, or no last name: nothing worth keeping.
    walk_text(&walk, rest, end);
  } else {
    std::string key = walk.base;
    key.push_back('\0');
    key.append(rest, static_cast<size_t>(last - rest));
    if (!cached_prefix(key, &walk)) {
      walk_text(&walk, rest, last);
      remember_prefix(key, &walk);
    }
    walk_text(&walk, last, end);
  }
  *host_path = walk.current.empty() ? "." : walk.current;
  if (walk.looked) {
    *entry = walk.entry_st;
    *looked = true;
  }
  return true;
}

