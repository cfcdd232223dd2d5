#include "target/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bytes.h"
#include "core/exit_codes.h"
#include "target/scan_test_util.h"

namespace {

// The kind detect_ad found, or its error status.
int detected(ScanState* state, FileEntry* entry, const char* path) {
  Match match{};
  const int status = detect_ad(state, entry, path, &match);
  return status != 0 ? status : match.kind;
}

uint32_t crc_of(const std::string& bytes) { return crc32_of(bytes); }

// Five keywords; with a sixth one, "late", the second set.
const char* const kWords[] = {"free", "call", "node", "baud", "modem", "late"};
const std::string kAdText = "free call node baud modem ";

// content with filler, so that it has exactly size bytes.
std::string padded(const std::string& content, size_t size) {
  std::string bytes = content;
  bytes.resize(size, '.');
  return bytes;
}

struct Case {
  const char* what;
  std::string content;     // written to the file; empty with exists false: no file
  bool exists;
  uint32_t entry_size;     // the size the enumeration gave
  bool record_for_content;  // the database holds {CRC of content, entry_size}
  bool record_for_zero;     // the database holds {0, entry_size}
  int expected;
  const char* label;
};

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_scan_config();
    for (int k = 0; k < 5; ++k) sets[0].keywords[k] = kWords[k];
    for (int k = 0; k < 6; ++k) sets[1].keywords[k] = kWords[k];
    build_keyword_index(sets, 2, &state.keywords);
    state.database = &database;
  }
  // Detects the file of c with its database; empties the label first.
  int run(const Case& c) {
    const std::string path = dir / "AD.TXT";
    std::remove(path.c_str());
    if (c.exists) put_file(path, c.content);
    records.clear();
    if (c.record_for_content) records.push_back({crc_of(c.content), static_cast<uint16_t>(c.entry_size)});
    if (c.record_for_zero) records.push_back({0, static_cast<uint16_t>(c.entry_size)});
    std::sort(records.begin(), records.end(), record_less);
    use(records.data(), static_cast<int>(records.size()));
    FileEntry entry = listed(path);
    entry.size = c.entry_size;
    state.line[0] = '\0';
    return detected(&state, &entry, path.c_str());
  }
  // The scan's database: these records, their sizes indexed.
  void use(AdRecord* first, int count) {
    database.count = static_cast<int16_t>(count);
    database.records = first;
    index_sizes(database, &state.database_sizes);
  }
  // The entry the enumeration gives for path (just a name when it is missing).
  static FileEntry listed(const std::string& path) {
    FileEntry entry{};
    FindState* find = nullptr;
    if (find_first(path.c_str(), &entry, &find) == 0) find_close(find);
    std::snprintf(entry.name, sizeof entry.name, "AD.TXT");
    return entry;
  }
  KeywordSet sets[2]{};
  ScanState state{};
  AdDatabase database{};
  std::vector<AdRecord> records;
  ScratchDir dir;
};

