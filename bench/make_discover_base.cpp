// Writes the file base of the db discover benchmark from a fixed seed: many
// small ZIP uploads of random stored members, with planted ads, in areas of
// 500 archives each.
//
//   make_discover_base <dir> <archives> <seed>
//     <dir>/BASE/AREAnn/UPnnnnn.ZIP  the uploads: 2 to 6 random members of
//                                    20 to 4,000 bytes, about one in ten also
//                                    a member of 70,000 bytes
//     <dir>/EXPECTED.TXT             "CRC:SIZE archives" of each planted ad,
//                                    most frequent first
//     <dir>/DISCOVER.CFG             a configuration with an empty master
//
// 20 ads, each planted in 6 to 1,000 distinct archives (scaled to the
// archive count), so that all of them reach the default threshold of 5.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "stored_zip.h"
#include "workload_random.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& data) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "make_discover_base: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// One byte from each draw.
std::string bytes_a_draw(Random* random, size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random->next());
  return data;
}

struct Ad {
  std::string name;
  std::string content;
  size_t archives;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_discover_base <dir> <archives> <seed>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  Random random{std::strtoull(argv[3], nullptr, 10)};
  std::vector<std::vector<Member>> archives(count);
  for (auto& members : archives) {
    const int n = static_cast<int>(random.range(2, 6));
    for (int k = 0; k < n; ++k)
      members.emplace_back("FILE" + std::to_string(k) + ".DAT", bytes_a_draw(&random, random.range(20, 4000)));
    if (random.range(0, 9) == 0) members.emplace_back("BIG.DAT", bytes_a_draw(&random, 70000));
  }
  std::vector<Ad> ads;
  for (int i = 0; i < 20; ++i) {
    std::string text = "\r\n  Call BBS number " + std::to_string(i) + " - the best files in town, 24h\r\n";
    text += std::string(random.range(10, 2000), static_cast<char>('A' + i));
    const size_t planted = std::max<size_t>(6, count / 10 / (i + 1));
    ads.push_back(Ad{"AD" + std::to_string(i) + ".NFO", text, std::min(planted, count)});
  }
  for (const Ad& ad : ads) {
    // Distinct archives: a random start, then a stride that does not repeat.
    const size_t start = random.next() % count;
    for (size_t k = 0; k < ad.archives; ++k) archives[(start + k * 7919) % count].emplace_back(ad.name, ad.content);
  }
  fs::create_directories(dir / "BASE");
  for (size_t i = 0; i < count; ++i) {
    char area[32], name[32];
    std::snprintf(area, sizeof area, "AREA%02zu", i / 500);
    std::snprintf(name, sizeof name, "UP%05zu.ZIP", i);
    if (i % 500 == 0) fs::create_directories(dir / "BASE" / area);
    write_file(dir / "BASE" / area / name, zip_of(archives[i]));
  }
  std::sort(ads.begin(), ads.end(), [](const Ad& a, const Ad& b) { return a.archives > b.archives; });
  std::string expected;
  for (const Ad& ad : ads) {
    char line[64];
    std::snprintf(line, sizeof line, "%08X:%zu %zu\n", crc32(ad.content), ad.content.size(), ad.archives);
    expected += line;
  }
  write_file(dir / "EXPECTED.TXT", expected);
  write_file(dir / "DISCOVER.CFG", "ADS_DB " + (dir / "EMPTY.DB").string() + "\n");
  std::printf("%zu archives, %zu ads planted\n", count, ads.size());
  return 0;
}
