#include "core/keywords.h"

#include <gtest/gtest.h>

#include "reference_search.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/detect.h"

namespace {

// Keyword sets held as strings, seen through KeywordSet pointers.
struct Sets {
  explicit Sets(std::vector<std::vector<std::string>> words) : text(std::move(words)) {
    for (const auto& set_words : text) {
      KeywordSet set{};
      for (size_t k = 0; k < set_words.size(); ++k) set.keywords[k] = set_words[k].c_str();
      sets.push_back(set);
    }
  }
  std::vector<std::vector<std::string>> text;
  std::vector<KeywordSet> sets;
};

// Both searches, which must agree; returns the fast one's answer.
int both(const Sets& sets, const std::string& data, bool byte_search) {
  KeywordIndex index{};
  build_keyword_index(sets.sets.data(), static_cast<int>(sets.sets.size()), &index);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const int size = static_cast<int>(data.size());
  const int fast = keyword_sets_match(&index, bytes, size, byte_search);
  EXPECT_EQ(fast, keyword_sets_match_reference(sets.sets.data(), static_cast<int>(sets.sets.size()), bytes,
                                               size, byte_search))
      << data;
  return fast;
}

TEST(ExtensionRule, OnlyExeOrComAfterTheFirstDotGetTheByteSearch) {
  struct Case {
    const char* name;
    bool program;
  } cases[] = {
      {"A.EXE", true},  {"B.COM", true},   {"A.B.EXE", false}, {"EXE", false},
      {"A.EX", false},  {"A.EXEC", false}, {"A.", false},      {".COM", true},
      {"A.exe", false}, {"A.COM ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_program_name(c.name), c.program) << c.name;
}

TEST(KeywordSearch, SetMatchesWhenEveryKeywordOccursAnywhere) {
  const Sets sets({{"free", "call", "node", "baud", "modem"}});
  EXPECT_EQ(both(sets, "modem baud node call free", false), 1);
  EXPECT_EQ(both(sets, "freecallnodebaudmodem", false), 1);
  EXPECT_EQ(both(sets, "free call node baud mode", false), 0);
  // Exact and case-sensitive.
  EXPECT_EQ(both(sets, "FREE call node baud modem", false), 0);
}

TEST(KeywordSearch, TextSearchStopsAtTheFirstZeroByteAndByteSearchDoesNot) {
  const Sets sets({{"aa", "bb", "cc", "dd", "ee"}});
  const std::string data = std::string("aa bb cc dd") + '\0' + "ee";
  EXPECT_EQ(both(sets, data, false), 0);
  EXPECT_EQ(both(sets, data, true), 1);
  // A keyword that ends the data matches in both.
  EXPECT_EQ(both(sets, "aa bb cc dd ee", false), 1);
  EXPECT_EQ(both(sets, "aa bb cc dd ee", true), 1);
  // A zero byte inside a keyword's place breaks it in both.
  EXPECT_EQ(both(sets, std::string("aa bb cc dd e") + '\0' + "e", true), 0);
}

TEST(KeywordSearch, FirstMatchingSetInOrderWins) {
  const Sets sets({{"x1", "x2", "x3", "x4", "x5"},
                   {"a", "b", "c", "d", "e"},
                   {"a", "b", "c", "d", "e", "f"}});
  EXPECT_EQ(both(sets, "abcdef", false), 2);
  EXPECT_EQ(both(sets, "x1x2x3x4x5 abcdef", false), 1);
  EXPECT_EQ(both(sets, "abcd", false), 0);
  // A keyword named twice in a set is one keyword to find.
  const Sets repeated({{"x1", "x2", "x3", "x4", "x5", "x6"}, {"rr", "rr", "rr", "ss", "tt"}});
  EXPECT_EQ(both(repeated, "ss tt rr", false), 2);
  EXPECT_EQ(both(repeated, "ss tt r", false), 0);
}

TEST(KeywordSearch, OverlappingAndNestedKeywordsAreAllFound) {
  // One occurrence serves several keywords; suffixes and prefixes of one
  // another are each found.
  const Sets sets({{"abc", "bc", "c", "abcd", "ab"}, {"she", "he", "hers", "his", "s"}});
  EXPECT_EQ(both(sets, "abcd", false), 1);
  EXPECT_EQ(both(sets, "ushers his", false), 2);
  EXPECT_EQ(both(sets, "usher his", false), 0);
}

TEST(KeywordSearch, NoSetsFindNothing) {
  const Sets sets({});
  EXPECT_EQ(both(sets, "anything", false), 0);
}

TEST(KeywordSearch, TheLargestConfigurationTakesWideStates) {
  // 100 sets of 10 distinct keywords of 128 bytes: 128,000 keyword bytes,
  // more states than 16 bits can number.
  std::mt19937 random(5);
  std::vector<std::vector<std::string>> words(100, std::vector<std::string>(10));
  for (auto& set : words) {
    for (auto& keyword : set) {
      for (int i = 0; i < 128; ++i) keyword += static_cast<char>('a' + random() % 2);
    }
  }
  const Sets sets(words);
  KeywordIndex index{};
  build_keyword_index(sets.sets.data(), 100, &index);
  EXPECT_FALSE(index.narrow);
  std::string data;
  for (const std::string& keyword : words[42]) data += keyword + "ab";
  EXPECT_EQ(both(sets, data, false), 43);
  EXPECT_EQ(both(sets, data.substr(1), true), 0);
  const Sets small({{"free", "call", "node", "baud", "modem"}});
  build_keyword_index(small.sets.data(), 1, &index);
  EXPECT_TRUE(index.narrow);
  EXPECT_EQ(both(small, "modem baud node call free", false), 1);
}

TEST(KeywordSearch, AKeywordIsFoundAtEveryPlaceInTheData) {
  // The search walks stretches of the data side by side; a keyword is found
  // wherever it lies, across the seams between stretches too, for every
  // length of data from the keyword's own up, and for a few long ones.
  struct Case {
    int keyword_bytes;
    int longest_data;  // every length from keyword_bytes to this
    int long_data;     // and this one
  } cases[] = {{1, 70, 301}, {2, 70, 300}, {3, 80, 1000}, {20, 120, 2000}, {128, 260, 5120}};
  for (const Case& c : cases) {
    std::string keyword(static_cast<size_t>(c.keyword_bytes), 'k');
    keyword.back() = 'z';
    // The one keyword of the only set: the longest keyword is this one.
    const Sets sets({{keyword}});
    KeywordIndex index{};
    build_keyword_index(sets.sets.data(), 1, &index);
    std::vector<int> lengths;
    for (int length = c.keyword_bytes; length <= c.longest_data; ++length) lengths.push_back(length);
    lengths.push_back(c.long_data);
    for (int length : lengths) {
      for (int at = 0; at + c.keyword_bytes <= length; ++at) {
        std::string data(static_cast<size_t>(length), 'k');
        data.replace(static_cast<size_t>(at), keyword.size(), keyword);
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        for (bool byte_search : {false, true}) {
          ASSERT_EQ(keyword_sets_match(&index, bytes, length, byte_search), 1)
              << c.keyword_bytes << " in " << length << " at " << at;
        }
        // A keyword that the end of the searched bytes cuts short is no
        // match, whatever the bytes after them.
        if (at + c.keyword_bytes == length) {
          ASSERT_EQ(keyword_sets_match(&index, bytes, length - 1, true), 0) << c.keyword_bytes << " cut at " << at;
        }
        // One byte short of the whole keyword is no match.
        data[static_cast<size_t>(at + c.keyword_bytes - 1)] = 'k';
        ASSERT_EQ(keyword_sets_match(&index, bytes, length, true), 0)
            << c.keyword_bytes << " in " << length << " at " << at;
      }
    }
  }
}

TEST(KeywordSearch, FastSearchAgreesWithTheReferenceOnRandomData) {
  // Small alphabets make overlaps and near-misses frequent.
  std::mt19937 random(20260201);
  auto text = [&](int length, int alphabet) {
    std::string s;
    for (int i = 0; i < length; ++i) s += static_cast<char>('a' + random() % alphabet);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const int alphabet = 2 + static_cast<int>(random() % 4);
    std::vector<std::vector<std::string>> words(1 + random() % 6);
    for (auto& set : words) {
      set.resize(5 + random() % 6);
      for (auto& keyword : set) keyword = text(1 + static_cast<int>(random() % 4), alphabet);
    }
    const Sets sets(words);
    KeywordIndex index{};
    build_keyword_index(sets.sets.data(), static_cast<int>(sets.sets.size()), &index);
    for (int file = 0; file < 20; ++file) {
      std::string data = text(static_cast<int>(random() % 60), alphabet);
      if (!data.empty() && random() % 3 == 0) data[random() % data.size()] = '\0';
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      for (bool byte_search : {false, true}) {
        ASSERT_EQ(keyword_sets_match(&index, bytes, static_cast<int>(data.size()), byte_search),
                  keyword_sets_match_reference(sets.sets.data(), static_cast<int>(sets.sets.size()), bytes,
                                               static_cast<int>(data.size()), byte_search))
            << "round " << round << " file " << file;
      }
    }
  }
}

TEST(KeywordSearch, TheStartFilterAgreesWithTheReferenceWhereKeywordsAreRare) {
  // Keywords that begin with a capital or a byte above 127, in lower-case
  // text: few places pass the filter of the first bytes, at every place of
  // a 16-byte block and in the tail.
  std::mt19937 random(20261222);
  auto pick = [&](const char* alphabet) { return alphabet[random() % std::strlen(alphabet)]; };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::vector<std::string>> words(1 + random() % 4);
    const int shortest = 1 + static_cast<int>(random() % 4);
    for (auto& set : words) {
      set.resize(5);
      for (auto& keyword : set) {
        keyword = pick("AB\x80\xC4\xFF");
        const int length = shortest + static_cast<int>(random() % 3);
        while (static_cast<int>(keyword.size()) < length) keyword += pick("abc");
      }
    }
    const Sets sets(words);
    KeywordIndex index{};
    build_keyword_index(sets.sets.data(), static_cast<int>(sets.sets.size()), &index);
    for (int file = 0; file < 20; ++file) {
      std::string data;
      const int length = static_cast<int>(random() % 120);
      while (static_cast<int>(data.size()) < length) {
        if (random() % 6 == 0) data += words[random() % words.size()][random() % 5];
        else data += pick(random() % 8 == 0 ? "AB\x80\xC4\xFF" "abc" : "abc ");
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      // The whole data, and a part of it: the bytes after the part, keywords
      // among them, are never looked at.
      const int whole = static_cast<int>(data.size());
      for (int size : {whole, static_cast<int>(random() % (whole + 1))}) {
        for (bool byte_search : {false, true}) {
          ASSERT_EQ(keyword_sets_match(&index, bytes, size, byte_search),
                    keyword_sets_match_reference(sets.sets.data(), static_cast<int>(sets.sets.size()), bytes, size,
                                                 byte_search))
              << "round " << round << " size " << size << " data " << data;
        }
      }
    }
  }
}

TEST(KeywordSearch, EveryStepOfTheStartFilterAgreesWithTheReferenceAtItsSeams) {
  // Each filter step the processor allows (64, 32 or 16 places at once) and
  // the automaton alone (0), on data of every length about each multiple of
  // 16 up to four steps of 64, so that the places past the last whole step
  // (the data's last width - 1 bytes hold none) fall at every place of a
  // step. A keyword is planted at the start, at the end and on both sides of
  // every seam between steps. Each keyword stands alone in a set, so that
  // the answer names the first one found.
  struct Group {
    int width;  // bytes the filter looks at: those of the shortest keyword, at most 3
    std::vector<std::string> keywords;
  } groups[] = {
      {1, {"\xE9", "Q", "Zz\x80"}},
      {2, {"\xC4\x80", "Qu", "Zebra"}},
      {3, {"Abc", "\xFF\xFE" "x", "Quartz", "A keyword longer than 16 bytes"}},
  };
  std::vector<int> lengths;
  for (int sixteens = 0; sixteens <= 16; ++sixteens) {
    for (int off = -3; off <= 3; ++off) {
      if (sixteens * 16 + off >= 1) lengths.push_back(sixteens * 16 + off);
    }
  }
  std::mt19937 random(20270105);
  for (const Group& group : groups) {
    std::vector<std::vector<std::string>> alone;
    std::string near_misses;
    for (const std::string& keyword : group.keywords) {
      alone.push_back({keyword});
      near_misses += keyword;
    }
    const Sets sets(alone);
    const int count = static_cast<int>(sets.sets.size());
    KeywordIndex index{};
    build_keyword_index(sets.sets.data(), count, &index);
    ASSERT_EQ(index.start_width, group.width);
    const int widest = index.start_step;
    ASSERT_TRUE(widest == 0 || widest == 16 || widest == 32 || widest == 64) << widest;
    std::vector<int> steps{0};
    for (int step : {16, 32, 64}) {
      if (step <= widest) steps.push_back(step);
    }
    for (bool byte_search : {false, true}) {
      for (int length : lengths) {
        // Any byte, zero only in a byte search; every fourth one from the
        // keywords, so that places pass the filter and fail the comparison.
        std::string background(static_cast<size_t>(length), '\0');
        for (char& c : background) {
          c = random() % 4 == 0 ? near_misses[random() % near_misses.size()]
                                : static_cast<char>(byte_search ? random() % 256 : 1 + random() % 255);
        }
        for (const std::string& keyword : group.keywords) {
          const int bytes = static_cast<int>(keyword.size());
          std::vector<int> offsets;
          for (int at = 0; at + bytes <= length; ++at) {
            const int in_step = at % 16;
            const int end_in_step = (at + bytes) % 16;
            if (at < 3 || at + bytes > length - 3 || in_step < 2 || in_step > 13 || end_in_step < 2 ||
                end_in_step > 13)
              offsets.push_back(at);
          }
          // The keyword with its last byte changed: all its other bytes
          // pass the comparison.
          std::string near_miss = keyword;
          near_miss.back() = static_cast<char>(near_miss.back() ^ 0x21);
          for (int at : offsets) {
            // The keyword, its near miss, and in a text search the keyword
            // with a zero byte just before it, on its last byte and just
            // after it; each with whether the keyword is to be found.
            std::string planted = background;
            planted.replace(static_cast<size_t>(at), keyword.size(), keyword);
            std::string missed = background;
            missed.replace(static_cast<size_t>(at), near_miss.size(), near_miss);
            std::vector<std::pair<std::string, bool>> variants{{planted, true}, {missed, false}};
            for (int zero : {at - 1, at + bytes - 1, at + bytes}) {
              if (byte_search || zero < 0 || zero >= length) continue;
              std::string data = planted;
              data[static_cast<size_t>(zero)] = '\0';
              variants.emplace_back(data, zero == at + bytes);
            }
            for (const auto& [data, found] : variants) {
              // Exactly the bytes searched, so that a sanitizer build sees
              // any read past them.
              const std::vector<unsigned char> exact(data.begin(), data.end());
              const unsigned char* bytes_of = exact.data();
              const int expected = keyword_sets_match_reference(sets.sets.data(), count, bytes_of, length, byte_search);
              if (found) {
                ASSERT_NE(expected, 0) << "the reference finds the planted keyword";
              }
              for (int step : steps) {
                index.start_step = step;
                ASSERT_EQ(keyword_sets_match(&index, bytes_of, length, byte_search), expected)
                    << "step " << step << " keyword " << keyword << " length " << length << " at " << at
                    << (found ? "" : " (not to be found)") << (byte_search ? " byte" : " text") << " search";
              }
            }
          }
        }
      }
    }
  }
}

TEST(KeywordSearch, ACrowdOfPlacesToFollowHandsTheSearchToTheAutomaton) {
  // Places that pass the filter before and after one occurrence of a keyword
  // whose suffixes are keywords too: wherever the filtered search gives up,
  // the automaton finds all of them.
  const Sets sets({{"Habc", "abc", "bc", "c", "Hab"}});
  KeywordIndex index{};
  build_keyword_index(sets.sets.data(), 1, &index);
  for (int before = 0; before < 300; ++before) {
    for (int after : {0, 1, 40, 400}) {
      const std::string data = std::string(static_cast<size_t>(before), 'c') + "Habc" + std::string(static_cast<size_t>(after), 'H');
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      ASSERT_EQ(keyword_sets_match(&index, bytes, static_cast<int>(data.size()), true), 1) << before << " " << after;
    }
  }
}

TEST(KeywordSearch, AFoldedIndexMatchesWithoutRegardToCaseAndAPlainOneDoesNot) {
  struct Case {
    std::string data;
    bool byte_search;
    int plain;   // the set found by the index as configured
    int folded;  // the set found by the folded index
  } cases[] = {
      {"SYSOP node Baud", false, 1, 1},
      {"sYsOp NODE baud", false, 0, 1},
      {"sysop node baud", false, 0, 1},
      {"sysop node bau", false, 0, 0},
      // Only a-z fold: an accented letter or a digit is itself.
      {"SYSOP node Baud \xe9", false, 1, 1},
      {"SYSOP node B\xc1ud", false, 0, 0},
      {std::string("sYsOp\0node baud", 15), false, 0, 0},
      {std::string("sYsOp\0node baud", 15), true, 0, 1},
  };
  const Sets sets({{"SYSOP", "node", "Baud"}});
  KeywordIndex plain{};
  build_keyword_index(sets.sets.data(), 1, &plain);
  KeywordIndex folded{};
  build_folded_keyword_index(sets.sets.data(), 1, &folded);
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.data.data());
    const int size = static_cast<int>(c.data.size());
    EXPECT_EQ(keyword_sets_match(&plain, bytes, size, c.byte_search), c.plain) << c.data;
    EXPECT_EQ(keyword_sets_match(&folded, bytes, size, c.byte_search), c.folded) << c.data;
  }
}

TEST(KeywordSearch, FoldedKeywordsThatDifferOnlyInCaseAreOneKeyword) {
  const Sets sets({{"Sysop", "SYSOP", "sysop"}, {"ratio", "RATIO"}});
  KeywordIndex folded{};
  build_folded_keyword_index(sets.sets.data(), 2, &folded);
  const std::string data = "rAtIo";
  EXPECT_EQ(keyword_sets_match(&folded, reinterpret_cast<const unsigned char*>(data.data()), 5, false), 2);
  EXPECT_EQ(folded.keyword_text, "SYSOPRATIO");
}

}  // namespace
