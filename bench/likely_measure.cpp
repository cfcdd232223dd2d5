// The likely-ad score measured on a labelled set of files: how many ads it
// finds, how many other files it takes for ads, and how often each feature
// fires in each class.
//
//   likely_measure SET            SET holds ads/ and nonads/ (and SOURCES.tsv,
//                                 whose class and file columns then list them)
//   likely_measure --list SET     also one line per file: class, score, counts
//   likely_measure --time DIR     scores every regular file below DIR (its
//                                 first 64 KB, read beforehand) and prints the
//                                 time per file
//
// The positive weights of kLikelyFeatures are what one rule gives on the
// given set: 15 times the log of how much more often the feature fires in
// an ad than in another file (each rate with half a file added, so that a
// feature no file shows stays finite), rounded to 5, never below 0; the
// penalties are set by hand. Its threshold is midway between the highest
// score of another file that must stay below it (1 in 200 of the other
// files may score above, FILE_ID.DIZ and DESC.SDI aside, which are never
// removed) and the lowest score of an ad above that. The split figures
// check the rule, not only this set: the files are dealt into two halves by
// their order (even and odd); on one half the rule gives the weights and
// the threshold, which are then measured on the other half, and the other
// way round. Every figure counts each window whole (likely_ad_counts), which
// gives the answer likely_ad_score gives.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/likely.h"

namespace {

struct Sample {
  std::string path;    // to read
  std::string name;    // as it was uploaded: for the caller's rule on FILE_ID.DIZ
  bool ad;
  LikelyScore score;   // as a scan gets it
  LikelyScore counts;  // every feature over the whole window
};

using Weights = std::array<int, kLikelyFeatureCount>;

bool read_file(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::vector<std::string> directory_files(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A file name of the set without the number it was filed under ("005_").
std::string uploaded_name(const std::string& name) {
  const size_t underscore = name.find('_');
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool numbered = underscore != std::string::npos && underscore > 0 &&
                        std::all_of(name.begin(), name.begin() + underscore, digit);
  return numbered ? name.substr(underscore + 1) : name;
}

// The samples of SOURCES.tsv (class, file, size, crc32, repo, path, ...), or
// of the ads/ and nonads/ folders when it is missing.
std::vector<Sample> load_set(const std::string& set) {
  std::vector<Sample> samples;
  std::ifstream sources(set + "/SOURCES.tsv");
  std::string line;
  if (sources && std::getline(sources, line)) {
    while (std::getline(sources, line)) {
      std::vector<std::string> fields;
      std::stringstream row(line);
      for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
      if (fields.size() < 2 || (fields[0] != "ads" && fields[0] != "nonads")) continue;
      std::string name = fields.size() >= 6 ? fields[5] : fields[1];
      name = name.substr(name.find_last_of('/') + 1);
      samples.push_back({set + "/" + fields[1], name, fields[0] == "ads", {}, {}});
    }
    return samples;
  }
  for (const char* kind : {"ads", "nonads"}) {
    for (const std::string& name : directory_files(set + "/" + kind)) {
      samples.push_back({set + "/" + kind + "/" + name, uploaded_name(name), std::strcmp(kind, "ads") == 0, {}, {}});
    }
  }
  return samples;
}

// In the half of the given parity, or anywhere for -1.
bool in_half(size_t index, int parity) { return parity < 0 || static_cast<int>(index % 2) == parity; }

bool fires(const Sample& s, int feature) { return likely_fired(s.counts, static_cast<LikelyFeature>(feature)); }

// The table's weights, those of positive weight given by the rule over the
// half of the given parity.
Weights rule_weights(const std::vector<Sample>& samples, int parity) {
  Weights weights{};
  for (int f = 0; f < kLikelyFeatureCount; ++f) {
    weights[f] = kLikelyFeatures[f].weight;
    if (weights[f] < 0) continue;
    double ads = 0, others = 0, in_ads = 0, in_others = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      if (!in_half(i, parity)) continue;
      const Sample& s = samples[i];
      (s.ad ? ads : others) += 1;
      (s.ad ? in_ads : in_others) += fires(s, f);
    }
    const double odds = ((in_ads + 0.5) / (ads + 1)) / ((in_others + 0.5) / (others + 1));
    weights[f] = std::max(0, static_cast<int>(std::lround(15 * std::log(odds) / 5)) * 5);
  }
  return weights;
}

// The score of a sample's full counts under weights (the table's free
// counts and caps).
int weighed(const Sample& s, const Weights& weights) {
  int score = 0;
  for (int f = 0; f < kLikelyFeatureCount; ++f) {
    const LikelyFeatureInfo& info = kLikelyFeatures[f];
    const int64_t past_free = std::max<int64_t>(int64_t{s.counts.counts[f]} - info.free, 0);
    score += weights[f] * static_cast<int>(std::min<int64_t>(past_free, info.cap));
  }
  return score;
}

struct Figures {
  int ads = 0, found = 0, others = 0, taken = 0, taken_exempt = 0;
};

Figures figures(const std::vector<Sample>& samples, int parity, const Weights& weights, int threshold) {
  Figures f;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!in_half(i, parity)) continue;
    const Sample& s = samples[i];
    const bool likely = weighed(s, weights) >= threshold;
    if (s.ad) {
      ++f.ads;
      f.found += likely;
    } else {
      ++f.others;
      if (likely) {
        ++f.taken;
        f.taken_exempt += likely_exempt_name(s.name);
      }
    }
  }
  return f;
}

