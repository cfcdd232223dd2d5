// The detectors of a native run loaded from the configuration: the ads
// database with its size index, the name list and the keyword index; and
// the per-thread view that decide_file reads through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/detect.h"
#include "native/cli.h"
#include "native/settings.h"

// Bytes of the buffer that larger files are read through for a fingerprint.
inline constexpr int kFingerprintBufferBytes = 65536;

struct LoadedDetectors {
  AdDatabase database;
  std::vector<AdRecord> records;  // what database points at
  SizeIndex sizes;
  NameList names;
  KeywordIndex keywords;          // copied for each thread: its search keeps state
};

// Loads ADS_DB (required), NAME_LIST and the KEYWORDS sets of the settings:
// the files only when they are regular ones, never waiting to open them,
// and the database no further than its last possible record; the keyword
// sets matched without regard to a-z case when ignore_case (--ignore-case).
// kExitClean, or kExitUsage after a message naming the key, the path and
// the reason.
NativeExit load_detectors(const Settings& settings, LoadedDetectors* loaded, bool ignore_case = false);

// True for the sizes --likely scores a file or member of that no detector
// matched: those the fingerprint and keyword detectors examine (20 to 65535
// bytes).
bool likely_scored_size(uint64_t size);

// The likely-ad score of a file or member whose first bytes (at most
// kLikelyWindow of them) are data, when it scores as a likely ad; else 0.
int likely_ad(const unsigned char* data, size_t size);

// The buffers and the keyword index that one thread's decisions use.
struct DetectorScratch {
  KeywordIndex keywords;
  std::vector<unsigned char> buffer;
  std::vector<unsigned char> fingerprint_buffer;
};

// The Detectors view over loaded for one thread, its scratch filled from
// loaded first. scratch must outlive the view and stay where it is.
Detectors detectors_view(const LoadedDetectors& loaded, DetectorScratch* scratch);

// The view for a run with one thread only: the keyword index is moved out of
// loaded into scratch rather than copied (loaded->keywords is empty after),
// and the files of 5121 bytes on are fingerprinted through the disk buffer,
// which holds nothing of theirs to keep, so no 64 KB buffer is taken.
Detectors detectors_sole_view(LoadedDetectors* loaded, DetectorScratch* scratch);
