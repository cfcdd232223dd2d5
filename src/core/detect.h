// The three ad detectors and the choice among them by file size, for one
// file given its name, its size and a way to read it. Both front ends call
// decide_file, each with its own I/O behind the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/database.h"
#include "core/keywords.h"
#include "core/names.h"

// How a file was recognised as an ad.
enum MatchKind : int {
  kNoMatch = 0,
  kDatabaseMatch = 1,
  kFilenameMatch = 2,
  kKeywordMatch = 3,
};

// The bounds of the bands by size (SizeBand), which file_needs draws.
inline constexpr uint32_t kNameOnlyLimit = 19;     // at most: name list only
inline constexpr uint32_t kFingerprintMinSize = kNameOnlyLimit + 1;  // the smallest file a fingerprint is taken of
inline constexpr uint32_t kKeywordLimit = 5120;    // at most: keywords searched
inline constexpr uint32_t kExaminedLimit = 65535;  // at most: examined at all

// True when the name's extension (all the text after its first dot) is
// exactly "EXE" or "COM": such files get the byte search.
bool is_program_name(const char* name);

// What opening the file being decided gave.
enum OpenResult : int {
  kFileOpened = 0,
  kFileOpenFailed = 1,  // it cannot be opened
  kFileReplaced = 2,    // opened, but another file stands there now: not read
};

// The caller's way to read the one file being decided.
struct FileReader {
  void* context;
  OpenResult (*open)(void* context);
  int (*read)(void* context, unsigned char* buffer, int size);  // bytes, 0 at the end, -1 on error
  void (*close)(void* context);                                 // after kFileOpened only
};

// The detectors of one scan and the buffers they read through.
struct Detectors {
  const AdDatabase* database;        // indexed (index_database)
  const SizeIndex* database_sizes;   // the sizes its records have
  const NameList* names;             // normalised and indexed
  KeywordIndex* keywords;            // built once per scan
  unsigned char* buffer;             // a small file's first read, kept for the keyword search
  int buffer_size;
  unsigned char* fingerprint_buffer; // reads of the larger files
  int fingerprint_buffer_size;
};

// What a file was recognised as.
struct Match {
  MatchKind kind;
  int keyword_set;  // 1-based set number of a kKeywordMatch, else 0
};

// The bands by size that choose a file's detectors.
enum SizeBand : int {
  kNameBand = 0,      // under 20 bytes: the name list alone
  kSmallBand = 1,     // 20 to 5120 bytes: the database and the keyword sets, from one read pass
  kLargeBand = 2,     // 5121 to 65535 bytes: the database alone
  kTooLargeBand = 3,  // 65536 bytes on: not examined
};

// What deciding one file or archive member takes, by its size.
struct Need {
  SizeBand band;
  bool fingerprint;     // a record has its size, and its stored CRC-32 too when one is given
  bool keywords;        // the small band with keyword sets configured: its first bytes are searched
  uint32_t read_bytes;  // bytes of it the detectors look at: its size when fingerprint or keywords, else 0
};

// What the detectors need of a file or member of size bytes. stored_crc is
// the CRC-32 its archive records for it, or nullptr when there is none (a
// file on disk, an LHA member): then every size a record has makes it a
// fingerprint candidate. The one place the bands by size are drawn.
Need file_needs(const Detectors& detectors, uint64_t size, const uint32_t* stored_crc);

// The 1-based number of the first keyword set that the keyword detector
// finds in all size bytes of data, the content of a file or member named
// name (a-z in any case); 0 when none does or when size is outside the
// small band. decide_file searches the same way, in its first read.
int content_keyword_set(KeywordIndex* keywords, const unsigned char* data, size_t size, std::string_view name);

// Decides whether the file named name (upper-cased; at most kExaminedLimit
// bytes by the size its listing gave) is an ad, by the detectors file_needs
// gives. A file under 20 bytes is judged by its name alone, which is
// normalised in place first (normalise_name). Every file of the small band
// is opened, whether or not a detector can match it; a larger one only when
// it is a fingerprint candidate. Returns 0 with *match set; or
// kCheckFileOpenFailed when a file of the small band that no record matches
// cannot be opened.
int decide_file(const Detectors& detectors, char* name, uint32_t size, const FileReader& reader,
                Match* match);

// The CRC-32 of what is left to read, through buffer. False when a read
// fails (the part read is no fingerprint).
bool read_crc32(const FileReader& reader, unsigned char* buffer, int size, uint32_t* crc);
