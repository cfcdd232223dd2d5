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

namespace {

// ---- CRC-32 ----------------------------------------------------------------

constexpr size_t kCrcBuffer = 65536;

std::vector<unsigned char> pseudo_random_bytes(size_t size, uint64_t seed) {
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<unsigned char>(seed >> 56);
  }
  return bytes;
}

// crc32_update over one buffer of size bytes, once an iteration.
void crc32_update_over(benchmark::State& state, size_t size, uint64_t seed) {
  const std::vector<unsigned char> data = pseudo_random_bytes(size, seed);
  for (auto _ : state) {
    uint32_t crc = crc32_update(0xFFFFFFFFu, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Crc32Update(benchmark::State& state) { crc32_update_over(state, kCrcBuffer, 1); }
BENCHMARK(BM_Crc32Update);

// One 5120-byte file in one call: the fold set-up and tail weigh more here.
constexpr size_t kCrcSmallBuffer = 5120;

void BM_Crc32UpdateSmall(benchmark::State& state) { crc32_update_over(state, kCrcSmallBuffer, 2); }
BENCHMARK(BM_Crc32UpdateSmall);

void BM_Crc32Bytewise(benchmark::State& state) {
  const std::vector<unsigned char> data = pseudo_random_bytes(kCrcBuffer, 1);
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
  std::vector<std::string> keywords;
  std::vector<std::vector<int>> members;
  KeywordSet sets[kSets];
  std::vector<unsigned char> program;  // random bytes, zero bytes included
  std::vector<unsigned char> text;     // words and keywords, no zero byte
};

uint64_t next(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state >> 33;
}

const KeywordWorkload& workload() {
  static KeywordWorkload* built = [] {
    auto* w = new KeywordWorkload();
    uint64_t seed = 12345;
    std::set<std::string> distinct;
    while (distinct.size() < 300) {
      std::string word(4 + next(&seed) % 7, 'a');
      for (char& c : word) c = static_cast<char>('a' + next(&seed) % 26);
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      distinct.insert(word);
    }
    w->keywords.assign(distinct.begin(), distinct.end());
    for (int s = 0; s < kSets; ++s) {
      std::set<int> chosen;
      while (chosen.size() < 10) chosen.insert(static_cast<int>(next(&seed) % w->keywords.size()));
      w->members.emplace_back(chosen.begin(), chosen.end());
      for (int k = 0; k < kKeywordSlots; ++k) w->sets[s].keywords[k] = w->keywords[w->members[s][k]].c_str();
    }
    w->program = pseudo_random_bytes(kFileBytes, 7);
    std::string text;
    while (text.size() < kFileBytes) {
      if (next(&seed) % 20 == 0) {
        text += w->keywords[next(&seed) % w->keywords.size()];
      } else {
        std::string word(2 + next(&seed) % 7, 'a');
        for (char& c : word) c = static_cast<char>('a' + next(&seed) % 26);
        text += word;
      }
      text += ' ';
    }
    w->text.assign(text.begin(), text.begin() + kFileBytes);
    // Nine keywords of every set into the program file, the tenth never.
    size_t at = 0;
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

void BM_KeywordIndexBuild(benchmark::State& state) {
  const KeywordWorkload& w = workload();
  for (auto _ : state) {
    KeywordIndex index;
    build_keyword_index(w.sets, kSets, &index);
    benchmark::DoNotOptimize(index.narrow ? static_cast<void*>(index.next16.data()) : index.next32.data());
  }
}
BENCHMARK(BM_KeywordIndexBuild);

void keyword_match(benchmark::State& state, bool program) {
  const KeywordWorkload& w = workload();
  const std::vector<unsigned char>& data = program ? w.program : w.text;
  KeywordIndex index;
  build_keyword_index(w.sets, kSets, &index);
  const int expected = keyword_sets_match_reference(w.sets, kSets, data.data(), kFileBytes, program);
  if (keyword_sets_match(&index, data.data(), kFileBytes, program) != expected)
    state.SkipWithError("index and reference disagree");
  for (auto _ : state) {
    int set = keyword_sets_match(&index, data.data(), kFileBytes, program);
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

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

}  // namespace

BENCHMARK_MAIN();
