// decide_file on files held in memory: the choice of detector by size and
// the reader's answers, without any file system.
#include "core/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "core/exit_codes.h"
#include "core/text.h"

namespace {

// A file in memory, read in pieces of at most chunk bytes.
struct MemoryFile {
  std::string bytes;
  OpenResult open_result = kFileOpened;
  // With 1000, a 300-byte file arrives in one read, while a 6000-byte file takes six reads and a
  // seventh that gives 0.
  size_t chunk = 1000;
  size_t at = 0;
  int opens = 0;
};

OpenResult open_memory(void* context) {
  MemoryFile* file = static_cast<MemoryFile*>(context);
  ++file->opens;
  file->at = 0;
  return file->open_result;
}

int read_memory(void* context, unsigned char* buffer, int size) {
  MemoryFile* file = static_cast<MemoryFile*>(context);
  // At the end of the bytes this gives 0, which the reader's contract takes as the end. The
  // subtraction cannot wrap, because at grows only by n and so stays within the size.
  const size_t n = std::min({file->chunk, static_cast<size_t>(size), file->bytes.size() - file->at});
  std::memcpy(buffer, file->bytes.data() + file->at, n);
  file->at += n;
  return static_cast<int>(n);
}

void close_memory(void*) {}

// The filler is not zero, so a text search does not stop in it, and no keyword of kWords contains
// a dot.
std::string padded(const std::string& text, size_t size) {
  std::string bytes = text;
  bytes.resize(size, '.');
  return bytes;
}

class DecideFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 5; ++k) sets[0].keywords[k] = kWords[k];
    build_keyword_index(sets, 1, &keywords);
    static char slots[64] = {};
    names.slots = slots;
    char line[] = "callus.ad\n";
    store_name(&names, line);
    index_names(&names);
  }
  // The database holds exactly the fingerprint of these contents.
  void record(const std::vector<std::string>& contents) {
    records.clear();
    for (const std::string& c : contents) records.push_back({crc32_of(c), static_cast<uint16_t>(c.size())});
    std::sort(records.begin(), records.end(), record_less);
    database = {static_cast<int16_t>(records.size()), records.data(), {}};
    index_sizes(database, &sizes);
  }
  Detectors view(KeywordIndex* index) {
    return Detectors{&database, &sizes, &names, index, buffer, sizeof buffer, fingerprint, sizeof fingerprint};
  }
  Match decide(const char* name, MemoryFile* file, int* status, KeywordIndex* index = nullptr) {
    const Detectors detectors = view(index != nullptr ? index : &keywords);
    const FileReader reader = {file, open_memory, read_memory, close_memory};
    char text[64];
    std::snprintf(text, sizeof text, "%s", name);
    Match match{static_cast<MatchKind>(-1), -1};
    *status = decide_file(detectors, text, static_cast<uint32_t>(file->bytes.size()), reader, &match);
    return match;
  }
  static constexpr const char* kWords[5] = {"free", "call", "node", "baud", "modem"};
  KeywordSet sets[1]{};
  KeywordIndex keywords{};
  NameList names{};
  std::vector<AdRecord> records;
  AdDatabase database{0, nullptr, {}};
  SizeIndex sizes;
  unsigned char buffer[8192];
  unsigned char fingerprint[65536];
};