double percent(int count, int total) { return total == 0 ? 0.0 : 100.0 * count / total; }

void print_figures(const char* label, const Figures& f) {
  std::printf("%s: ads found %d of %d (%.1f%%); other files taken for ads %d of %d (%.1f%%), of them "
              "FILE_ID.DIZ or DESC.SDI %d, so removed %d (%.1f%%)\n",
              label, f.found, f.ads, percent(f.found, f.ads), f.taken, f.others, percent(f.taken, f.others),
              f.taken_exempt, f.taken - f.taken_exempt, percent(f.taken - f.taken_exempt, f.others));
}

// The threshold the rule chooses on the half of the given parity: midway
// between the highest score of another file that must stay below it (1 in
// 200 of the half's other files may score above, FILE_ID.DIZ and DESC.SDI
// aside) and the lowest score of an ad above that, rounded to 5.
int tuned_threshold(const std::vector<Sample>& samples, int parity, const Weights& weights) {
  std::vector<int> others;
  std::vector<int> ads;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (!in_half(i, parity)) continue;
    if (s.ad) ads.push_back(weighed(s, weights));
    if (!s.ad && !likely_exempt_name(s.name)) others.push_back(weighed(s, weights));
  }
  std::sort(others.rbegin(), others.rend());
  const size_t allowed = others.size() / 200;
  const int below = allowed < others.size() ? others[allowed] : 0;
  int above = below + 10;
  for (int score : ads) {
    if (score > below && (above == below + 10 || score < above)) above = score;
  }
  return static_cast<int>(std::lround((below + 1 + above) / 2.0 / 5)) * 5;
}

void print_features(const std::vector<Sample>& samples, const Weights& rule) {
  std::printf("\n%-12s %6s %5s %5s %5s  %s\n", "feature", "weight", "rule", "ads", "other",
              "files where it adds to the score (all of each window counted)");
  for (int f = 0; f < kLikelyFeatureCount; ++f) {
    const LikelyFeatureInfo& info = kLikelyFeatures[f];
    int in_ads = 0, in_others = 0;
    for (const Sample& s : samples) (s.ad ? in_ads : in_others) += fires(s, f);
    std::printf("%-12s %6d %5d %5d %5d  %s\n", info.name, info.weight, rule[f], in_ads, in_others, info.matches);
  }
}

