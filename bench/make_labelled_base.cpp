// Writes a file base of ZIP uploads made of the real files of a labelled
// set (SET/ads, SET/nonads, SET/SOURCES.tsv), for measuring db discover's
// default listing on what a board's file areas hold:
//
//   - programs: the non-ad files of one directory of one source repository
//     are one program's own files, with a program file of random bytes of
//     its own; each program is uploaded to 5 to 10 boards, each upload with
//     one member of its own (the upload processor's), so that the program's
//     files recur with their siblings;
//   - licences and order forms (non-ad files whose path names a licence,
//     copying, order or registration form) are put into the uploads of 4 to
//     8 programs of other vendors each;
//   - one-off uploads of 2 to 5 random members;
//   - ads: each ad a board adds to 5 to 30 uploads chosen at random, a few
//     to 2 to 4 only (below the default threshold); every fourth ad with the
//     next one, the two always added together.
//
//   make_labelled_base SET HALF DIR SEED
//     HALF     all, even or odd: the files of SOURCES.tsv's rows taken (by
//              their order, as bench/likely_measure deals them)
//     DIR/BASE/AREAnn/UPnnnnn.ZIP   the uploads
//     DIR/TRUTH.TXT                 "CRC:SIZE class archives name" of every
//                                   real file of 20 to 65535 bytes put in
//     DIR/DISCOVER.CFG              a configuration with an empty master
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stored_zip.h"
#include "workload_random.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "make_labelled_base: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One file of the set.
struct Real {
  bool ad;
  std::string name;   // its name in its repository, as uploads carry it
  std::string group;  // repository and directory: the program it belongs to
  std::string content;
  size_t archives = 0;  // distinct uploads it was put in
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

// A licence or order form, by the words of its path.
bool vendor_wide(const Real& r) {
  const std::string path = lower(r.group + "/" + r.name);
  for (const char* word : {"licen", "copying", "order", "regist"})
    if (path.find(word) != std::string::npos) return true;
  return false;
}

// The rows of SOURCES.tsv of the half, read with their files.
std::vector<Real> read_set(const fs::path& set, const std::string& half) {
  std::ifstream sources(set / "SOURCES.tsv");
  std::string line;
  std::getline(sources, line);  // the header
  std::vector<Real> files;
  for (size_t row = 0; std::getline(sources, line); ++row) {
    if ((half == "even" && row % 2 != 0) || (half == "odd" && row % 2 == 0)) continue;
    std::vector<std::string> columns;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    if (columns.size() < 6) continue;
    const std::string& path = columns[5];
    const size_t slash = path.rfind('/');
    Real r;
    r.ad = columns[0] == "ads";
    r.name = slash == std::string::npos ? path : path.substr(slash + 1);
    r.group = columns[4] + "/" + (slash == std::string::npos ? "" : path.substr(0, slash));
    r.content = read_file(set / columns[1]);
    files.push_back(std::move(r));
  }
  return files;
}

std::string random_bytes(Random* random, size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random->next());
  return data;
}

// One upload: its members by index into the real files, and its own bytes.
struct Upload {
  std::vector<size_t> real;
  std::vector<Member> own;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_labelled_base SET all|even|odd DIR SEED\n");
    return 2;
  }
  const fs::path set = argv[1], dir = argv[3];
  Random random{std::strtoull(argv[4], nullptr, 10)};
  std::vector<Real> files = read_set(set, argv[2]);
  std::vector<Upload> uploads;

  // Programs, by repository and directory, and the licences and forms.
  std::map<std::string, std::vector<size_t>> programs;
  std::vector<size_t> vendor_texts;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].ad) continue;
    if (vendor_wide(files[i]))
      vendor_texts.push_back(i);
    else
      programs[files[i].group].push_back(i);
  }
  std::vector<std::vector<size_t>> program_uploads;  // by program: its uploads
  size_t number = 0;
  for (const auto& [group, own] : programs) {
    const std::string exe = random_bytes(&random, random.range(2000, 40000));
    const std::string exe_name = "PROG" + std::to_string(number++) + ".EXE";
    std::vector<size_t> mine;
    for (uint64_t board = random.range(5, 10); board > 0; --board) {
      Upload u;
      u.real = own;
      u.own = {{exe_name, exe}, {"UPLOAD.ID", random_bytes(&random, random.range(30, 300))}};
      mine.push_back(uploads.size());
      uploads.push_back(std::move(u));
    }
    program_uploads.push_back(std::move(mine));
  }
  for (size_t text : vendor_texts) {
    for (uint64_t vendors = random.range(4, 8); vendors > 0 && !program_uploads.empty(); --vendors) {
      for (size_t u : program_uploads[random.next() % program_uploads.size()]) uploads[u].real.push_back(text);
    }
  }
  for (int i = 0; i < 300; ++i) {
    Upload u;
    for (uint64_t n = random.range(2, 5); n > 0; --n)
      u.own.emplace_back("FILE" + std::to_string(n) + ".DAT", random_bytes(&random, random.range(20, 6000)));
    uploads.push_back(std::move(u));
  }

  // The ads, each to uploads of its own choosing (a pair to the same ones).
  std::vector<size_t> ads;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].ad) ads.push_back(i);
  for (size_t k = 0; k < ads.size(); ++k) {
    const bool paired = k % 4 == 0 && k + 1 < ads.size();
    const uint64_t count = k % 7 == 3 ? random.range(2, 4) : random.range(5, 30);
    std::set<size_t> chosen;
    while (chosen.size() < count) chosen.insert(random.next() % uploads.size());
    for (size_t u : chosen) {
      uploads[u].real.push_back(ads[k]);
      if (paired) uploads[u].real.push_back(ads[k + 1]);
    }
    if (paired) ++k;
  }

  // The base, and how many distinct uploads hold each real file.
  fs::create_directories(dir / "BASE");
  for (size_t i = 0; i < uploads.size(); ++i) {
    std::vector<Member> members = uploads[i].own;
    std::set<size_t> seen;
    std::set<std::string> names;  // a ZIP with two members of one name is refused
    for (size_t r : uploads[i].real) {
      if (!seen.insert(r).second) continue;
      std::string member = files[r].name;
      while (!names.insert(lower(member)).second) member = "_" + member;
      members.emplace_back(member, files[r].content);
      ++files[r].archives;
    }
    char area[32], name[32];
    std::snprintf(area, sizeof area, "AREA%02zu", i / 200);
    std::snprintf(name, sizeof name, "UP%05zu.ZIP", i);
    if (i % 200 == 0) fs::create_directories(dir / "BASE" / area);
    write_file(dir / "BASE" / area / name, zip_of(members));
  }
  std::string truth;
  size_t counted = 0;
  for (const Real& r : files) {
    if (r.content.size() < 20 || r.content.size() > 65535 || r.archives == 0) continue;
    char line[96];
    std::snprintf(line, sizeof line, "%08X:%zu %s %zu ", crc32(r.content), r.content.size(), r.ad ? "ad" : "other",
                  r.archives);
    truth += line + r.name + "\n";
    ++counted;
  }
  write_file(dir / "TRUTH.TXT", truth);
  write_file(dir / "DISCOVER.CFG", "ADS_DB " + (dir / "EMPTY.DB").string() + "\n");
  std::printf("%zu uploads, %zu programs, %zu licences and forms, %zu ads, %zu real files counted\n", uploads.size(),
              programs.size(), vendor_texts.size(), ads.size(), counted);
  return 0;
}
