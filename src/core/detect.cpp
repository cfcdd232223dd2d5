#include "core/detect.h"

#include <cstring>
#include <string>

#include "core/crc32.h"
#include "core/exit_codes.h"
#include "core/text.h"

namespace {

// What the one read pass over a file of 20 to 5120 bytes gives both the
// database detector and the keyword-set detector.
struct SmallFileRead {
  OpenResult opened;
  uint32_t crc;       // 0 when not opened or a read failed
  int keyword_bytes;  // the count of the first read (0 after its failure)
  int keyword_set;    // the keyword search's answer once taken (0 when no set applies), else -1
};

Match match_of(MatchKind kind, int keyword_set = 0) { return Match{kind, keyword_set}; }

SizeBand size_band(uint64_t size) {
  if (size <= kNameOnlyLimit) return kNameBand;
  if (size <= kKeywordLimit) return kSmallBand;
  return size <= kExaminedLimit ? kLargeBand : kTooLargeBand;
}

// The keyword detector over content of a file named name (upper-cased): a
// program's bytes all, any other file's text up to its first zero byte.
int keyword_set_in(KeywordIndex* keywords, const unsigned char* data, int size, const char* name) {
  return keyword_sets_match(keywords, data, size, is_program_name(name));
}

int search_keywords(const Detectors& d, const char* name, const SmallFileRead& read) {
  return keyword_set_in(d.keywords, d.buffer, read.keyword_bytes, name);
}

bool in_database(const Detectors& d, uint32_t crc, uint32_t size) {
  return database_has(*d.database, crc, static_cast<uint16_t>(size));
}

// Reads what follows the first read to the end of the file into the buffer's
// free tail, so that the first read's bytes stay for the keyword search. Only
// a file that has grown past the buffer since it was listed fills the tail:
// its keywords are searched then, before the buffer is reused. False when a
// read fails.
bool finish_crc(const Detectors& d, const char* name, const FileReader& reader, uint32_t* reg,
                SmallFileRead* read) {
  int used = read->keyword_bytes;
  for (;;) {
    if (used == d.buffer_size) {
      if (read->keyword_set < 0) read->keyword_set = search_keywords(d, name, *read);
      used = 0;
    }
    const int got = reader.read(reader.context, d.buffer + used, d.buffer_size - used);
    if (got <= 0) return got == 0;
    *reg = crc32_update(*reg, d.buffer + used, static_cast<size_t>(got));
    used += got;
  }
}

// One open and one pass for both detectors: the CRC-32 over the whole file,
// while the buffer keeps the first read's bytes for the keyword search.
// Without a fingerprint candidate (no record has the file's size) only the
// first read is made; without keyword sets it is not searched.
SmallFileRead read_small_file(const Detectors& d, const char* name, const FileReader& reader, const Need& need) {
  SmallFileRead read = {reader.open(reader.context), 0, 0, need.keywords ? -1 : 0};
  if (read.opened != kFileOpened) return read;
  const int first = reader.read(reader.context, d.buffer, d.buffer_size);
  read.keyword_bytes = first < 0 ? 0 : first;
  bool whole = first >= 0;
  uint32_t reg = kCrcStart;
  if (need.fingerprint && first > 0) {
    reg = crc32_update(reg, d.buffer, static_cast<size_t>(first));
    whole = finish_crc(d, name, reader, &reg, &read);
  }
  reader.close(reader.context);
  // A failed read leaves no fingerprint: CRC 0.
  if (need.fingerprint) read.crc = whole ? reg ^ 0xFFFFFFFFu : 0;
  return read;
}

// A file of the small band: the database, then the keyword sets. A file
// that cannot be opened is looked up with CRC 0 before it gives 200.
int decide_small_file(const Detectors& d, const Need& need, const char* name, uint32_t size,
                      const FileReader& reader, Match* match) {
  const SmallFileRead read = read_small_file(d, name, reader, need);
  *match = match_of(kNoMatch);
  if (read.opened == kFileReplaced) return 0;
  // Without a record of the file's size there is nothing to look up.
  if (need.fingerprint && in_database(d, read.crc, size)) {
    *match = match_of(kDatabaseMatch);
    return 0;
  }
  if (read.opened != kFileOpened) return kCheckFileOpenFailed;
  const int set = read.keyword_set >= 0 ? read.keyword_set : search_keywords(d, name, read);
  if (set != 0) *match = match_of(kKeywordMatch, set);
  return 0;
}

// A file of the large band: the database alone, with CRC 0 when it cannot
// be opened or read. When no record has its size the answer is no match
// whatever the file holds, and a failed open gives no error here, so the
// file is not opened at all.
Match decide_large_file(const Detectors& d, const Need& need, uint32_t size, const FileReader& reader) {
  if (!need.fingerprint) return match_of(kNoMatch);
  uint32_t crc = 0;
  const OpenResult opened = reader.open(reader.context);
  if (opened == kFileReplaced) return match_of(kNoMatch);
  if (opened == kFileOpened) {
    if (!read_crc32(reader, d.fingerprint_buffer, d.fingerprint_buffer_size, &crc)) crc = 0;
    reader.close(reader.context);
  }
  return match_of(in_database(d, crc, size) ? kDatabaseMatch : kNoMatch);
}

}  // namespace

Need file_needs(const Detectors& detectors, uint64_t size, const uint32_t* stored_crc) {
  Need need = {size_band(size), false, false, 0};
  if (need.band != kSmallBand && need.band != kLargeBand) return need;
  const auto size16 = static_cast<uint16_t>(size);
  need.fingerprint = size_indexed(*detectors.database_sizes, size16) &&
                     (stored_crc == nullptr || database_has(*detectors.database, *stored_crc, size16));
  need.keywords = need.band == kSmallBand && !detectors.keywords->set_keywords.empty();
  if (need.fingerprint || need.keywords) need.read_bytes = static_cast<uint32_t>(size);
  return need;
}

int content_keyword_set(KeywordIndex* keywords, const unsigned char* data, size_t size, std::string_view name) {
  if (size_band(size) != kSmallBand) return 0;
  std::string folded(name);
  upper_case(folded.data());
  return keyword_set_in(keywords, data, static_cast<int>(size), folded.c_str());
}

bool is_program_name(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return false;
  return std::strcmp(dot + 1, "EXE") == 0 || std::strcmp(dot + 1, "COM") == 0;
}

bool read_crc32(const FileReader& reader, unsigned char* buffer, int size, uint32_t* crc) {
  uint32_t reg = kCrcStart;
  int got;
  while ((got = reader.read(reader.context, buffer, size)) > 0) reg = crc32_update(reg, buffer, static_cast<size_t>(got));
  // A failed read ends the reading; the part read is no fingerprint.
  if (got < 0) return false;
  *crc = reg ^ 0xFFFFFFFFu;
  return true;
}

int decide_file(const Detectors& detectors, char* name, uint32_t size, const FileReader& reader,
                Match* match) {
  const Need need = file_needs(detectors, size, nullptr);
  switch (need.band) {
    case kNameBand:
      normalise_name(name);
      *match = match_of(name_list_has(*detectors.names, name) ? kFilenameMatch : kNoMatch);
      return 0;
    case kSmallBand: return decide_small_file(detectors, need, name, size, reader, match);
    case kLargeBand: *match = decide_large_file(detectors, need, size, reader); return 0;
    default: *match = match_of(kNoMatch); return 0;
  }
}