TEST_F(DecideFileTest, EachSizeBandTakesItsDetectors) {
  const std::string ad = padded("free call node baud modem", 300);
  const std::string known = padded("a known ad", 300);
  const std::string large = padded("a known large ad", 6000);
  const std::string large_words = padded("free call node baud modem", 6001);
  record({known, large});
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    OpenResult open_result;
    int status;
    int kind;
    int set;
    int opens;  // how often the file was opened
  } cases[] = {
      {"short file on the name list, any case", "Callus.AD ", "tiny", kFileOpened, 0, kFilenameMatch, 0, 0},
      {"short file not on the list", "other.ad", "tiny", kFileOpened, 0, kNoMatch, 0, 0},
      {"fingerprint in the database", "known.txt", known, kFileOpened, 0, kDatabaseMatch, 0, 1},
      {"every keyword of the set", "ad.txt", ad, kFileOpened, 0, kKeywordMatch, 1, 1},
      {"no keyword, no record", "note.txt", padded("", 300), kFileOpened, 0, kNoMatch, 0, 1},
      {"cannot be opened for the keyword search", "ad.txt", ad, kFileOpenFailed, kCheckFileOpenFailed, -1, -1, 1},
      {"another file stands there now", "known.txt", known, kFileReplaced, 0, kNoMatch, 0, 1},
      {"large file in the database", "big.zip", large, kFileOpened, 0, kDatabaseMatch, 0, 1},
      {"large file: keywords are not searched", "big.txt", large_words, kFileOpened, 0, kNoMatch, 0, 0},
      {"large file that cannot be opened: no error", "big.zip", large, kFileOpenFailed, 0, kNoMatch, 0, 1},
  };
  for (const Case& c : cases) {
    MemoryFile file;
    file.bytes = c.bytes;
    file.open_result = c.open_result;
    int status = -1;
    const Match match = decide(c.name, &file, &status);
    EXPECT_EQ(status, c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(match.kind, c.kind) << c.what;
      EXPECT_EQ(match.keyword_set, c.set) << c.what;
    }
    EXPECT_EQ(file.opens, c.opens) << c.what;
  }
}

// Without keyword sets a file of the small band is still opened, and one
// that cannot be opened is still an error; a larger one that no record's
// size fits is not opened.
TEST_F(DecideFileTest, WithoutKeywordSetsTheSmallBandIsStillOpened) {
  const std::string known = padded("a known ad", 300);
  record({known});
  KeywordIndex no_sets{};
  build_keyword_index(sets, 0, &no_sets);
  struct Case {
    const char* what;
    std::string bytes;
    OpenResult open_result;
    int status;
    int kind;
    int opens;
  } cases[] = {
      {"the keywords of a set, no record", padded("free call node baud modem", 300), kFileOpened, 0, kNoMatch, 1},
      {"cannot be opened", padded("", 301), kFileOpenFailed, kCheckFileOpenFailed, kNoMatch, 1},
      {"fingerprint in the database", known, kFileOpened, 0, kDatabaseMatch, 1},
      {"large, no record", padded("", 6000), kFileOpenFailed, 0, kNoMatch, 0},
  };
  for (const Case& c : cases) {
    MemoryFile file;
    file.bytes = c.bytes;
    file.open_result = c.open_result;
    int status = -1;
    const Match match = decide("ad.txt", &file, &status, &no_sets);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(match.kind, c.kind) << c.what;
    EXPECT_EQ(file.opens, c.opens) << c.what;
  }
}

// The fingerprint covers the whole file however the reader splits it, and
// the keywords are searched in the first read only.
TEST_F(DecideFileTest, TheReadersPiecesDoNotChangeTheAnswer) {
  const std::string known = padded("a known ad", 5000);
  record({known});
  // For 5000 bytes, chunk 7 makes 714 full reads and one of 2 bytes, 4096 splits them into 4096
  // and 904, and 8192 takes them at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{8192}}) {
    MemoryFile file;
    file.bytes = known;
    file.chunk = chunk;
    int status = -1;
    EXPECT_EQ(decide("known.txt", &file, &status).kind, kDatabaseMatch) << chunk;
  }
  const std::string late_words = std::string(1000, '.') + "free call node baud modem";
  MemoryFile first_read_only;
  // No record has size 3000, so only the first read is made; it covers bytes 0 to 999, and the
  // words begin at byte 1000.
  first_read_only.bytes = padded(late_words, 3000);
  first_read_only.chunk = 1000;  // the keywords come after the first read
  int status = -1;
  EXPECT_EQ(decide("late.txt", &first_read_only, &status).kind, kNoMatch);
}

