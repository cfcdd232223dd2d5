/*
 * Loads the ads database, the optional name list and the keyword index that the settings name, and
 * hands them out as Detectors views. Loading stops at the first failure, with the reason on stderr
 * and kExitUsage. A view only points into the loaded set and a scratch, so both must outlive it
 * and stay unchanged in size. One loaded set can serve several shared views, each with its own
 * scratch, but a sole view takes the keyword index away.
 */
#include "native/detectors.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "core/database.h"
#include "core/likely.h"
#include "native/cli.h"
#include "native/master.h"
#include "native/names_load.h"
#include "native/output.h"
#include "native/own_files.h"

namespace {

// The largest database that holds anything: the header and as many records
// as its signed 16-bit count can tell. Bytes past them are never read.
constexpr size_t kLargestDatabaseBytes = kHeaderBytes + static_cast<size_t>(kMaxRecords) * kRecordBytes;

NativeExit fail_setup(const Settings& s, const char* key, const std::string& path, const std::string& why) {
  std::fprintf(stderr, "purgex: %s: %s '%s': %s\n", s.file.c_str(), key, human_path(path).c_str(), why.c_str());
  return kExitUsage;
}

// Every failure returns before loaded is touched.
NativeExit load_database(const Settings& s, LoadedDetectors* loaded) {
  if (s.ads_db.empty()) return fail_setup(s, "ADS_DB", "", "not set");
  std::string bytes;
  const OwnRead read = read_own_file(s.ads_db, kLargestDatabaseBytes, PastLimit::kUnread, &bytes);
  if (read.status != OwnStatus::kRead)
    return fail_setup(s, "ADS_DB", s.ads_db, own_read_failure(read));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < static_cast<size_t>(kHeaderBytes) || !is_database_magic(data))
    return fail_setup(s, "ADS_DB", s.ads_db, read_failure(DatabaseRead{DatabaseStatus::kNotDatabase, 0}));
  // The count is signed, so 8000 hex and above come out negative and must be refused before the
  // cast to size_t. A count of 3 in a 14-byte file gives min(3, (14 - 6) / 6), one record.
  const int count = header_count(data);
  if (count < 0) return fail_setup(s, "ADS_DB", s.ads_db, "record count beyond 32767");
  // A file shorter than its count: only the records it holds take part.
  loaded->records.resize(std::min(static_cast<size_t>(count), (bytes.size() - kHeaderBytes) / kRecordBytes));
  for (size_t i = 0; i < loaded->records.size(); ++i)
    loaded->records[i] = decode_record(data + kHeaderBytes + i * kRecordBytes);
  // The database points into records, which must not be resized from here on.
  loaded->database = AdDatabase{static_cast<int16_t>(loaded->records.size()), loaded->records.data(), {}};
  index_database(&loaded->database);
  index_sizes(loaded->database, &loaded->sizes);
  return kExitClean;
}

}  // namespace

NativeExit load_detectors(const Settings& s, LoadedDetectors* loaded, bool ignore_case) {
  const NativeExit code = load_database(s, loaded);
  if (code != kExitClean) return code;
  // Clears names from an earlier load, since NAME_LIST may be unset.
  loaded->names = NameList{};
  if (!s.name_list.empty()) {
    const OwnRead read = load_name_list_file(s.name_list, &loaded->names);
    if (read.status != OwnStatus::kRead) return fail_setup(s, "NAME_LIST", s.name_list, own_read_failure(read));
  }
  if (ignore_case) build_folded_keyword_index(s.config.keyword_sets, s.config.keyword_set_count, &loaded->keywords);
  else build_keyword_index(s.config.keyword_sets, s.config.keyword_set_count, &loaded->keywords);
  return kExitClean;
}

bool likely_scored_size(uint64_t size) { return size >= kFingerprintMinSize && size <= kExaminedLimit; }

int likely_ad(const unsigned char* data, size_t size) {
  const LikelyScore s = likely_ad_score(data, size);
  // A score that falls short of likely is reported as 0.
  return s.likely ? s.score : 0;
}

Detectors detectors_view(const LoadedDetectors& loaded, DetectorScratch* scratch) {
  // A copy, so loaded stays whole for further views.
  scratch->keywords = loaded.keywords;
  scratch->buffer.resize(kDiskBufferSize);
  scratch->fingerprint_buffer.resize(kFingerprintBufferBytes);
  return Detectors{&loaded.database, &loaded.sizes, &loaded.names, &scratch->keywords,
                   scratch->buffer.data(), kDiskBufferSize, scratch->fingerprint_buffer.data(),
                   kFingerprintBufferBytes};
}

Detectors detectors_sole_view(LoadedDetectors* loaded, DetectorScratch* scratch) {
  scratch->keywords = std::move(loaded->keywords);
  scratch->buffer.resize(kDiskBufferSize);
  scratch->fingerprint_buffer.clear();
  // Both uses share one buffer, so filling it for one overwrites what the other left.
  return Detectors{&loaded->database, &loaded->sizes, &loaded->names, &scratch->keywords,
                   scratch->buffer.data(), kDiskBufferSize, scratch->buffer.data(), kDiskBufferSize};
}
