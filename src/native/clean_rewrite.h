// The rewrite of purgex clean: which members and whether the comment stay,
// the new archive written beside the held one and read back, the stored
// copies, and the new archive renamed over the old one while its name
// still holds the file read (native/replace.h, native/temp.h); and the
// removal of a named file that is no archive.
#pragma once

#include <cstdint>

#include "native/clean_work.h"

// Sets the keep flags of the members and of the comment from the verdicts,
// and of the archives inside (plan_nested). True when something is to be
// removed.
[[nodiscard]] bool plan_removal(ArchiveWork* w);

// The bytes the rewrite would save, as the directory tells them (for -n).
uint64_t planned_saving(const ArchiveWork& w);

// Writes the new bytes of the archives inside that lose members
// (rewrite_nested, their copies stored), then the new archive of the kept
// members, those in their places, into a temporary file beside the held one
// (on up to context.limits.threads threads), flushes it and reads it back,
// stores the copies (store_copies), and puts it in place;
// then w->held holds the new archive (its fd -1 when it can no longer be
// opened), for the steps after. Done with w->result.bytes_saved set; or
// stopped unfinished with the archive as it was (a failed change of the new
// file's owner or group named as such).
Step rewrite(const CleanContext& context, Guarded<Shared>* shared, ArchiveWork* w);

// Removes the held file, a named file that is no archive, only while its
// name still holds the file examined. Done, or stopped unfinished.
Step remove_single(const HeldFile& held);
