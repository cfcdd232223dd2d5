// Stored copies of ads as BBS_AD.nnn in STORAGE_DIR, numbered as the
// target builds number them, so that every program can share the directory.
#pragma once

#include <ctime>
#include <string>

#include "core/detect.h"
#include "native/settings.h"

// Whether an ad of this kind is stored before it is removed: a storage
// directory is configured and the DISP key of the kind says so.
bool store_wanted(const Settings& settings, MatchKind kind);

// The highest number n among the regular files of the storage directory
// named (ignoring case) like the prefix's last part followed by n, as the
// target builds read it (the number after the name's first dot); 0 when
// there is none or the directory cannot be read.
long highest_storage_number(const std::string& storage_prefix);

// storage_prefix is the host path of the stored copies up to their digits
// (".../BBS_AD."), as Settings holds it.
//
// Copies what source_fd holds from its start into a new file beside the
// storage (the first copy of the run there sweeps the temporary files that
// killed runs left first), made durable, then gives it the first name prefix + nnn
// that is free from number first on, never replacing a file. The copy keeps
// the source's modification time. 0 with *number set, or an errno.
[[nodiscard]] int store_copy(const std::string& storage_prefix, int source_fd, long first, long* number);

// Stores data (a member's content, held in memory) as store_copy stores a
// file, the copy's modification time set to mtime. 0 with *number set, or an
// errno.
[[nodiscard]] int store_bytes(const std::string& storage_prefix, const std::string& data, time_t mtime,
                              long first, long* number);
