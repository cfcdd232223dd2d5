// Writes the benchmark workloads from a fixed seed, so that every run of the
// benchmarks measures the same bytes.
//
//   make_workload scan <dir> <files> <seed>
//     <dir>/FILES/           the files to scan, with planted ads of each kind
//     <dir>/ADS_<n>.DB       ads databases of 0, 1000 and 32767 records
//     <dir>/ADS_<n>_AD_SIZES.DB  1000 and 32767 records, each of the size of
//                            a planted database ad: the same files are
//                            fingerprinted whatever the count
//     <dir>/NAMES_<n>.LST    name lists of 0, 200 and 2000 names
//     <dir>/SETS.TXT         100 KEYWORDS lines of 10 keywords each
//     <dir>/READ.LST         host paths of the files below 65536 bytes
//     <dir>/EXPECTED.TXT     what was planted
//
//   make_workload maint <dir> <seed>
//     MERGE_MASTER.DB (16384 records) and MERGE_SECOND.DB (16383, one of them
//     also in the master): a merge that sorts 32767 records;
//     MERGE_SECOND_FULL.DB (16384, one shared): a merge of 32768 records;
//     ADD_MASTER.DB (32766 records) and NEWAD.TXT (not in it): an add that
//     sorts 32767 records; FULL_MASTER.DB (32767 records).
//
// Sizes of the scan files: 5% below 20 bytes, 60% of 20..5120, 30% of
// 5121..65535, 5% of 65536..262143. About 2% of the files are ads by name
// (below 20 bytes, name on the list), 2% by fingerprint, 2% by keywords
// (20..5120 bytes, every keyword of one set).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bytewise_crc.h"
#include "workload_random.h"

namespace fs = std::filesystem;

namespace {

template <typename T>
void shuffle(std::vector<T>* items, Random* random) {
  for (size_t i = items->size(); i > 1; --i) std::swap((*items)[i - 1], (*items)[random->next() % i]);
}

struct Record {
  uint32_t crc;
  uint16_t size;
  bool operator<(const Record& other) const {
    return crc != other.crc ? crc < other.crc : size < other.size;
  }
  bool operator==(const Record& other) const { return crc == other.crc && size == other.size; }
};

uint32_t crc32(const std::string& data) {
  const auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  return bytewise_crc_update(0xFFFFFFFFu, bytes, data.size()) ^ 0xFFFFFFFFu;
}

void write_file(const fs::path& path, const std::string& data) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "make_workload: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// An ads database as the program writes it: sorted, without duplicates.
void write_database(const fs::path& path, std::vector<Record> records, bool sorted) {
  if (sorted) {
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
  }
  std::string data = "AD02";
  data.push_back(static_cast<char>(records.size() & 0xFF));
  data.push_back(static_cast<char>((records.size() >> 8) & 0xFF));
  for (const Record& record : records) {
    for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<char>((record.crc >> shift) & 0xFF));
    data.push_back(static_cast<char>(record.size & 0xFF));
    data.push_back(static_cast<char>(record.size >> 8));
  }
  write_file(path, data);
}

// ---- Text and bytes -------------------------------------------------------

struct Vocabulary {
  std::vector<std::string> words;     // lower-case filler words
  std::vector<std::string> keywords;  // capitalised: never inside filler
  std::vector<std::vector<int>> sets; // 100 sets of 10 keyword indexes
};

