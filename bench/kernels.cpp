// In-process kernels of a scan: the CRC-32 of the fingerprint and the
// keyword-set search, each beside the plain method it replaces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bytewise_crc.h"
#include "config/config.h"
#include "core/crc32.h"
#include "core/database.h"
#include "core/keywords.h"
#include "reference_search.h"
#include "workload_random.h"

namespace {

// ---- CRC-32 ----------------------------------------------------------------

constexpr size_t kCrcBuffer = 65536;

// The same size and seed give the same bytes in every run, so timings can be compared between
// runs, and two callers with the same arguments measure the same data.
std::vector<unsigned char> pseudo_random_bytes(size_t size, uint64_t seed) {
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) {
    // A 64-bit linear congruential step; the unsigned arithmetic wraps modulo 2^64 by definition.
    // The output is the top byte because the low bits of such a generator repeat after short
    // periods: bit 0 simply alternates.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<unsigned char>(seed >> 56);
  }
  return bytes;
}

// crc32_update over one buffer of size bytes, once an iteration.
void crc32_update_over(benchmark::State& state, size_t size, uint64_t seed) {
  // Filled before the timed loop, so only the CRC call is measured.
  const std::vector<unsigned char> data = pseudo_random_bytes(size, seed);
  for (auto _ : state) {
    uint32_t crc = crc32_update(0xFFFFFFFFu, data.data(), data.size());
    // Nothing else uses crc; without this the compiler could drop the call and time an empty loop.
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Same size and seed as BM_Crc32Bytewise, so the two throughputs are for identical bytes.
void BM_Crc32Update(benchmark::State& state) { crc32_update_over(state, kCrcBuffer, 1); }
BENCHMARK(BM_Crc32Update);

// One 5120-byte file in one call: the fold set-up and tail weigh more here.
constexpr size_t kCrcSmallBuffer = 5120;

void BM_Crc32UpdateSmall(benchmark::State& state) { crc32_update_over(state, kCrcSmallBuffer, 2); }
BENCHMARK(BM_Crc32UpdateSmall);

void BM_Crc32Bytewise(benchmark::State& state) {
  const std::vector<unsigned char> data = pseudo_random_bytes(kCrcBuffer, 1);
  // Compares the two methods once, untimed. On a mismatch SkipWithError marks the run as failed
  // and the loop below does not execute. This call also makes bytewise_crc_table build its static
  // table, which keeps that cost out of the timing.
  if (bytewise_crc_update(0xFFFFFFFFu, data.data(), data.size()) !=
      crc32_update(0xFFFFFFFFu, data.data(), data.size()))
    state.SkipWithError("the two CRC-32 methods disagree");
  for (auto _ : state) {
    uint32_t crc = bytewise_crc_update(0xFFFFFFFFu, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kCrcBuffer));
}
BENCHMARK(BM_Crc32Bytewise);

// ---- Keyword sets ------------------------------------------------------------

constexpr int kSets = 100;
constexpr int kFileBytes = 5120;

// 100 sets of 10 keywords drawn from 300 capitalised pseudo-words, and a
// 5120-byte file that holds some keywords of many sets but all of none, so
// that every set is tried.
struct KeywordWorkload {
  // Owns the characters that sets points into, so it must not be changed once the sets are filled.
  std::vector<std::string> keywords;
  // For each set, ten distinct indexes into keywords, in ascending order.
  std::vector<std::vector<int>> members;
  KeywordSet sets[kSets];
  std::vector<unsigned char> program;  // random bytes, zero bytes included
  std::vector<unsigned char> text;     // words and keywords, no zero byte
};

// The same generator as pseudo_random_bytes, but with the state kept by the caller. It returns the
// top 31 bits, so a result fits a non-negative int.
uint64_t next(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state >> 33;
}

// Builds the workload on the first call and returns the same object after that. It is never freed,
// so the pointers in sets stay valid until the process ends. Callers fetch it before their timed
// loop.
const KeywordWorkload& workload() {
  static KeywordWorkload* built = [] {
    auto* w = new KeywordWorkload();
    uint64_t seed = 12345;
    std::set<std::string> distinct;
    while (distinct.size() < 300) {
      // 4 + (0..6) gives words of 4 to 10 letters; the set drops repeats, so the loop runs until
      // 300 different ones exist.
      std::string word(4 + next(&seed) % 7, 'a');
      for (char& c : word) c = static_cast<char>('a' + next(&seed) % 26);
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      distinct.insert(word);
    }
    // Must come before any c_str() is taken below: refilling or growing the vector later would
    // leave the sets with dangling pointers.
    w->keywords.assign(distinct.begin(), distinct.end());
    for (int s = 0; s < kSets; ++s) {
      std::set<int> chosen;
      while (chosen.size() < 10) chosen.insert(static_cast<int>(next(&seed) % w->keywords.size()));
      w->members.emplace_back(chosen.begin(), chosen.end());
      // members[s] has ten entries, so kKeywordSlots must not exceed 10.
      for (int k = 0; k < kKeywordSlots; ++k) w->sets[s].keywords[k] = w->keywords[w->members[s][k]].c_str();
    }
    w->program = pseudo_random_bytes(kFileBytes, 7);
    std::string text;
    while (text.size() < kFileBytes) {
      // About one word in twenty is a keyword; the rest are lower-case words of 2 to 8 letters.
      if (next(&seed) % 20 == 0) {
        text += w->keywords[next(&seed) % w->keywords.size()];
      } else {
        std::string word(2 + next(&seed) % 7, 'a');
        for (char& c : word) c = static_cast<char>('a' + next(&seed) % 26);
        text += word;
      }
      text += ' ';
    }
    // The loop above stops only at kFileBytes or more, so this range is always within text; the
    // last word may be cut short.
    w->text.assign(text.begin(), text.begin() + kFileBytes);
    // Nine keywords of every set into the program file, the tenth never.
    size_t at = 0;
    // Takes sets 0, 10, ... 90. The condition is tested once per set, not per keyword, but the
    // space suffices: a keyword of at most 10 bytes plus the gap of 40 advances at by at most 50,
    // so 90 keywords end within 4500 of the 5120 bytes.
    for (int s = 0; s < kSets && at + 12 < w->program.size(); s += 10) {
      for (int k = 0; k < 9; ++k) {
        const std::string& keyword = w->keywords[w->members[s][k]];
        std::copy(keyword.begin(), keyword.end(), w->program.begin() + static_cast<long>(at));
        at += keyword.size() + 40;
      }
    }
    return w;
  }();
  return *built;
}

// The index is constructed and destroyed inside the loop, so its allocations count towards the
// measured time.
void BM_KeywordIndexBuild(benchmark::State& state) {
  const KeywordWorkload& w = workload();
  for (auto _ : state) {
    KeywordIndex index;
    build_keyword_index(w.sets, kSets, &index);
    // The index uses next16 or next32 depending on narrow; the cast gives both branches a common
    // pointer type.
    benchmark::DoNotOptimize(index.narrow ? static_cast<void*>(index.next16.data()) : index.next32.data());
  }
}
BENCHMARK(BM_KeywordIndexBuild);

// The program flag picks the data and is also passed on as the search mode, so the two cannot get
// out of step.
void keyword_match(benchmark::State& state, bool program) {
  const KeywordWorkload& w = workload();
  const std::vector<unsigned char>& data = program ? w.program : w.text;
  KeywordIndex index;
  build_keyword_index(w.sets, kSets, &index);
  // The reference result is computed once, untimed, and the index must return the same set before
  // its speed is measured.
  const int expected = keyword_sets_match_reference(w.sets, kSets, data.data(), kFileBytes, program);
  if (keyword_sets_match(&index, data.data(), kFileBytes, program) != expected)
    state.SkipWithError("index and reference disagree");
  for (auto _ : state) {
    int set = keyword_sets_match(&index, data.data(), kFileBytes, program);
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

// Takes the same data and mode as keyword_match but needs no index, so each iteration searches
// directly from the sets.
void keyword_match_reference(benchmark::State& state, bool program) {
  const KeywordWorkload& w = workload();
  const std::vector<unsigned char>& data = program ? w.program : w.text;
  for (auto _ : state) {
    int set = keyword_sets_match_reference(w.sets, kSets, data.data(), kFileBytes, program);
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

void BM_KeywordMatchProgram(benchmark::State& state) { keyword_match(state, true); }
void BM_KeywordMatchProgramReference(benchmark::State& state) { keyword_match_reference(state, true); }
void BM_KeywordMatchText(benchmark::State& state) { keyword_match(state, false); }
void BM_KeywordMatchTextReference(benchmark::State& state) { keyword_match_reference(state, false); }
BENCHMARK(BM_KeywordMatchProgram);
BENCHMARK(BM_KeywordMatchProgramReference);
BENCHMARK(BM_KeywordMatchText);
BENCHMARK(BM_KeywordMatchTextReference);

// The files of 20 to 5120 bytes that a scan searches, made as make_workload
// makes them: 60% text of lower-case filler words in lines of about 70
// characters with a capitalised keyword one word in 150 (text search), 25%
// archives of random bytes (text search, which ends at the first zero byte),
// 15% programs of random bytes with three keywords (byte search), and one in
// 30 an ad with every keyword of one set, in text or in random bytes.
struct ScanFile {
  std::string bytes;
  bool byte_search;
};

// kScanAll is both the index of the combined list and, being last, the number of single kinds; a
// new kind must go before it.
enum ScanKind { kScanText, kScanArchive, kScanProgram, kScanAll };

struct ScanWorkload {
  std::vector<std::string> keywords;
  KeywordSet sets[kSets];
  std::vector<ScanFile> files[kScanAll + 1];  // by kind, then all of them
};

const ScanWorkload& scan_workload() {
  static ScanWorkload* built = [] {
    auto* w = new ScanWorkload();
    // One generator feeds every choice below, so adding, removing or reordering a draw changes all
    // the files after it.
    Random random{2026};
    std::vector<std::string> filler;
    for (int i = 0; i < 500; ++i) filler.push_back(pseudo_word(&random, 2, 9, false));
    std::set<std::string> distinct;
    while (distinct.size() < 300) distinct.insert(pseudo_word(&random, 4, 10, true));
    w->keywords.assign(distinct.begin(), distinct.end());
    std::vector<std::vector<int>> members;
    for (int s = 0; s < kSets; ++s) {
      std::set<int> chosen;
      while (chosen.size() < 10) chosen.insert(static_cast<int>(random.next() % w->keywords.size()));
      members.emplace_back(chosen.begin(), chosen.end());
      for (int k = 0; k < kKeywordSlots; ++k) w->sets[s].keywords[k] = w->keywords[members[s][k]].c_str();
    }
    auto text = [&](size_t size) { return text_content(filler, w->keywords, size, &random); };
    for (int n = 0; n < 600; ++n) {
      const bool ad = n % 30 == 0;
      // Ads need the larger minimum for the slots below: 200 bytes give slots of 20, enough for a
      // ten-letter keyword with its two spaces.
      const size_t size = random.range(ad ? 200 : 20, kFileBytes);
      // For ads, a value below 25 selects random bytes and the rest text. For other files, 60 to
      // 84 means archive, 85 and above program, and below 60 text.
      const uint64_t kind = random.range(0, 99);
      ScanFile file;
      ScanKind as = kScanText;
      if (ad) {
        file.byte_search = kind < 25;
        as = file.byte_search ? kScanProgram : kScanText;
        file.bytes = file.byte_search ? random_bytes(size, &random) : text(size);
        const std::vector<int>& set = members[random.next() % members.size()];
        const size_t slot = size / 10;
        // Each keyword stays in its own tenth, so none overwrites another. With size 200 and a
        // 12-byte padded keyword, k = 3 starts between 60 and 68 and ends by 80. Replacing equal
        // lengths keeps the file size unchanged.
        for (int k = 0; k < 10; ++k) {
          const std::string keyword = " " + w->keywords[set[k]] + " ";
          file.bytes.replace(k * slot + random.range(0, slot - keyword.size()), keyword.size(), keyword);
        }
      } else if (kind >= 60 && kind < 85) {
        as = kScanArchive;
        file.byte_search = false;
        file.bytes = random_bytes(size, &random);
      } else if (kind >= 85) {
        as = kScanProgram;
        file.byte_search = true;
        file.bytes = random_bytes(size, &random);
        for (int k = 0; k < 3; ++k) {
          const std::string& keyword = w->keywords[random.next() % w->keywords.size()];
          // Keeps the unsigned subtraction in the next line from wrapping when the keyword would
          // not fit.
          if (keyword.size() + 2 > size) break;
          file.bytes.replace(random.range(0, size - keyword.size()), keyword.size(), keyword);
        }
      } else {
        file.byte_search = false;
        file.bytes = text(size);
      }
      // Stored twice, as separate copies: in the list of its kind and in the combined list.
      w->files[as].push_back(file);
      w->files[kScanAll].push_back(file);
    }
    return w;
  }();
  return *built;
}

// A view into the string's own buffer, valid only while file exists unchanged.
const unsigned char* bytes_of(const ScanFile& file) { return reinterpret_cast<const unsigned char*>(file.bytes.data()); }

void keyword_match_scan(benchmark::State& state, ScanKind kind) {
  const ScanWorkload& w = scan_workload();
  const std::vector<ScanFile>& files = w.files[kind];
  KeywordIndex index;
  build_keyword_index(w.sets, kSets, &index);
  int64_t bytes = 0;
  // An untimed pass that adds up the bytes of one iteration and checks the index against the
  // reference on every file, each in its own search mode.
  for (const ScanFile& file : files) {
    const int size = static_cast<int>(file.bytes.size());
    bytes += size;
    if (keyword_sets_match(&index, bytes_of(file), size, file.byte_search) !=
        keyword_sets_match_reference(w.sets, kSets, bytes_of(file), size, file.byte_search))
      state.SkipWithError("index and reference disagree");
  }
  for (auto _ : state) {
    // One iteration is a pass over the whole list, so the reported time is per list; divide by the
    // files counter for the time per file.
    for (const ScanFile& file : files) {
      int set = keyword_sets_match(&index, bytes_of(file), static_cast<int>(file.bytes.size()), file.byte_search);
      benchmark::DoNotOptimize(set);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["files"] = static_cast<double>(files.size());
}

void BM_KeywordMatchScanFiles(benchmark::State& state) { keyword_match_scan(state, kScanAll); }
void BM_KeywordMatchScanText(benchmark::State& state) { keyword_match_scan(state, kScanText); }
void BM_KeywordMatchScanArchive(benchmark::State& state) { keyword_match_scan(state, kScanArchive); }
void BM_KeywordMatchScanProgram(benchmark::State& state) { keyword_match_scan(state, kScanProgram); }
BENCHMARK(BM_KeywordMatchScanFiles);
BENCHMARK(BM_KeywordMatchScanText);
BENCHMARK(BM_KeywordMatchScanArchive);
BENCHMARK(BM_KeywordMatchScanProgram);

}  // namespace

// Defines main, which runs the benchmarks registered above; it stands outside the unnamed
// namespace because main must be global.
BENCHMARK_MAIN();
