// Handles, file attributes and times, directory enumeration, and the safe
// replacement of a file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "hostfs/numbered.h"
#include "hostfs/temp_file.h"
#include "platform/host.h"

// ---- Handles --------------------------------------------------------------

int open_handle(const char* path, Access access, Sharing sharing) {
  std::string host;
  if (!resolve_path(path, &host)) return -1;
  bool created = false;
  int flags = access == kReadOnly ? O_RDONLY : O_RDWR;
  return open_shared(host, flags, access != kReadOnly, access == kReadWriteNew, true, access != kReadOnly,
                     sharing, &created);
}

int read_handle(int handle, void* buffer, int size) {
  if (size < 0) return -1;
  if (size > 0 && open_file_at_end(handle)) return 0;
  ssize_t n;
  do {
    n = read(handle, buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  note_handle_read(handle, size, n);
  return static_cast<int>(n);
}

int write_handle(int handle, const void* data, int size) {
  if (size < 0) return -1;
  ssize_t n;
  do {
    n = host_write(handle, data, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int close_handle(int handle) {
  forget_open_file(handle);
  return close(handle) == 0 ? 0 : -1;
}

int get_file_time(int handle, FileTime* time) {
  struct stat st {};
  if (fstat(handle, &st) != 0) return -1;
  time->seconds = st.st_mtim.tv_sec;
  time->nanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return 0;
}

int set_file_time(int handle, const FileTime& time) {
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = time.nanoseconds;
  return futimens(handle, times) == 0 ? 0 : -1;
}

// ---- Directory enumeration -----------------------------------------------
//
// The directory is read twice, so that memory stays small however many
// entries it holds: a first pass keeps one 64-bit key of each entry (a
// sorted array, 8 bytes an entry): a hash of its upper-cased name, and
// whether the name is upper-case already. The second pass lists the entries
// as it reads them. A name that is not upper-case already is listed only
// when it is the one entry of the first pass with its upper-cased form; when
// that hash is shared (a case twin, or rarely two folded names with one
// hash), the real names of those entries, read once more before the listing
// starts, decide. An entry the first pass did not see (made since) is not
// listed, and each entry of the first pass is listed once at most, even when
// it moves meanwhile: each entry met takes up one key of its own kind, so a
// case twin made during the listing never takes the place of the name that
// was there.

// The first pass's keys, sorted. Bit 0 of each is clear until the second
// pass has met an entry with that key (the set bit keeps the order sorted,
// as the met ones of a kind are its last ones); bit 1 tells an upper-case
// name; the bits above are the hash, equal for all the names of one fold.
struct FoldedHashes {
  uint64_t* keys = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

struct FindState {
  DIR* dir = nullptr;  // kept open for the second pass and fstatat
  std::string pattern;
  FoldedHashes seen;
  std::vector<std::string> shared;  // first-pass names whose hash another entry has
  char listed[NAME_MAX + 1] = "";   // the host name of the entry given last
};

namespace {

FileId identity_of(const struct stat& st) {
  FileId id{};
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtime_nanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return id;
}

bool same_identity(const struct stat& st, const FileId& id) {
  const FileId now = identity_of(st);
  return S_ISREG(st.st_mode) && now.device == id.device && now.inode == id.inode &&
         now.size == id.size && now.mtime_seconds == id.mtime_seconds &&
         now.mtime_nanoseconds == id.mtime_nanoseconds;
}

// Splits a pattern into its directory part (with its separator) and name.
void split_pattern(const char* pattern, std::string* dir_part, std::string* name_part) {
  const char* last = nullptr;
  for (const char* c = pattern; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') last = c;
  }
  if (last == nullptr && pattern[0] != '\0' && pattern[1] == ':') last = pattern + 1;
  size_t cut = last == nullptr ? 0 : static_cast<size_t>(last - pattern) + 1;
  dir_part->assign(pattern, cut);
  name_part->assign(pattern + cut);
}

// A byte that no name on the target systems may hold: a path would split
// at it, take it for a drive or a wildcard, or a line that shows or lists
// the name would break at it.
bool forbidden_in_name(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr;
}

// The name rules but the twin rule: not hidden, short enough (8.3 in the
// DOS build), free of forbidden bytes, matching the pattern.
bool name_passes(const char* name, const std::string& pattern) {
  size_t length = std::strlen(name);
  if (length == 0 || name[0] == '.' || length > static_cast<size_t>(kFileNameChars)) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (forbidden_in_name(*c)) return false;
  }
  if (kShortNamesOnly && !is_short_name(name)) return false;
  return wildcard_match(pattern.c_str(), name);
}

// The entry's key: the hash of the name upper-cased, bit 1 set for a name
// that is upper-case already, bit 0 clear.
uint64_t entry_key(const char* name) {
  uint64_t h = 0xcbf29ce484222325ull;
  bool upper = true;
  for (const char* c = name; *c != '\0'; ++c) {
    const char folded = ascii_upper(*c);
    if (folded != *c) upper = false;
    h = (h ^ static_cast<unsigned char>(folded)) * 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return (h & ~3ull) | (upper ? 2u : 0u);
}

bool add_hash(FoldedHashes* set, uint64_t key) {
  if (set->count == set->capacity) {
    size_t grown = set->capacity < 256 ? 256 : set->capacity * 2;
    // realloc: a large block grows in place (remapped), never copied whole.
    void* keys = std::realloc(set->keys, grown * sizeof(uint64_t));
    if (keys == nullptr) return false;
    set->keys = static_cast<uint64_t*>(keys);
    set->capacity = grown;
  }
  set->keys[set->count++] = key;
  return true;
}

// The first pass: every entry's key, sorted. False when memory ran out.
bool read_folded_hashes(DIR* dir, FoldedHashes* set) {
  while (struct dirent* e = readdir(dir)) {
    if (!add_hash(set, entry_key(e->d_name))) return false;
  }
  std::sort(set->keys, set->keys + set->count);
  return true;
}

// The first pass's keys that equal key in every bit but those of mask:
// [*first, *last).
void find_group(const FoldedHashes& set, uint64_t key, uint64_t mask, size_t* first, size_t* last) {
  const uint64_t* begin = set.keys;
  const uint64_t* end = set.keys + set.count;
  const uint64_t* low = std::lower_bound(begin, end, key & ~mask);
  const uint64_t* high = std::upper_bound(low, end, key | mask);
  *first = static_cast<size_t>(low - begin);
  *last = static_cast<size_t>(high - begin);
}

// Counts the second pass's entry against the first pass's entries of its
// key: false when there are none (an entry made since the first pass) or
// every one of them has been met already.
bool meet_entry(FoldedHashes* set, uint64_t key) {
  size_t first;
  size_t last;
  find_group(*set, key, 1, &first, &last);
  if (first == last || set->keys[first] != key) return false;
  // The last entry of the group not yet met: marking it keeps the order.
  size_t unmet = first;
  while (unmet + 1 < last && set->keys[unmet + 1] == key) ++unmet;
  set->keys[unmet] |= 1;
  return true;
}

// How many entries of the first pass have the hash of key's upper-cased name.
size_t fold_group_size(const FoldedHashes& set, uint64_t key) {
  size_t first;
  size_t last;
  find_group(set, key, 3, &first, &last);
  return last - first;
}

// Keeps the names of the entries whose hash is shared (case twins, or two
// folded names with one hash), read again before the listing starts, so
// that the twin rule looks at the directory as the first pass saw it.
void keep_shared_names(FindState* state) {
  const FoldedHashes& set = state->seen;
  bool any = false;
  for (size_t i = 1; i < set.count && !any; ++i) any = (set.keys[i] >> 2) == (set.keys[i - 1] >> 2);
  if (!any) return;
  rewinddir(state->dir);
  while (struct dirent* e = readdir(state->dir)) {
    if (fold_group_size(set, entry_key(e->d_name)) > 1) state->shared.push_back(e->d_name);
  }
}

// True when no kept name but name itself has name's upper-cased form (nor
// is that form): the exact check behind a shared hash.
bool alone_in_fold(const FindState& state, const char* name) {
  std::string upper = fold_name(name);
  int count = 0;
  bool upper_present = false;
  for (const std::string& other : state.shared) {
    if (fold_name(other) != upper) continue;
    ++count;
    upper_present = upper_present || other == upper;
  }
  return count == 1 && !upper_present;
}

// Whether an entry of the second pass is listed by name and type: the name
// rules, and a name not upper-case already must be the only one of its
// upper-cased form (so that form resolves back to it).
bool listable(FindState* state, const struct dirent* e) {
  const uint64_t key = entry_key(e->d_name);
  if (!meet_entry(&state->seen, key)) return false;
  if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) return false;
  if (!name_passes(e->d_name, state->pattern)) return false;
  if ((key & 2) != 0) return true;
  return fold_group_size(state->seen, key) == 1 || alone_in_fold(*state, e->d_name);
}

}  // namespace

int find_first(const char* pattern, FileEntry* entry, FindState** state) {
  *state = nullptr;
  std::string dir_part;
  std::string name_part;
  split_pattern(pattern, &dir_part, &name_part);
  std::string dir;
  if (name_part.empty() || (!dir_part.empty() && !resolve_path(dir_part.c_str(), &dir))) return 1;
  DIR* handle = opendir(host_dir_arg(dir));
  if (handle == nullptr) return 1;
  FindState* found = new FindState;
  found->dir = handle;
  found->pattern = name_part;
  bool complete = read_folded_hashes(handle, &found->seen);
  if (complete) keep_shared_names(found);
  rewinddir(handle);
  if (!complete || find_next(found, entry) != 0) {
    find_close(found);
    return 1;
  }
  *state = found;
  return 0;
}

int find_next(FindState* state, FileEntry* entry) {
  if (state == nullptr) return 1;
  while (struct dirent* e = readdir(state->dir)) {
    if (!listable(state, e)) continue;
    struct stat st {};
    if (fstatat(dirfd(state->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const size_t bytes = std::strlen(e->d_name) + 1;
    std::memcpy(entry->name, e->d_name, bytes);
    std::memcpy(state->listed, e->d_name, bytes);
    entry->size = st.st_size >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    entry->id = identity_of(st);
    return 0;
  }
  return 1;
}

int open_listed_handle(FindState* state, Sharing sharing) {
  if (state == nullptr || state->listed[0] == '\0') return -1;
  bool created = false;
  return open_shared(state->listed, O_RDONLY, false, false, true, false, sharing, &created, dirfd(state->dir));
}

void find_close(FindState* state) {
  if (state == nullptr) return;
  closedir(state->dir);
  std::free(state->seen.keys);
  delete state;
}

// ---- Files ----------------------------------------------------------------

bool path_exists(const char* path) {
  std::string host;
  struct stat st {};
  return resolve_path(path, &host) && lstat(host.c_str(), &st) == 0;
}

bool is_read_only(const char* path) {
  std::string host;
  struct stat st {};
  if (!resolve_path(path, &host) || stat(host.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) == 0;
}

int set_writable(const char* path) {
  std::string host;
  if (!resolve_path(path, &host)) return -1;
  // The name is opened once, without following a final link, and the mode
  // is read and changed on what that open holds: a name swapped for a link
  // meanwhile is refused, never followed.
  const int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int status = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
  if (status == 0 && (st.st_mode & S_IWUSR) == 0) {
    char held[64];
    std::snprintf(held, sizeof held, "/proc/self/fd/%d", fd);
    status = chmod(held, (st.st_mode & 07777) | S_IWUSR) == 0 ? 0 : -1;
  }
  close(fd);
  return status;
}

int delete_file(const char* path) {
  std::string host;
  if (!resolve_path(path, &host)) return -1;
  return remove_host_file(host);
}

namespace {

// Resolves path and takes the lstat of what it names; the resolution's own
// look at the entry serves when it took one.
bool resolve_and_lstat(const char* path, std::string* host, struct stat* st) {
  bool looked = false;
  return resolve_path_looked(path, host, st, &looked) && (looked || lstat(host->c_str(), st) == 0);
}

}  // namespace

bool is_same_file(const char* path, const FileId& id) {
  std::string host;
  struct stat st {};
  return resolve_and_lstat(path, &host, &st) && same_identity(st, id);
}

bool handle_is_same_file(int handle, const FileId& id) {
  struct stat st {};
  return fstat(handle, &st) == 0 && same_identity(st, id);
}

bool handle_is_file(int handle, const FileId& id) {
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!open_file_of(handle, &device, &inode)) {
    struct stat st {};
    if (fstat(handle, &st) != 0) return false;
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
  }
  return device == id.device && inode == id.inode;
}

namespace {

// The file a host path finally names: symbolic links followed to their last
// target, whose directory is made canonical. The target itself may be
// missing (a dangling link names the file to create).
std::string final_target(const std::string& host) {
  std::string current = host;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char link[PATH_MAX];
    ssize_t n = readlink(current.c_str(), link, sizeof link - 1);
    if (n <= 0) break;
    link[n] = '\0';
    current = link[0] == '/' ? std::string(link) : host_join(host_dir_of(current), link);
  }
  if (current == host) return host;
  char canonical[PATH_MAX];
  if (realpath(host_dir_arg(host_dir_of(current)), canonical) == nullptr) return current;
  return host_join(canonical, host_name_of(current));
}

void sync_directory(const std::string& dir) {
  int fd = open(host_dir_arg(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

unsigned long aside_counter = 0;

// A hidden name in dir to move a file aside to before it is removed,
// another on every call; not a temporary file's name, so no sweep takes it.
std::string aside_candidate(const std::string& dir) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^
                       (static_cast<unsigned long>(getpid()) << 20);
  std::snprintf(name, sizeof name, ".purgex-del-%06lx", (seed + ++aside_counter * 7919) & 0xFFFFFF);
  return host_join(dir, name);
}

// The temporary files this process made, each with a second descriptor of
// its open that keeps the file's lock until it has been published, replaced
// or removed, whatever becomes of the descriptor handed out.
struct HeldTemp {
  std::string path;
  int keeper;
};
std::vector<HeldTemp> held_temps;

void release_temp(const std::string& path) {
  for (size_t i = 0; i < held_temps.size(); ++i) {
    if (held_temps[i].path != path) continue;
    close(held_temps[i].keeper);
    held_temps.erase(held_temps.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

// Creates a locked temporary file in dir, open read-write with deny-read-
// write sharing. Its path goes to *path. The descriptor, or -1.
int open_locked_temp(const std::string& dir, std::string* path) {
  const bool fresh = listing_is_fresh(host_join(dir, kTempPrefix));
  const int fd = create_locked_temp(dir, 0666, path);
  if (fd < 0) return -1;
  note_entry_added(*path, fresh);
  struct stat st {};
  const int keeper = fstat(fd, &st) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (keeper < 0) {
    close(fd);
    remove_host_file(*path);
    return -1;
  }
  held_temps.push_back(HeldTemp{*path, keeper});
  note_open_file(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size));
  if (take_sharing(fd, true, true, kDenyReadWrite) != 0) {
    forget_open_file(fd);
    close(fd);
    release_temp(*path);
    remove_host_file(*path);
    return -1;
  }
  return fd;
}

// Gives temp the name target unless target exists. 0, or -1 with errno.
int rename_without_replacing(const std::string& temp, const std::string& target) {
  return rename_no_replace(temp, target);
}

// Gives temp the name target, replacing what was there. 0, or -1 with errno.
int rename_replacing(const std::string& temp, const std::string& target) {
  return rename(temp.c_str(), target.c_str());
}

// Makes the temporary file durable (with the given permission bits), moves
// it to the host path target with move, and lets the cached listings and the
// directory follow. 0, or -1 with the temporary file removed.
int move_into_place(const std::string& temp, const std::string& target, const mode_t* mode,
                    int (*move)(const std::string&, const std::string&)) {
  int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0 && (mode == nullptr || fchmod(fd, *mode) == 0);
  if (fd >= 0) close(fd);
  const bool fresh_from = listing_is_fresh(temp);
  const bool fresh_to = listing_is_fresh(target);
  if (!ok || move(temp, target) != 0) {
    remove_host_file(temp);
    release_temp(temp);
    return -1;
  }
  release_temp(temp);
  note_entry_removed(temp, fresh_from);
  note_entry_added(target, fresh_to && fresh_from);
  sync_directory(host_dir_of(target));
  return 0;
}

}  // namespace

int delete_file_if_same(const char* path, const FileId& id) {
  std::string host;
  struct stat st {};
  if (!resolve_and_lstat(path, &host, &st) || !same_identity(st, id)) return -1;
  // The file is first moved to a hidden name of its own, so that what is
  // removed is exactly what is checked there: a file put in its place
  // between the look above and the move is moved back, never removed.
  bool fresh = listing_is_fresh(host);
  std::string aside = aside_candidate(host_dir_of(host));
  if (lstat(aside.c_str(), &st) == 0 || rename(host.c_str(), aside.c_str()) != 0) return -1;
  if (lstat(aside.c_str(), &st) == 0 && same_identity(st, id) && unlink(aside.c_str()) == 0) {
    note_entry_removed(host, fresh);
    return 0;
  }
  rename_without_replacing(aside, host);
  note_entry_removed(host, false);
  return -1;
}

int delete_temp_file(const std::string& temp_host_path) {
  const int status = remove_host_file(temp_host_path);
  release_temp(temp_host_path);
  return status;
}

int create_temp_handle_beside(const char* target_path, std::string* temp_host_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) return -1;
  return open_locked_temp(host_dir_of(host), temp_host_path);
}

int publish_file(const std::string& temp_host_path, const char* target_path) {
  std::string target;
  if (!resolve_path(target_path, &target)) {
    remove_host_file(temp_host_path);
    return -1;
  }
  return move_into_place(temp_host_path, target, nullptr, rename_without_replacing);
}

namespace {

// The host path of target_prefix followed by number in three digits or
// more. False when it cannot be resolved, or when something other than a
// regular file holds the name (a directory, a link): only another file is
// passed over, anything else ends the search.
bool resolve_numbered(int number, void* context, std::string* host_path) {
  const std::string target = static_cast<const char*>(context) + numbered_path("", "", number);
  struct stat st {};
  return resolve_path(target.c_str(), host_path) &&
         (lstat(host_path->c_str(), &st) != 0 || S_ISREG(st.st_mode));
}

// Makes the closed host file durable; false when it cannot be.
bool make_durable(const std::string& host_path) {
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

int publish_file_numbered(const std::string& temp_host_path, const char* target_prefix, long first,
                          long last, long* number) {
  void* context = const_cast<char*>(target_prefix);
  std::string first_host;
  const int low = static_cast<int>(std::clamp<long>(first, 0, INT_MAX));
  const int high = static_cast<int>(std::clamp<long>(last, 0, INT_MAX));
  int used = 0;
  const bool fresh_from = listing_is_fresh(temp_host_path);
  const bool ready = make_durable(temp_host_path) && resolve_numbered(low, context, &first_host);
  const bool fresh_to = ready && listing_is_fresh(first_host);
  if (!ready || publish_numbered(temp_host_path, low, high, resolve_numbered, context, &used) != 0) {
    const int error = errno;
    remove_host_file(temp_host_path);
    release_temp(temp_host_path);
    if (used != 0) *number = used;
    errno = error;
    return -1;
  }
  release_temp(temp_host_path);
  std::string target;
  resolve_numbered(used, context, &target);
  note_entry_removed(temp_host_path, fresh_from);
  note_entry_added(target, fresh_to && fresh_from);
  sync_directory(host_dir_of(target));
  *number = used;
  return 0;
}

Stream* create_temp_beside(const char* target_path, std::string* temp_host_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) return nullptr;
  const int fd = open_locked_temp(host_dir_of(final_target(host)), temp_host_path);
  if (fd < 0) return nullptr;
  return stream_on_descriptor(fd, "wb");
}

namespace {

int sweep_temps_in(const std::string& dir) {
  const int removed = sweep_stale_temps(dir);
  // The cached listing of that directory no longer holds.
  if (removed > 0) note_entry_removed(host_join(dir, kTempPrefix), false);
  return removed;
}

}  // namespace

int sweep_temp_files_beside(const char* target_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) return -1;
  return sweep_temps_in(host_dir_of(final_target(host)));
}

int sweep_temp_handles_beside(const char* target_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) return -1;
  return sweep_temps_in(host_dir_of(host));
}

int replace_file(const std::string& temp_host_path, const char* target_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) {
    remove_host_file(temp_host_path);
    return -1;
  }
  std::string target = final_target(host);
  struct stat st {};
  const bool existed = stat(target.c_str(), &st) == 0;
  const mode_t mode = st.st_mode & 07777;
  return move_into_place(temp_host_path, target, existed ? &mode : nullptr, rename_replacing);
}
