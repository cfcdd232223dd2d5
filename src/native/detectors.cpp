#include "native/detectors.h"

#include <cstdio>
#include <string>
#include <utility>

#include "native/cli.h"
#include "native/files.h"
#include "native/master.h"
#include "native/names_load.h"
#include "native/output.h"

namespace {

NativeExit fail_setup(const Settings& s, const char* key, const std::string& path, const std::string& why) {
  std::fprintf(stderr, "purgex: %s: %s '%s': %s\n", s.file.c_str(), key, human_path(path).c_str(), why.c_str());
  return kExitUsage;
}

NativeExit load_database(const Settings& s, LoadedDetectors* loaded) {
  if (s.ads_db.empty()) return fail_setup(s, "ADS_DB", "", "not set");
  DatabaseFile file;
  const DatabaseRead read = read_database(s.ads_db, kShareDenyWrite, &file, nullptr);
  if (read.status != DatabaseStatus::kRead) return fail_setup(s, "ADS_DB", s.ads_db, read_failure(read));
  if (file.count_field < 0) return fail_setup(s, "ADS_DB", s.ads_db, "record count beyond 32767");
  // A file shorter than its count: only the records it holds take part.
  if (file.records.size() > static_cast<size_t>(file.count_field)) file.records.resize(file.count_field);
  loaded->records = std::move(file.records);
  loaded->database = AdDatabase{static_cast<int16_t>(loaded->records.size()), loaded->records.data(), {}};
  index_database(&loaded->database);
  index_sizes(loaded->database, &loaded->sizes);
  return kExitClean;
}

}  // namespace

NativeExit load_detectors(const Settings& s, LoadedDetectors* loaded) {
  const NativeExit code = load_database(s, loaded);
  if (code != kExitClean) return code;
  loaded->names = NameList{};
  if (!s.name_list.empty()) {
    const int error = load_name_list_file(s.name_list, &loaded->names);
    if (error != 0) return fail_setup(s, "NAME_LIST", s.name_list, reason_of(error));
  }
  build_keyword_index(s.config.keyword_sets, s.config.keyword_set_count, &loaded->keywords);
  return kExitClean;
}

Detectors detectors_view(const LoadedDetectors& loaded, DetectorScratch* scratch) {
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
  return Detectors{&loaded->database, &loaded->sizes, &loaded->names, &scratch->keywords,
                   scratch->buffer.data(), kDiskBufferSize, scratch->buffer.data(), kDiskBufferSize};
}