// One open gives both the fingerprint and the keyword search; the results
// are those of a CRC pass over the whole file followed by one keyword read.
TEST_F(DetectTest, OneReadGivesTheFingerprintAndTheKeywordSearch) {
  const std::string ad = padded(kAdText, 300);
  // Grown since the enumeration: the CRC covers all of it, the keyword search
  // the first buffer's worth; "late" lies beyond it.
  const std::string grown = padded(kAdText, 9000) + "late" + std::string(20000, '.');
  const std::string grown_late = padded(kAdText + "late", 20000);
  const std::string exact_buffer = padded(kAdText + "late", 8192);
  const Case cases[] = {
      {"keywords, not in the database", ad, true, 300, false, false, kKeywordMatch, "      Keyword set #1 match:"},
      {"in the database", ad, true, 300, true, false, kDatabaseMatch, "      Database match:"},
      {"same CRC, other size", ad, true, 300, false, false, kKeywordMatch, "      Keyword set #1 match:"},
      {"no keywords", padded("", 300), true, 300, false, false, kNoMatch, ""},
      {"missing: CRC 0 matches a record", "", false, 300, false, true, kDatabaseMatch, "      Database match:"},
      {"missing, no record", "", false, 300, false, false, kCheckFileOpenFailed, ""},
      {"emptied since: CRC 0", "", true, 300, false, true, kDatabaseMatch, "      Database match:"},
      {"emptied since, no record", "", true, 300, false, false, kNoMatch, ""},
      {"grown: whole-file CRC", grown, true, 300, true, false, kDatabaseMatch, "      Database match:"},
      {"grown: keywords of the first read only", grown, true, 300, false, false, kKeywordMatch,
       "      Keyword set #1 match:"},
      {"grown: second set in the first read", grown_late, true, 300, false, false, kKeywordMatch,
       "      Keyword set #1 match:"},
      {"exactly one buffer", exact_buffer, true, 300, true, false, kDatabaseMatch, "      Database match:"},
      {"exactly one buffer, keywords", exact_buffer, true, 300, false, false, kKeywordMatch,
       "      Keyword set #1 match:"},
      {"5120 bytes: keywords searched", padded(kAdText, 5120), true, 5120, false, false, kKeywordMatch,
       "      Keyword set #1 match:"},
      {"5121 bytes: no keyword search", padded(kAdText, 5121), true, 5121, false, false, kNoMatch, ""},
      {"5121 bytes in the database", padded(kAdText, 5121), true, 5121, true, false, kDatabaseMatch,
       "      Database match:"},
      {"5121 bytes missing: CRC 0, no 200", "", false, 5121, false, false, kNoMatch, ""},
      {"5121 bytes missing: CRC 0 matches a record", "", false, 5121, false, true, kDatabaseMatch,
       "      Database match:"},
      {"65535 bytes in the database", padded(kAdText, 65535), true, 65535, true, false, kDatabaseMatch,
       "      Database match:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c), c.expected) << c.what;
    EXPECT_STREQ(state.line, c.label) << c.what;
  }
}

TEST_F(DetectTest, TheSecondSetMatchesOnlyWhenItsLastKeywordIsInTheFirstRead) {
  sets[0].keywords[0] = "absent";
  build_keyword_index(sets, 2, &state.keywords);
  const std::string in_first = padded(kAdText + "late", 20000);
  const std::string beyond = padded(kAdText, 9000) + "late" + std::string(100, '.');
  EXPECT_EQ(run({"late in the first read", in_first, true, 300, false, false, 0, ""}), kKeywordMatch);
  EXPECT_STREQ(state.line, "      Keyword set #2 match:");
  EXPECT_EQ(run({"late beyond the first read", beyond, true, 300, false, false, 0, ""}), kNoMatch);
}

TEST_F(DetectTest, AFileHeldOpenWithoutSharingGives200UnlessCrcZeroMatches) {
  const std::string path = dir / "AD.TXT";
  const std::string ad = padded(kAdText, 300);
  put_file(path, ad);
  const int holder = open_handle(path.c_str(), kReadOnly, kDenyReadWrite);
  ASSERT_GE(holder, 0);
  FileEntry entry = listed(path);
  use(nullptr, 0);
  EXPECT_EQ(detected(&state, &entry, path.c_str()), kCheckFileOpenFailed);
  AdRecord zero = {0, 300};
  use(&zero, 1);
  EXPECT_EQ(detected(&state, &entry, path.c_str()), kDatabaseMatch);
  close_handle(holder);
}

// A file put in the listed one's place (a link to something outside, say)
// is not read: no match, whatever its content, in both size bands.
TEST_F(DetectTest, AFileReplacedSinceTheListingIsNotRead) {
  const std::string path = dir / "AD.TXT";
  for (size_t size : {300u, 6000u}) {
    const std::string ad = padded(kAdText, size);
    put_file(path, ad);
    FileEntry entry = listed(path);
    put_file(dir / "OTHER", ad);
    ASSERT_EQ(std::rename((dir / "OTHER").c_str(), path.c_str()), 0);
    records = {{crc_of(ad), static_cast<uint16_t>(size)}};
    use(records.data(), 1);
    EXPECT_EQ(detected(&state, &entry, path.c_str()), kNoMatch) << size;
    // The listed file itself, rewritten in place, is read as it is now.
    entry = listed(path);
    put_file(path, ad);
    EXPECT_EQ(detected(&state, &entry, path.c_str()), kDatabaseMatch) << size;
  }
}

}  // namespace
