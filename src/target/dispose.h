// What becomes of a detected ad: stored, then deleted or listed, and reported.
#pragma once

#include "platform/platform.h"
#include "target/scan_state.h"

// Room for a stored copy's path: the storage prefix, "BBS_AD." and the
// digits of the largest storage number.
inline constexpr int kStoragePathChars = kPathChars + 20;

// Stores a copy of the ad at path when storing is configured for kind
// (1 to 3), then deletes it or appends its name to the list file, and
// reports the detection line (state->line holds its label). A copy takes the
// number after state->storage_number, or the next free one when another run
// has taken that meanwhile, and state->storage_number becomes the number
// used. An ad whose copy
// was due but could not be made, or for which no storage number is left,
// stays in place unlisted and its line says so; so does one that path no
// longer names as the file entry.id describes (changed or replaced after
// it was examined), which is neither copied nor deleted. An ad that could not
// be deleted stays, and its line says "kept, delete failed" (after the stored
// copy's name when one was made).
void dispose_ad(ScanState* state, const FileEntry& entry, const char* path, int kind);

// The highest number after the first dot among the files matching pattern,
// read as atoi does; 0 when there is none above 0.
StorageNumber next_storage_number(const char* pattern);

// Copies source to a newly created destination (never over an existing
// file) through the disk buffer, giving it the source's last-write time.
// The copy is written under a hidden temporary name and takes the
// destination's name only once it is complete and closed. With expected,
// only that file is copied: a source that is another file by now counts as
// one that cannot be opened. Returns 0; -1 when either file cannot be
// opened or the destination exists; -2 when the copy fails part-way, the
// partial copy then deleted.
int store_ad_copy(const char* source, const char* destination, const FileId* expected = nullptr);
