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

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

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
  ssize_t n;
  do {
    n = read(handle, buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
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

int close_handle(int handle) { return close(handle) == 0 ? 0 : -1; }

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

struct FindState {
  DIR* dir = nullptr;               // kept open for fstatat
  std::vector<std::string> names;   // names that pass the name rules, in readdir order
  size_t next = 0;
};

namespace {

struct Twins {
  int count = 0;               // entries with this folded name
  bool upper_present = false;  // one of them is the folded name itself
};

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

struct Candidate {
  std::string name;
  unsigned char type;  // d_type
};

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

// The name rules: not hidden, short enough (8.3 in the DOS build), free of
// forbidden bytes, matching the pattern, and found again when looked up by
// its upper-cased form.
bool listable(const std::string& name, const std::string& pattern,
              const std::unordered_map<std::string, Twins>& twins) {
  if (name.empty() || name[0] == '.' || name.size() > static_cast<size_t>(kFileNameChars)) {
    return false;
  }
  for (char c : name) {
    if (forbidden_in_name(c)) return false;
  }
  if (kShortNamesOnly && !is_short_name(name.c_str())) return false;
  if (!wildcard_match(pattern.c_str(), name.c_str())) return false;
  std::string upper = fold_name(name);
  if (upper == name) return true;
  const Twins& group = twins.at(upper);
  return !group.upper_present && group.count == 1;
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
  std::vector<Candidate> all;
  std::unordered_map<std::string, Twins> twins;
  while (struct dirent* e = readdir(handle)) {
    all.push_back(Candidate{e->d_name, e->d_type});
    std::string upper = fold_name(all.back().name);
    Twins& group = twins[upper];
    ++group.count;
    group.upper_present = group.upper_present || upper == all.back().name;
  }
  FindState* found = new FindState;
  found->dir = handle;
  for (const Candidate& c : all) {
    if ((c.type == DT_REG || c.type == DT_UNKNOWN) && listable(c.name, name_part, twins)) {
      found->names.push_back(c.name);
    }
  }
  if (find_next(found, entry) != 0) {
    find_close(found);
    return 1;
  }
  *state = found;
  return 0;
}

int find_next(FindState* state, FileEntry* entry) {
  if (state == nullptr) return 1;
  while (state->next < state->names.size()) {
    const std::string& name = state->names[state->next++];
    struct stat st {};
    if (fstatat(dirfd(state->dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    std::memcpy(entry->name, name.c_str(), name.size() + 1);
    entry->size = st.st_size >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    entry->id = identity_of(st);
    return 0;
  }
  return 1;
}

void find_close(FindState* state) {
  if (state == nullptr) return;
  closedir(state->dir);
  delete state;
}

// ---- Files ----------------------------------------------------------------

int delete_temp_file(const std::string& temp_host_path) { return remove_host_file(temp_host_path); }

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
  struct stat st {};
  if (!resolve_path(path, &host) || stat(host.c_str(), &st) != 0) return -1;
  if ((st.st_mode & S_IWUSR) != 0) return 0;
  return chmod(host.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 ? 0 : -1;
}

int delete_file(const char* path) {
  std::string host;
  if (!resolve_path(path, &host)) return -1;
  return remove_host_file(host);
}

bool is_same_file(const char* path, const FileId& id) {
  std::string host;
  struct stat st {};
  return resolve_path(path, &host) && lstat(host.c_str(), &st) == 0 && same_identity(st, id);
}

bool handle_is_same_file(int handle, const FileId& id) {
  struct stat st {};
  return fstat(handle, &st) == 0 && same_identity(st, id);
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

unsigned long temp_counter = 0;

// A hidden name in dir for a new temporary file, another on every call.
std::string temp_candidate(const std::string& dir) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^
                       (static_cast<unsigned long>(getpid()) << 20);
  std::snprintf(name, sizeof name, ".purgex-%06lx", (seed + ++temp_counter * 7919) & 0xFFFFFF);
  return host_join(dir, name);
}

// Gives temp the name target unless target exists. 0, or -1 with errno.
int rename_without_replacing(const std::string& temp, const std::string& target) {
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a second link never replaces either.
  if (link(temp.c_str(), target.c_str()) != 0) return -1;
  unlink(temp.c_str());
  return 0;
}

}  // namespace

int delete_file_if_same(const char* path, const FileId& id) {
  std::string host;
  struct stat st {};
  if (!resolve_path(path, &host) || lstat(host.c_str(), &st) != 0 || !same_identity(st, id)) return -1;
  // The file is first moved to a hidden name of its own, so that what is
  // removed is exactly what is checked there: a file put in its place
  // between the look above and the move is moved back, never removed.
  bool fresh = listing_is_fresh(host);
  std::string aside = temp_candidate(host_dir_of(host));
  if (lstat(aside.c_str(), &st) == 0 || rename(host.c_str(), aside.c_str()) != 0) return -1;
  if (lstat(aside.c_str(), &st) == 0 && same_identity(st, id) && unlink(aside.c_str()) == 0) {
    note_entry_removed(host, fresh);
    return 0;
  }
  rename_without_replacing(aside, host);
  note_entry_removed(host, false);
  return -1;
}

int create_temp_handle_beside(const char* target_path, std::string* temp_host_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) return -1;
  std::string dir = host_dir_of(host);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temp_candidate(dir);
    bool created = false;
    int fd = open_shared(candidate, O_RDWR, true, true, true, true, kDenyReadWrite, &created);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    *temp_host_path = candidate;
    return fd;
  }
  return -1;
}

int publish_file(const std::string& temp_host_path, const char* target_path) {
  std::string target;
  int fd = open(temp_host_path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && resolve_path(target_path, &target);
  bool fresh_from = listing_is_fresh(temp_host_path);
  bool fresh_to = ok && listing_is_fresh(target);
  if (!ok || rename_without_replacing(temp_host_path, target) != 0) {
    remove_host_file(temp_host_path);
    return -1;
  }
  note_entry_removed(temp_host_path, fresh_from);
  note_entry_added(target, fresh_to && fresh_from);
  sync_directory(host_dir_of(target));
  return 0;
}

Stream* create_temp_beside(const char* target_path, std::string* temp_host_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) return nullptr;
  std::string dir = host_dir_of(final_target(host));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temp_candidate(dir);
    Stream* s = open_host_stream(candidate, "wb", kDenyReadWrite, true);
    if (s != nullptr) {
      *temp_host_path = candidate;
      return s;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

int replace_file(const std::string& temp_host_path, const char* target_path) {
  std::string host;
  if (!resolve_path(target_path, &host)) {
    remove_host_file(temp_host_path);
    return -1;
  }
  std::string target = final_target(host);
  struct stat st {};
  bool existed = stat(target.c_str(), &st) == 0;
  int fd = open(temp_host_path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0 && (!existed || fchmod(fd, st.st_mode & 07777) == 0);
  if (fd >= 0) close(fd);
  bool fresh_from = listing_is_fresh(temp_host_path);
  bool fresh_to = listing_is_fresh(target);
  ok = ok && rename(temp_host_path.c_str(), target.c_str()) == 0;
  if (!ok) {
    remove_host_file(temp_host_path);
    return -1;
  }
  note_entry_removed(temp_host_path, fresh_from);
  note_entry_added(target, fresh_to && fresh_from);
  sync_directory(host_dir_of(target));
  return 0;
}
