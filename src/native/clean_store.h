// The stored copies of purgex clean: each removed member, the comment or
// the named file that is no archive, as BBS_AD.nnn in STORAGE_DIR when the
// DISP key of its match kind asks for one (native/store.h), the numbers
// taken in turn by the workers.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "core/detect.h"
#include "native/clean_work.h"
#include "native/settings.h"

// Stores a copy of each removed member whose kind the DISP keys store, from
// the bytes the judging kept or else extracted again (none of one whose
// content cannot be read: its note says so), then of the comment when it
// is removed. Done, with each copy's number in its finding; or stopped
// unfinished at the first copy that failed.
Step store_copies(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w);

// The archive whose removed members are stored: read from fd, its members'
// times taken for the copies (when, the upload's, for those without), and
// the path inside the upload that names it in messages ("" for the upload,
// "INNER.ZIP:" for an archive inside).
struct StoredFrom {
  ArchiveFile fd;
  const Archive& archive;
  time_t when;
  std::string inside;
};

// Stores a copy of each removed member among the verdicts of from's
// archive as store_copies does. Done, or stopped unfinished at the first
// copy that failed.
Step store_member_copies(const Settings& settings, Guarded<Shared>* shared, const StoredFrom& from,
                         std::vector<Verdict>* verdicts);

// Under -n: takes the numbers that store_member_copies would give.
void number_member_copies(const Settings& settings, Guarded<Shared>* shared, std::vector<Verdict>* verdicts);

// Stores a copy of a removed comment (found is its finding) when its kind
// is stored. Done, or stopped unfinished.
Step store_comment_copy(const Settings& settings, Guarded<Shared>* shared, const std::string& comment, time_t when,
                        Finding* found);

// Under -n: takes the number that store_comment_copy would give.
void number_comment_copy(const Settings& settings, Guarded<Shared>* shared, Finding* found);

// Under -n: takes the numbers that store_copies would give, and notes the
// removed members whose content cannot be read, as it would.
void number_copies(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w);

// Stores a copy of the named file that is no archive when its kind's DISP
// key asks for one. Done, or stopped unfinished.
Step store_single(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w);

// Under -n: takes the number that store_single would give.
void number_single(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w);
