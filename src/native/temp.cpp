#include "native/temp.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hostfs/temp_file.h"
#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "hostpath/sharing.h"
#include "native/files.h"
#include "native/replace.h"

namespace {

// The directory's flush after a rename: 0, or an errno. The new name is in
// place whatever it gives, so for a file put in place of another it is best
// effort (its failure cannot undo anything).
int sync_directory_of(const std::string& path) {
  const int fd = hostio::open(host_dir_arg(host_dir_of(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = hostio::fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

[[nodiscard]] int sync_temp(const TempFile& temp) { return hostio::fsync(temp.fd) == 0 ? 0 : errno; }

// Closes a published file's descriptor (its lock with it) and makes the
// directory of path durable.
// Returns what the directory's flush gave: 0, or an errno.
int finish_published(TempFile* temp, const std::string& path) {
  close(temp->fd);
  temp->fd = -1;
  return sync_directory_of(path);
}

// ---- Extended attributes ----------------------------------------------------

// The attribute of the access ACL. While a file has one, the group bits of
// its mode are the ACL's mask, and setting it sets the mode's permission
// bits from its entries.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// One extended attribute of a file.
struct Xattr {
  std::string name;
  std::string value;
};

// The names of fd's extended attributes, each ended by a NUL. 0, or an
// errno; a file system without them gives none.
int list_xattrs(int fd, std::string* names) {
  for (;;) {
    const ssize_t size = hostio::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? (names->clear(), 0) : errno;
    names->resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = hostio::flistxattr(fd, names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // the list grew meanwhile: ask its size again
  }
}

// The value of fd's attribute name. 0, or an errno (ENODATA: it has none).
int get_xattr(int fd, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = hostio::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno;
    value->resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = hostio::fgetxattr(fd, name, value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// Every extended attribute of fd, the access ACL last. An attribute
// removed between the list and its read is left out: that change of the
// original moves its change time, which the check before the rename sees.
// 0, or an errno.
int read_xattrs(int fd, std::vector<Xattr>* xattrs) {
  std::string names;
  int error = list_xattrs(fd, &names);
  for (size_t at = 0; error == 0 && at < names.size();) {
    const size_t end = std::min(names.find('\0', at), names.size());
    Xattr x{names.substr(at, end - at), ""};
    at = end + 1;
    if (x.name.empty()) continue;
    error = get_xattr(fd, x.name.c_str(), &x.value);
    if (error == ENODATA) error = 0;
    else if (error == 0) xattrs->push_back(std::move(x));
  }
  std::stable_partition(xattrs->begin(), xattrs->end(), [](const Xattr& x) { return x.name != kAccessAcl; });
  return error;
}

// Sets an attribute on fd. One the file holds with that value already is
// no failure: a security label that the system gave the new file as it
// gave the original, which the process may have no right to set.
int put_xattr(int fd, const Xattr& x) {
  if (hostio::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) == 0) return 0;
  const int error = errno;
  std::string now;
  return get_xattr(fd, x.name.c_str(), &now) == 0 && now == x.value ? 0 : error;
}

// Gives the new file to_fd the extended attributes of the original
// from_fd (-1: there is none) and the mode, so that it grants exactly what
// the original granted. The attributes other than the access ACL come
// first, while the new file is still its owner's to write (user attributes
// need that); then the mode; then the ACL, which sets the permission bits
// to its own (the group bits to its mask, as the original's mode has them)
// and keeps the set-id bits. An ACL that the new file took from its
// directory's default ACL, where the original has none, is taken off
// before the mode, as it would widen what the mode grants. 0, or an errno.
int give_attributes(int from_fd, int to_fd, mode_t mode) {
  std::vector<Xattr> xattrs;
  int error = from_fd < 0 ? 0 : read_xattrs(from_fd, &xattrs);
  const bool acl = !xattrs.empty() && xattrs.back().name == kAccessAcl;
  for (size_t i = 0; error == 0 && i + (acl ? 1 : 0) < xattrs.size(); ++i) error = put_xattr(to_fd, xattrs[i]);
  if (error == 0 && from_fd >= 0 && !acl && hostio::fremovexattr(to_fd, kAccessAcl) != 0 && errno != ENODATA &&
      errno != ENOTSUP)
    error = errno;
  if (error == 0 && hostio::fchmod(to_fd, mode) != 0) error = errno;
  if (error == 0 && acl) error = put_xattr(to_fd, xattrs.back());
  return error;
}

// The original that a new file replaces at path, opened for its
// attributes: -1 with *error 0 when there is none (nothing there, or no
// regular file: a symbolic link, which the rename replaces and which
// carries none, or what the rename then refuses).
int open_original(const std::string& path, int* error) {
  const int fd = hostio::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  *error = fd >= 0 || errno == ENOENT || errno == ELOOP ? 0 : errno;
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) *error = errno;
  if (*error == 0 && S_ISREG(st.st_mode)) return fd;
  close(fd);
  return -1;
}

// The most bytes a group's or user's entry is read into: far more than any
// real one takes.
constexpr size_t kMostEntryBytes = 1u << 20;

// The name of the group gid; its number when it has none.
std::string group_name(gid_t gid) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(1024);
  int error;
  while ((error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMostEntryBytes)
    buffer.resize(buffer.size() * 2);
  return error == 0 && found != nullptr ? std::string(found->gr_name) : std::to_string(gid);
}

// The name of the user uid; its number when it has none.
std::string user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(1024);
  int error;
  while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMostEntryBytes)
    buffer.resize(buffer.size() * 2);
  return error == 0 && found != nullptr ? std::string(found->pw_name) : std::to_string(uid);
}

// The group, then the owner: a process that may give a file a group of its
// own but no other owner learns that the owner is what it cannot give. Both
// before the mode: a change of owner clears the set-id bits that the mode
// then gives back, and takes away the file capabilities that the attributes
// then copy. A change that fails is named in *step.
int give_identity(int fd, const HeldFile& held, std::string* step) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return errno;
  if (now.st_gid != held.st.st_gid && hostio::fchown(fd, static_cast<uid_t>(-1), held.st.st_gid) != 0) {
    const int error = errno;
    *step = "cannot give the new archive group " + group_name(held.st.st_gid) + ", the original's";
    return error;
  }
  if (now.st_uid != held.st.st_uid && hostio::fchown(fd, held.st.st_uid, static_cast<gid_t>(-1)) != 0) {
    const int error = errno;
    *step = "cannot give the new archive owner " + user_name(held.st.st_uid) + ", the original's";
    return error;
  }
  return give_attributes(held.fd, fd, held.st.st_mode & 07777);
}

// The identity first, so that the flush makes it durable with the bytes.
int put_in_place(const TempFile& temp, const HeldFile& held, std::string* step) {
  int error = give_identity(temp.fd, held, step);
  if (error != 0) return error;
  if (hostio::fsync(temp.fd) != 0) return errno;
  struct stat now {};
  if (fstatat(held.dir_fd, held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!same_file(now, held.st)) return ESTALE;
  const std::string name = host_name_of(temp.path);
  if (hostio::renameat(held.dir_fd, name.c_str(), held.dir_fd, held.name.c_str()) != 0) return errno;
  return 0;
}

[[nodiscard]] int rename_exclusive(const std::string& from, const std::string& to) {
  if (hostio::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (hostio::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  hostio::unlinkat(AT_FDCWD, from.c_str(), 0);
  return 0;
}

}  // namespace

TempFile::~TempFile() { discard_temp(this); }

TempFile::TempFile(TempFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard_temp(this);
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

int create_temp_in(const std::string& dir, TempFile* temp) {
  discard_temp(temp);
  const int fd = create_locked_temp(dir, 0666, &temp->path);
  if (fd < 0) return errno;
  temp->fd = fd;
  // A new name of our own: the marks are for the opens of other programs.
  if (take_share_marks(fd, true, true, kShareDenyReadWrite) != 0) {
    discard_temp(temp);
    return EBUSY;
  }
  return 0;
}

int create_temp_beside(const HeldFile& held, TempFile* temp) {
  discard_temp(temp);
  const int fd = create_locked_temp(held.dir, 0600, &temp->path);
  if (fd < 0) return errno;
  temp->fd = fd;
  return 0;
}

int publish_at(TempFile* temp, const std::string& target, int mode) {
  int error = 0;
  const int original = open_original(target, &error);
  if (error == 0) error = give_attributes(original, temp->fd, static_cast<mode_t>(mode));
  if (original >= 0) close(original);
  if (error == 0) error = sync_temp(*temp);
  if (error == 0 && hostio::renameat(AT_FDCWD, temp->path.c_str(), AT_FDCWD, target.c_str()) != 0) error = errno;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  (void)finish_published(temp, target);  // best effort, as above
  return 0;
}

int publish_new(TempFile* temp, const std::string& target) {
  int error = sync_temp(*temp);
  if (error == 0) error = rename_exclusive(temp->path, target);
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  (void)finish_published(temp, target);  // best effort, as above
  return 0;
}

int publish_over(TempFile* temp, const HeldFile& held, std::string* step) {
  std::string named;
  const int error = put_in_place(*temp, held, &named);
  if (step != nullptr) *step = named;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  close(temp->fd);
  temp->fd = -1;
  // Best effort, as sync_directory_of: the new file is in place whatever this gives.
  hostio::fsync(held.dir_fd);
  return 0;
}

int publish_numbered(TempFile* temp, int first, int last, NumberedPath path_of, void* context, int* number) {
  int error = sync_temp(*temp);
  if (error == 0 && publish_numbered(temp->path, first, last, path_of, context, number) != 0) error = errno;
  if (error != 0) {
    discard_temp(temp);
    return error;
  }
  // The copy is named, but its name is not durable until the directory is:
  // a stored copy is what the sysop keeps of a file removed after it, so
  // the caller hears of this one (the copy stays, its number used).
  return finish_published(temp, temp->path);
}

void discard_temp(TempFile* temp) {
  if (temp->fd < 0) return;
  hostio::unlinkat(AT_FDCWD, temp->path.c_str(), 0);
  close(temp->fd);
  temp->fd = -1;
}