Vocabulary make_vocabulary(Random* random) {
  Vocabulary vocabulary;
  for (int i = 0; i < 500; ++i) vocabulary.words.push_back(pseudo_word(random, 2, 9, false));
  std::set<std::string> distinct;
  while (distinct.size() < 300) distinct.insert(pseudo_word(random, 4, 10, true));
  vocabulary.keywords.assign(distinct.begin(), distinct.end());
  shuffle(&vocabulary.keywords, random);
  for (int set = 0; set < 100; ++set) {
    std::vector<int> all(vocabulary.keywords.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    shuffle(&all, random);
    vocabulary.sets.emplace_back(all.begin(), all.begin() + 10);
  }
  return vocabulary;
}

// Text of exactly size bytes: filler words, lines of about 70 characters,
// now and then one keyword (never all of one set by chance).
std::string text_content(const Vocabulary& vocabulary, size_t size, Random* random) {
  return text_content(vocabulary.words, vocabulary.keywords, size, random);
}

// Program-like bytes: random, with a few keywords embedded.
std::string program_content(const Vocabulary& vocabulary, size_t size, Random* random) {
  std::string bytes = random_bytes(size, random);
  for (int n = 0; n < 3; ++n) {
    const std::string& keyword = vocabulary.keywords[random->next() % vocabulary.keywords.size()];
    if (keyword.size() + 2 > size) break;
    bytes.replace(random->range(0, size - keyword.size()), keyword.size(), keyword);
  }
  return bytes;
}

// Puts every keyword of the set into the content, one per tenth of it.
void plant_keywords(const Vocabulary& vocabulary, int set, std::string* content, Random* random) {
  size_t slot = content->size() / 10;
  for (int k = 0; k < 10; ++k) {
    std::string keyword = " " + vocabulary.keywords[vocabulary.sets[set][k]] + " ";
    size_t start = k * slot + random->range(0, slot - keyword.size());
    content->replace(start, keyword.size(), keyword);
  }
}

// ---- The scan workload ----------------------------------------------------

enum Band { kTiny, kSmall, kMedium, kLarge };
enum Plant { kPlain, kNameAd, kDatabaseAd, kKeywordAd };

struct Planned {
  Band band;
  Plant plant = kPlain;
};

const char* kTextExtensions[] = {"TXT", "NFO", "DIZ", "DOC"};

struct Written {
  std::vector<Record> ad_fingerprints;
  std::vector<std::string> read_paths;
  uint64_t read_bytes = 0;
  int counts[4] = {0, 0, 0, 0};
};

void write_scan_file(const fs::path& files, const Vocabulary& vocabulary, const std::vector<std::string>& names,
                     const Planned& planned, int index, Random* random, Written* written) {
  char name[32];
  std::string content;
  size_t size = 0;
  switch (planned.band) {
    case kTiny: size = random->range(0, 19); break;
    case kSmall: size = random->range(planned.plant == kKeywordAd ? 200 : 20, 5120); break;
    case kMedium: size = random->range(5121, 65535); break;
    case kLarge: size = random->range(65536, 262143); break;
  }
  uint64_t kind = random->range(0, 99);
  if (planned.plant == kNameAd) {
    std::snprintf(name, sizeof name, "%s", names[random->next() % names.size()].c_str());
    content = text_content(vocabulary, size, random);
  } else if (planned.plant == kKeywordAd) {
    bool program = kind < 25;
    std::snprintf(name, sizeof name, "K%07d.%s", index, program ? "COM" : kTextExtensions[kind % 4]);
    content = program ? random_bytes(size, random) : text_content(vocabulary, size, random);
    plant_keywords(vocabulary, static_cast<int>(random->next() % 100), &content, random);
  } else if (planned.band == kLarge || (planned.band != kTiny && kind >= 60 && kind < 85)) {
    std::snprintf(name, sizeof name, "F%07d.ZIP", index);
    content = random_bytes(size, random);
  } else if (planned.band != kTiny && kind >= 85) {
    std::snprintf(name, sizeof name, "F%07d.%s", index, kind % 2 ? "EXE" : "COM");
    content = program_content(vocabulary, size, random);
  } else {
    std::snprintf(name, sizeof name, "F%07d.%s", index, kTextExtensions[kind % 4]);
    content = text_content(vocabulary, size, random);
  }
  if (planned.plant == kDatabaseAd)
    written->ad_fingerprints.push_back({crc32(content), static_cast<uint16_t>(content.size())});
  write_file(files / name, content);
  written->counts[planned.plant]++;
  if (size < 65536) {
    written->read_paths.push_back((files / name).string());
    written->read_bytes += size;
  }
}

// Which file falls in which band and which ones are planted ads.
std::vector<Planned> plan_files(int file_count, Random* random) {
  std::vector<Planned> plan;
  int tiny = file_count * 5 / 100, medium = file_count * 30 / 100, large = file_count * 5 / 100;
  int small = file_count - tiny - medium - large;
  for (int i = 0; i < tiny; ++i) plan.push_back({kTiny});
  for (int i = 0; i < small; ++i) plan.push_back({kSmall});
  for (int i = 0; i < medium; ++i) plan.push_back({kMedium});
  for (int i = 0; i < large; ++i) plan.push_back({kLarge});
  int ads = std::max(1, file_count * 2 / 100);
  // Name ads among the tiny files, keyword ads among the small ones, then
  // database ads among the small and medium files left.
  for (int i = 0; i < ads && i < tiny; ++i) plan[i].plant = kNameAd;
  for (int i = 0; i < ads; ++i) plan[tiny + i].plant = kKeywordAd;
  std::vector<int> candidates;
  for (int i = tiny + ads; i < tiny + small + medium; ++i) candidates.push_back(i);
  shuffle(&candidates, random);
  for (int i = 0; i < ads; ++i) plan[candidates[i]].plant = kDatabaseAd;
  shuffle(&plan, random);
  return plan;
}

std::vector<Record> database_of(size_t count, const std::vector<Record>& ads, Random* random) {
  std::set<Record> records(ads.begin(), ads.begin() + std::min(count, ads.size()));
  while (records.size() < count)
    records.insert({static_cast<uint32_t>(random->next()), static_cast<uint16_t>(random->range(20, 65535))});
  return {records.begin(), records.end()};
}

// The planted fingerprints, then random crcs with their sizes only: a scan
// with any of these databases fingerprints the same files.
std::vector<Record> database_of_ad_sizes(size_t count, const std::vector<Record>& ads, Random* random) {
  std::set<Record> records(ads.begin(), ads.end());
  while (records.size() < count)
    records.insert({static_cast<uint32_t>(random->next()), ads[random->next() % ads.size()].size});
  return {records.begin(), records.end()};
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines, size_t count) {
  std::string text;
  for (size_t i = 0; i < count && i < lines.size(); ++i) text += lines[i] + "\n";
  write_file(path, text);
}

int make_scan(const fs::path& dir, int file_count, uint64_t seed) {
  Random random{seed};
  Vocabulary vocabulary = make_vocabulary(&random);
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "ADV%05d.NFO", i);
    names.push_back(name);
  }
  shuffle(&names, &random);
  fs::create_directories(dir / "FILES");
  // File names on the name list are unique in the directory: take each once.
  std::vector<std::string> unused = names;
  Written written;
  std::vector<Planned> plan = plan_files(file_count, &random);
  for (int i = 0; i < file_count; ++i) {
    if (plan[i].plant == kNameAd && unused.empty()) plan[i].plant = kPlain;
    if (plan[i].plant == kNameAd) {
      std::vector<std::string> one{unused.back()};
      unused.pop_back();
      write_scan_file(dir / "FILES", vocabulary, one, plan[i], i, &random, &written);
    } else {
      write_scan_file(dir / "FILES", vocabulary, names, plan[i], i, &random, &written);
    }
  }
  for (size_t count : {size_t{0}, size_t{1000}, size_t{32767}}) {
    write_database(dir / ("ADS_" + std::to_string(count) + ".DB"),
                   database_of(count, written.ad_fingerprints, &random), true);
  }
  // A stream of its own, so that the files above stay as they were.
  Random sizes_random{seed ^ 0x5157u};
  for (size_t count : {size_t{1000}, size_t{32767}}) {
    write_database(dir / ("ADS_" + std::to_string(count) + "_AD_SIZES.DB"),
                   database_of_ad_sizes(count, written.ad_fingerprints, &sizes_random), true);
  }
  // The names of planted ads stand anywhere in the list, so the list's length decides
  // how many of them match.
  for (size_t count : {size_t{0}, size_t{200}, size_t{2000}})
    write_lines(dir / ("NAMES_" + std::to_string(count) + ".LST"), names, count);
  std::vector<std::string> sets;
  for (const std::vector<int>& set : vocabulary.sets) {
    std::string line = "KEYWORDS ";
    for (size_t k = 0; k < set.size(); ++k) line += (k ? "," : "") + vocabulary.keywords[set[k]];
    sets.push_back(line);
  }
  write_lines(dir / "SETS.TXT", sets, sets.size());
  write_lines(dir / "READ.LST", written.read_paths, written.read_paths.size());
  char expected[200];
  std::snprintf(expected, sizeof expected, "files %d\nname_ads %d\ndatabase_ads %d\nkeyword_ads %d\nread_bytes %llu\n",
                file_count, written.counts[kNameAd], written.counts[kDatabaseAd], written.counts[kKeywordAd],
                static_cast<unsigned long long>(written.read_bytes));
  write_file(dir / "EXPECTED.TXT", expected);
  return 0;
}

