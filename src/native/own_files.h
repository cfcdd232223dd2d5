// The run's own files: the configuration, the ads database, the name list,
// the session log, a scan's list file and the stored copies. A run reads or
// writes them, so it never examines, deletes, rewrites or lists over them:
// they are known by identity (device and inode), whatever path names them.
// And their reads: regular files only, opened without waiting on a fifo or
// a device, and never more bytes than their format can hold.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "native/settings.h"

// One file of the run, by identity.
struct OwnFile {
  dev_t device;
  ino_t inode;
  const char* reason;  // what it is, as a skip says it: "the run's own log"
};

struct OwnFiles {
  std::vector<OwnFile> files;
  bool has_storage = false;  // STORAGE_DIR is set and is a directory now
  dev_t storage_device = 0;  // the storage directory's identity
  ino_t storage_inode = 0;
  std::string storage_stem;  // the stored copies' names up to their digits, a-z upper-cased ("BBS_AD.")
};

// The configuration file, ADS_DB, NAME_LIST and LOG_FILE of settings that
// exist now (the log not followed when it is a link), and the storage
// directory, by their identities.
OwnFiles own_files_of(const Settings& settings);

// Adds the file that st describes (the list file, once open) as reason.
void add_own_file(OwnFiles* own, const struct stat& st, const char* reason);

// What the file st describes is among own ("the run's own log"), or null
// when it is none of them.
const char* own_file_reason(const OwnFiles& own, const struct stat& st);

// True when the directory st describes is the storage directory.
bool is_storage_dir(const OwnFiles& own, const struct stat& st);

// True when name, in the storage directory, is a stored copy's: the stem in
// any case, then digits only.
bool is_stored_copy_name(const OwnFiles& own, const char* name);

// The reason a skip gives for a stored copy.
inline constexpr char kStoredCopyReason[] = "the run's own stored copy";

// What a read of one of the run's files gave.
enum class OwnStatus {
  kRead,        // read whole, or up to the limit where the rest is left unread
  kTooLarge,    // more bytes than the limit, which refuses them: nothing read
  kNotRegular,  // a directory, fifo, device or socket: never read
  kFailed,      // it could not be opened or read
};

struct [[nodiscard]] OwnRead {
  OwnStatus status = OwnStatus::kRead;
  int error = 0;    // kFailed: the errno (ENOENT for a missing file)
  mode_t mode = 0;  // kNotRegular: what it is
};

// What becomes of the bytes of a file past the limit of its read.
enum class PastLimit {
  kUnread,   // nothing in them counts: the read stops at the limit
  kRefused,  // the file cannot be so large: it is refused (kTooLarge)
};

// Opens host_path for reading with the target builds' deny-write marks,
// without waiting (a fifo with no writer, a device), and reads it into
// *bytes when it is a regular file: at most limit bytes, a larger file as
// past says. A file whose size refuses it is refused before any read.
OwnRead read_own_file(const std::string& host_path, size_t limit, PastLimit past, std::string* bytes);

// Why the file was not read, in words ("" when it was).
std::string own_read_failure(const OwnRead& read);

// What a file that is no regular one is, in words: "a fifo, not a regular
// file".
std::string not_regular_words(mode_t mode);
