#include "native/quarantine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "native/files.h"
#include "native/temp.h"

namespace {

// The bytes copied or compared at a time.
constexpr size_t kChunk = 1u << 16;

// The permission bits of a note.
constexpr int kNoteMode = 0644;

// The name of number in the quarantine: the name itself, or name.number.
std::string numbered_name(const std::string& name, int number) {
  return number == 0 ? name : name + "." + std::to_string(number);
}

// The same file as before its rename: all that same_file compares but the
// change time, which the rename sets.
bool same_but_moved(const struct stat& now, const struct stat& before) {
  return S_ISREG(now.st_mode) && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Renames the held file to the first of its names in the directory dir_fd
// that nothing has, only while its own name holds the file examined: it is
// compared before the rename and under its new name after, and moved back
// when another file took its place between the two. 0 with *number set;
// EXDEV when the directory is on another file system, or takes no rename
// that never replaces; else an errno.
int rename_into(const HeldFile& held, int dir_fd, int* number) {
  for (int n = 0; n <= kMostQuarantineNumbers; ++n) {
    struct stat before {};
    if (fstatat(held.dir_fd, held.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!same_file(before, held.st)) return ESTALE;
    const std::string name = numbered_name(held.name, n);
    if (hostio::renameat2(held.dir_fd, held.name.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return errno == EINVAL || errno == ENOSYS ? EXDEV : errno;
    }
    struct stat now {};
    if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_but_moved(now, before)) {
      *number = n;
      return 0;
    }
    hostio::renameat2(dir_fd, name.c_str(), held.dir_fd, held.name.c_str(), RENAME_NOREPLACE);
    return ESTALE;
  }
  return EEXIST;
}

// Reads the copy back beside the original: 0 when both hold the same
// bytes, EIO when they differ, or the errno of a read.
int compare_copy(const HeldFile& held, const TempFile& temp) {
  std::vector<char> original(kChunk), copy(kChunk);
  for (off_t at = 0;;) {
    const ssize_t a = read_at(held.fd, original.data(), kChunk, at);
    if (a < 0) return errno;
    const ssize_t b = read_at(temp.fd, copy.data(), kChunk, at);
    if (b < 0) return errno;
    if (a != b || std::memcmp(original.data(), copy.data(), static_cast<size_t>(a)) != 0) return EIO;
    if (a == 0) return 0;
    at += a;
  }
}

// The quarantine directory and the name whose numbered names a copy takes.
struct Names {
  const std::string& dir;
  const std::string& name;
};

bool numbered_path_of(int number, void* context, std::string* host_path) {
  const Names* names = static_cast<const Names*>(context);
  *host_path = quarantine_path(names->dir, names->name, number);
  return true;
}

// The move to another file system: the held file copied into a locked
// temporary file in dir, flushed, compared, given the first of its names
// that nothing has; then the original removed only while its name still
// holds the file examined. A copy whose original stays is removed again.
// 0 with *number set, or an errno.
int copy_into(const HeldFile& held, const std::string& dir, int* number) {
  TempFile temp;  // removed at the end of the scope unless published
  // Set once the copy has a name: a failed flush of the quarantine's
  // directory leaves it named, and it is removed again as the original stays.
  *number = -1;
  int error = create_temp_in(dir, &temp);
  if (error == 0) error = copy_whole(held.fd, temp.fd);
  if (error == 0 && hostio::fsync(temp.fd) != 0) error = errno;
  if (error == 0) error = compare_copy(held, temp);
  Names names = {dir, held.name};
  if (error == 0) error = publish_numbered(&temp, 0, kMostQuarantineNumbers, numbered_path_of, &names, number);
  if (error == 0) error = remove_held(held);
  if (error != 0 && *number >= 0) hostio::unlinkat(AT_FDCWD, quarantine_path(dir, held.name, *number).c_str(), 0);
  return error;
}

// The note in a temporary file in dir, written and not yet published: a
// quarantine that cannot take it takes no archive either. 0, or an errno.
int write_note(const std::string& dir, const std::string& note, TempFile* temp) {
  const int error = create_temp_in(dir, temp);
  return error != 0 ? error : write_all(temp->fd, note.data(), note.size());
}

}  // namespace

std::string quarantine_path(const std::string& dir, const std::string& name, int number) {
  return host_join(dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir,
                   numbered_name(name, number));
}

std::string quarantine_path_free(const std::string& dir, const HeldFile& held) {
  for (int n = 0; n <= kMostQuarantineNumbers; ++n) {
    const std::string path = quarantine_path(dir, held.name, n);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return "";
}

int quarantine_held(const HeldFile& held, const std::string& dir, const std::string& note, Quarantined* moved) {
  TempFile note_file;  // removed at the end of the scope unless published
  int error = write_note(dir, note, &note_file);
  if (error != 0) return error;
  const int dir_fd = hostio::open(host_dir_arg(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  int number = 0;
  error = rename_into(held, dir_fd, &number);
  close(dir_fd);
  if (error == EXDEV) error = copy_into(held, dir, &number);
  if (error != 0) return error;
  moved->path = quarantine_path(dir, held.name, number);
  moved->note_error = publish_at(&note_file, moved->path + ".why", kNoteMode);
  return 0;
}
