// The state of one scan, shared by the scan loop, the detectors' caller and
// disposal.
#pragma once

#include "core/build_profile.h"
#include "core/database.h"
#include "core/keywords.h"
#include "core/names.h"
#include "platform/platform.h"

// Room for a full path: a directory prefix of a full path's length and a
// file name of the longest length the file system gives.
inline constexpr int kFullPathChars = kPathChars + kFileNameChars;

// Room for a detection line: the longest label (29 characters), the name
// and the longest result wording around it, with room to spare.
inline constexpr int kDetectionLineChars = 128 + kFileNameChars;

// What one scan holds from its start to its end: the loaded detectors, the
// list file, the counters and the line being reported. scan_files owns it;
// detect_ad and dispose_ad are given it for the file at hand.
struct ScanState {
  const char* scan_dir;          // prefix of the scanned files; null: current directory
  const char* list_file;         // -L file; null: detected ads are deleted
  Stream* list_stream;           // the list file while the scan runs
  FindState* find;               // the listing being scanned; null: files are opened by path
  AdDatabase* database;          // the loaded ads database
  SizeIndex database_sizes;      // the sizes its records have
  NameList names;                // the normalised name list
  KeywordIndex keywords;         // the configured keyword sets, indexed once
  Int files_checked;             // entries enumerated, skipped ones included
  Int ads_found;                 // files detected as ads (wraps in the build's width)
  bool any_ad_found;             // whether any file was detected, whatever the count
  StorageNumber storage_number;  // last number used in the storage directory
  char line[kDetectionLineChars + 1];  // detection line: label, then result
};
