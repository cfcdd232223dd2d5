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

namespace {

// A file in memory, read in pieces of at most chunk bytes.
struct MemoryFile {
  std::string bytes;
  int open_result = kFileOpened;
  // With 1000, a 300-byte file arrives in one read, while a 6000-byte file takes six reads and a
  // seventh that gives 0.
  size_t chunk = 1000;
  size_t at = 0;
  int opens = 0;
};

int open_memory(void* context) {
  MemoryFile* file = static_cast<MemoryFile*>(context);
  // Counted before the result is known, so a refused or replaced open still shows up as 1 in the
  // expected opens.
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
    // sets is value-initialised, so slots after these five stay null, and that is where
    // keyword_count stops.
    for (int k = 0; k < 5; ++k) sets[0].keywords[k] = kWords[k];
    build_keyword_index(sets, 1, &keywords);
    // Static because names keeps the pointer after SetUp returns.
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
    // The database points into records, so this comes after the filling and sorting; changing the
    // vector later would need another call of record.
    database = {static_cast<int16_t>(records.size()), records.data(), {}};
    // decide_file asks these sizes first: a large file whose size is missing here is not even
    // opened.
    index_sizes(database, &sizes);
  }
  Match decide(const char* name, MemoryFile* file, int* status) {
    // The 8192 bytes exceed kKeywordLimit, so a small file never fills the buffer and its first
    // read stays in place for the keyword search.
    const Detectors detectors = {&database, &sizes, &names, &keywords, buffer, sizeof buffer,
                                 fingerprint, sizeof fingerprint};
    const FileReader reader = {file, open_memory, read_memory, close_memory};
    // A writable copy, since decide_file normalises a short file's name in place.
    char text[64];
    std::snprintf(text, sizeof text, "%s", name);
    Match match{-1, -1};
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
  // Same size as ad, so ad is fingerprinted too and reaches the keyword search only because its
  // CRC differs.
  const std::string known = padded("a known ad", 300);
  const std::string large = padded("a known large ad", 6000);
  // One byte longer than large, so no record has this size and the expected number of opens is 0.
  const std::string large_words = padded("free call node baud modem", 6001);
  record({known, large});
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    int open_result;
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
    // After a failed open the match is not compared: the header promises it only with status 0.
    if (c.status == 0) {
      EXPECT_EQ(match.kind, c.kind) << c.what;
      EXPECT_EQ(match.keyword_set, c.set) << c.what;
    }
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

}  // namespace