// ---- The maintenance workload ---------------------------------------------

int make_maintenance(const fs::path& dir, uint64_t seed) {
  Random random{seed};
  Vocabulary vocabulary = make_vocabulary(&random);
  fs::create_directories(dir);
  std::string ad = text_content(vocabulary, 3000, &random);
  Record fresh{crc32(ad), static_cast<uint16_t>(ad.size())};
  write_file(dir / "NEWAD.TXT", ad);
  // 16384 + 16383 + 16384 + 1 distinct records, none equal to the new ad.
  std::set<Record> taken{fresh};
  std::vector<Record> pool;
  while (pool.size() < 16384 + 16383 + 16384 + 1) {
    Record record{static_cast<uint32_t>(random.next()), static_cast<uint16_t>(random.range(20, 65535))};
    if (taken.insert(record).second) pool.push_back(record);
  }
  std::vector<Record> master(pool.begin(), pool.begin() + 16384);
  std::vector<Record> second(pool.begin() + 16384, pool.begin() + 16384 + 16383);
  second[random.next() % second.size()] = master[random.next() % master.size()];
  std::vector<Record> second_full = second;
  second_full.push_back(pool[16384 + 16383]);
  write_database(dir / "MERGE_MASTER.DB", master, true);
  write_database(dir / "MERGE_SECOND.DB", second, true);
  write_database(dir / "MERGE_SECOND_FULL.DB", second_full, true);
  std::vector<Record> second_over = second_full;
  second_over.push_back(pool[16384 + 16383 + 16384]);
  write_database(dir / "MERGE_SECOND_OVER.DB", second_over, true);
  std::vector<Record> full(pool.begin(), pool.begin() + 32767);
  write_database(dir / "FULL_MASTER.DB", full, true);
  write_database(dir / "ADD_MASTER.DB", {full.begin(), full.end() - 1}, true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "scan") == 0)
    return make_scan(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "maint") == 0)
    return make_maintenance(argv[2], std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: make_workload scan <dir> <files> <seed>\n       make_workload maint <dir> <seed>\n");
  return 2;
}
