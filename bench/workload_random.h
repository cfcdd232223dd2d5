// The seeded draws that the benchmark workloads are made from: the same
// bytes on every host for a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// splitmix64: small, fast and the same on every host.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  uint64_t range(uint64_t low, uint64_t high) { return low + next() % (high - low + 1); }
  bool chance(uint64_t one_in) { return next() % one_in == 0; }
};

// A word of low to high lower-case letters, its first one a capital when asked.
inline std::string pseudo_word(Random* random, int low, int high, bool capital) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string word;
  int length = static_cast<int>(random->range(static_cast<uint64_t>(low), static_cast<uint64_t>(high)));
  for (int i = 0; i < length; ++i) word.push_back(kLetters[random->next() % 26]);
  if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// Text of exactly size bytes: words, lines of about 70 characters, and now
// and then (one word in 150) one of the keywords.
inline std::string text_content(const std::vector<std::string>& words, const std::vector<std::string>& keywords,
                                size_t size, Random* random) {
  std::string text;
  size_t line = 0;
  while (text.size() < size) {
    const std::string& word =
        random->chance(150) ? keywords[random->next() % keywords.size()] : words[random->next() % words.size()];
    text += word;
    line += word.size() + 1;
    if (line > 70) {
      text += "\r\n";
      line = 0;
    } else {
      text += ' ';
    }
  }
  text.resize(size);
  return text;
}

// size random bytes, eight from each draw.
inline std::string random_bytes(size_t size, Random* random) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t value = random->next();
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
  }
  return bytes;
}