void print_list(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    std::printf("%-6s %5d %s%s%s ", s.ad ? "ad" : "other", s.counts.score, s.score.likely ? "LIKELY " : "",
                s.score.cut ? "cut " : "", s.path.substr(s.path.find_last_of('/') + 1).c_str());
    for (int f = 0; f < kLikelyFeatureCount; ++f) {
      if (s.counts.counts[f] > 0) std::printf(" %s=%u", kLikelyFeatures[f].name, s.counts.counts[f]);
    }
    std::printf("\n");
  }
}

int measure(const std::string& set, bool list) {
  std::vector<Sample> samples = load_set(set);
  if (samples.empty()) {
    std::fprintf(stderr, "likely_measure: %s holds no labelled files (ads/ and nonads/, or SOURCES.tsv)\n",
                 set.c_str());
    return 1;
  }
  for (Sample& s : samples) {
    std::string bytes;
    if (!read_file(s.path, &bytes)) {
      std::fprintf(stderr, "likely_measure: cannot read %s\n", s.path.c_str());
      return 1;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    s.score = likely_ad_score(data, bytes.size());
    s.counts = likely_ad_counts(data, bytes.size());
    if (s.score.likely != s.counts.likely) {
      std::fprintf(stderr, "likely_measure: %s: the cut count and the full count disagree\n", s.path.c_str());
      return 1;
    }
  }
  if (list) print_list(samples);
  Weights table{};
  for (int f = 0; f < kLikelyFeatureCount; ++f) table[f] = kLikelyFeatures[f].weight;
  std::printf("set %s: %zu files; the table's threshold %d\n", set.c_str(), samples.size(), kLikelyThreshold);
  print_figures("all", figures(samples, -1, table, kLikelyThreshold));
  print_figures("even half", figures(samples, 0, table, kLikelyThreshold));
  print_figures("odd half", figures(samples, 1, table, kLikelyThreshold));
  for (int tune = 0; tune < 2; ++tune) {
    const Weights weights = rule_weights(samples, tune);
    const int threshold = tuned_threshold(samples, tune, weights);
    char label[128];
    std::snprintf(label, sizeof label, "rule and threshold (%d) from the %s half, measured on the %s half",
                  threshold, tune == 0 ? "even" : "odd", tune == 0 ? "odd" : "even");
    print_figures(label, figures(samples, 1 - tune, weights, threshold));
  }
  const Weights rule = rule_weights(samples, -1);
  std::printf("the rule's threshold on the whole set: %d\n", tuned_threshold(samples, -1, rule));
  print_features(samples, rule);
  return 0;
}

void walk(const std::string& directory, std::vector<std::string>* paths) {
  for (const std::string& name : directory_files(directory)) {
    const std::string path = directory + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk(path, paths);
    if (S_ISREG(st.st_mode)) paths->push_back(path);
  }
}

int time_directory(const std::string& directory) {
  std::vector<std::string> paths;
  walk(directory, &paths);
  std::vector<std::string> contents;
  size_t bytes = 0;
  for (const std::string& path : paths) {
    std::string data;
    if (!read_file(path, &data)) continue;
    if (data.size() > kLikelyWindow) data.resize(kLikelyWindow);
    bytes += data.size();
    contents.push_back(std::move(data));
  }
  if (contents.empty()) {
    std::fprintf(stderr, "likely_measure: %s holds no files\n", directory.c_str());
    return 1;
  }
  int likely = 0;
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    likely = 0;
    for (const std::string& data : contents) {
      likely += likely_ad_score(reinterpret_cast<const unsigned char*>(data.data()), data.size()).likely;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%zu files, %zu bytes given (at most 64 KB each): best of 5 rounds %.2f ms, %.2f us per file; "
              "%d likely\n",
              contents.size(), bytes, best * 1e3, best * 1e6 / contents.size(), likely);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--time") == 0) return time_directory(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0) return measure(argv[2], true);
  if (argc == 2 && argv[1][0] != '-') return measure(argv[1], false);
  std::fprintf(stderr, "usage: likely_measure [--list] SET | --time DIR\n");
  return 2;
}
