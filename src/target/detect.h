// The detectors as the scan calls them: on the listed file, through the
// platform, with the detection line's label.
#pragma once

#include "core/detect.h"
#include "platform/platform.h"
#include "target/scan_state.h"

// Decides whether the file at path (entry's name upper-cased, size at most
// kExaminedLimit) is an ad, reading it through the listing's directory (by
// path when state->find is null) and never when another file stands there
// now. Returns 0 with *match set, its label written at the start of
// state->line when it is an ad; or 200 when the file cannot be opened for
// the keyword search. Files under 20 bytes get their entry name normalised
// in place.
int detect_ad(ScanState* state, FileEntry* entry, const char* path, Match* match);