// The bands at each of their edges, and what each asks of a file: a
// fingerprint only where a record has the size (and the stored CRC-32,
// where an archive gives one), keywords only in the small band with sets
// configured, nothing at all outside the examined sizes.
TEST_F(DecideFileTest, FileNeedsDrawsTheBandsAtTheirEdges) {
  const std::string at20 = padded("a record", 20), at5120 = padded("a record", 5120);
  const std::string at5121 = padded("a record", 5121), at65535 = padded("a record", 65535);
  record({"", padded("a record", 19), at20, at5120, at5121, at65535});
  const uint32_t crc20 = crc32_of(at20), crc65535 = crc32_of(at65535);
  const uint32_t other20 = crc20 ^ 1u, other65535 = crc65535 ^ 1u;
  KeywordIndex no_sets{};
  build_keyword_index(sets, 0, &no_sets);
  struct Case {
    const char* what;
    uint64_t size;
    const uint32_t* stored_crc;
    bool with_sets;
    int band;
    bool fingerprint;
    bool keywords;
    uint32_t read_bytes;
  } cases[] = {
      {"empty, though a record has size 0", 0, nullptr, true, kNameBand, false, false, 0},
      {"19 bytes: the name alone, though a record has the size", 19, nullptr, true, kNameBand, false, false, 0},
      {"20 bytes of a record's size", 20, nullptr, true, kSmallBand, true, true, 20},
      {"20 bytes, the record's stored CRC-32", 20, &crc20, true, kSmallBand, true, true, 20},
      {"20 bytes, another stored CRC-32: keywords alone", 20, &other20, true, kSmallBand, false, true, 20},
      {"21 bytes, no record and no keyword sets", 21, nullptr, false, kSmallBand, false, false, 0},
      {"5120 bytes of a record's size, no keyword sets", 5120, nullptr, false, kSmallBand, true, false, 5120},
      {"5121 bytes: keywords no more", 5121, nullptr, true, kLargeBand, true, false, 5121},
      {"5122 bytes, no record", 5122, nullptr, true, kLargeBand, false, false, 0},
      {"65535 bytes, the record's stored CRC-32", 65535, &crc65535, true, kLargeBand, true, false, 65535},
      {"65535 bytes, another stored CRC-32", 65535, &other65535, true, kLargeBand, false, false, 0},
      {"65536 bytes, though a record has size 0", 65536, nullptr, true, kTooLargeBand, false, false, 0},
      {"past 32 bits, though a record has the low 16", (uint64_t{1} << 32) + 20, nullptr, true, kTooLargeBand,
       false, false, 0},
  };
  for (const Case& c : cases) {
    const Need need = file_needs(view(c.with_sets ? &keywords : &no_sets), c.size, c.stored_crc);
    EXPECT_EQ(need.band, c.band) << c.what;
    EXPECT_EQ(need.fingerprint, c.fingerprint) << c.what;
    EXPECT_EQ(need.keywords, c.keywords) << c.what;
    EXPECT_EQ(need.read_bytes, c.read_bytes) << c.what;
  }
}

// Content searched whole as a file of its name would be: a program (its
// name in any case) byte by byte, other text up to its first zero byte,
// nothing outside the small band; decide_file finds the same set.
TEST_F(DecideFileTest, ContentIsSearchedAsDecideFileSearchesIt) {
  const std::string words = "free call node baud modem";
  const std::string after_zero = padded(std::string(1, '\0') + words, 300);
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    int set;
  } cases[] = {
      {"text", "ad.txt", padded(words, 300), 1},
      {"text: nothing after its zero byte", "ad.txt", after_zero, 0},
      {"a program named in lower case: every byte", "ad.exe", after_zero, 1},
      {"a program named in upper case", "AD.COM", after_zero, 1},
      {"5120 bytes", "ad.txt", padded(words, 5120), 1},
      {"5121 bytes: past the keyword band", "ad.txt", padded(words, 5121), 0},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(content_keyword_set(&keywords, data, c.bytes.size(), c.name), c.set) << c.what;
    char upper[64];
    std::snprintf(upper, sizeof upper, "%s", c.name);
    upper_case(upper);
    MemoryFile file;
    file.bytes = c.bytes;
    int status = -1;
    EXPECT_EQ(decide(upper, &file, &status).keyword_set, c.set) << c.what;
  }
}

}  // namespace
