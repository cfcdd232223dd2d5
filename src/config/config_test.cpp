// The configuration reader on lines given to it: the fields each key sets,
// the keys it does not know and the line of each error it returns.
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/exit_codes.h"

namespace {

// The file's text, read as fgets reads it, from the start again on rewind.
struct Text {
  std::string bytes;
  size_t position = 0;
  // What rewind_text answers. False stands in for a source that cannot start again, which
  // parse_config reports as kConfigNotFound.
  bool can_rewind = true;
  // Chooses the allocator in parse: take_memory, or no_memory, which answers null.
  bool has_memory = true;
};

// Keeps the contract of ConfigSource::read_line: at most size - 1 bytes, the line feed included,
// and false only when nothing was left to read. A last line without a line feed is still
// delivered.
bool read_line(void* context, char* buffer, int size) {
  Text* text = static_cast<Text*>(context);
  if (text->position >= text->bytes.size()) return false;
  int n = 0;
  while (n < size - 1 && text->position < text->bytes.size()) {
    const char c = text->bytes[text->position++];
    buffer[n++] = c;
    if (c == '\n') break;
  }
  // The mark lands on buffer[size - 1] only when size - 1 bytes were copied. next_read depends on
  // this: it puts a 1 there beforehand and looks whether it was overwritten.
  buffer[n] = '\0';
  return true;
}

bool rewind_text(void* context) {
  Text* text = static_cast<Text*>(context);
  text->position = 0;
  return text->can_rewind;
}

// The memory of every run of a test: taken zero-filled, given back at its end.
std::vector<std::unique_ptr<char[]>> taken;

void* take_memory(size_t bytes) {
  // make_unique zero-fills the array, as take_memory must. The blocks have to outlive parse, since
  // the keyword pointers in Config point into them; growth of the vector moves only the owners,
  // not the blocks.
  taken.push_back(std::make_unique<char[]>(bytes));
  return taken.back().get();
}

void* no_memory(size_t) { return nullptr; }

struct Parsed {
  int status;
  // On the heap so that its address stays the same when a Parsed is moved: checker_program and
  // checker_argv point into this Config's own chk_cmd_line.
  std::unique_ptr<Config> config = std::make_unique<Config>();
  ConfigReport report;
};

// Runs the reader over its own copy of text. The source points at that local copy only during the
// call; Config keeps copies of the values, so nothing in the result refers to it.
Parsed parse(Text text, bool keep_path_case = false) {
  ConfigSource source = {&text, read_line, rewind_text, text.has_memory ? take_memory : no_memory};
  source.keep_path_case = keep_path_case;
  Parsed parsed;
  parsed.status = parse_config(source, parsed.config.get(), &parsed.report);
  return parsed;
}

std::string keywords_of(const KeywordSet& set) {
  std::string out;
  // A full set has no closing null entry, hence the bound; a shorter one ends at the null left by
  // the zeroed defaults.
  for (int i = 0; i < kKeywordSlots && set.keywords[i] != nullptr; ++i) out += std::string(set.keywords[i]) + "|";
  return out;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseConfig, EachKeySetsItsFieldAndNothingSetGivesTheDefaults) {
  const Parsed none = parse({""});
  ASSERT_EQ(none.status, 0);
  const Config& d = *none.config;
  EXPECT_EQ(d.disk_buffer_size, kDiskBufferSize);
  EXPECT_EQ(std::string(d.log_file) + d.storage_dir + d.ads_db + d.name_list + d.chk_cmd_line, "");
  // The three flags as decimal digits, database, name, keyword: 11 is 0, 1, 1, the defaults.
  EXPECT_EQ(d.store_db_match * 100 + d.store_name_match * 10 + d.store_keyword_match, 11);
  EXPECT_EQ(d.checker_program, nullptr);
  EXPECT_EQ(d.keyword_set_count, 0);

  // The lines also vary in form: a lower-case key, leading and trailing blanks, a tab before the
  // value, and option words in either case, of which only the first letter counts.
  const Parsed all = parse({"log_file c:\\Logs\\Purgex.log\n"
                            "  STORAGE_DIR\t d:\\ads\\  \n"
                            "NO_AD_ERRLEV 7\n"
                            "AD_ERRLEV -3\n"
                            "DB_DISP store\n"
                            "NAME_DISP Delete\n"
                            "KEYWORD_DISP d\n"
                            "ADS_DB Ads.db\n"
                            "NAME_LIST names.LST\n"
                            "CHK_CMD_LINE  Scan.exe /Q  @FILE@\n"});
  ASSERT_EQ(all.status, 0);
  const Config& c = *all.config;
  EXPECT_STREQ(c.log_file, "C:\\LOGS\\PURGEX.LOG");
  EXPECT_STREQ(c.storage_dir, "D:\\ADS\\");
  EXPECT_EQ(c.no_ad_errlev, 7);
  EXPECT_EQ(c.ad_errlev, -3);
  // All three flags turned from their defaults: 1, 0, 0.
  EXPECT_EQ(c.store_db_match * 100 + c.store_name_match * 10 + c.store_keyword_match, 100);
  EXPECT_STREQ(c.ads_db, "ADS.DB");
  EXPECT_STREQ(c.name_list, "NAMES.LST");
  ASSERT_NE(c.checker_program, nullptr);
  // The command line keeps its case, unlike the paths above.
  EXPECT_STREQ(c.checker_program, "Scan.exe");
  // Three tokens, of which the program is not counted; so checker_argv[checker_argc] is the last
  // argument and the entry after it is null.
  ASSERT_EQ(c.checker_argc, 2);
  EXPECT_STREQ(c.checker_argv[1], "/Q");
  EXPECT_STREQ(c.checker_argv[2], "@FILE@");
  EXPECT_EQ(c.checker_argv[3], nullptr);
  EXPECT_TRUE(all.report.unknown_keys.empty());

  const Parsed kept = parse({"ADS_DB Ads.db\nLOG_FILE c:\\Logs\\Purgex.log\n"}, true);
  EXPECT_STREQ(kept.config->ads_db, "Ads.db");
  EXPECT_STREQ(kept.config->log_file, "c:\\Logs\\Purgex.log");
}

TEST(ParseConfig, UnknownKeysAreReportedByLineAndTheRestIsRead) {
  const Parsed p = parse({"; a comment\n"
                          "\n"
                          "   \n"
                          "colour blue\n"
                          ";ADS_DB skipped.db\n"
                          "ADS_DB X.DB\n"
                          "ADS-DB Y.DB\n"
                          "Log_File\n"});
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.report.unknown_keys.size(), 2u);
  EXPECT_EQ(p.report.unknown_keys[0].line, 4);
  EXPECT_EQ(p.report.unknown_keys[0].text, "COLOUR");
  EXPECT_EQ(p.report.unknown_keys[1].line, 7);
  EXPECT_EQ(p.report.unknown_keys[1].text, "ADS-DB");
  EXPECT_STREQ(p.config->ads_db, "X.DB");
  // A known key without a value is no unknown key; it sets its field to the empty string.
  EXPECT_STREQ(p.config->log_file, "");
  EXPECT_EQ(p.report.error_line, 0);
}

// Of an over-long line only its first kConfigLineChars bytes count; the rest
// is no line of its own, so the lines after it keep their numbers.
TEST(ParseConfig, AnOverLongLineCountsByItsStartAndKeepsTheLineNumbers) {
  const std::string tail = "\nTAIL x\n";
  const Parsed p = parse({"ADS_DB " + repeat("A", 400) + " NAME_LIST lost\nmystery 1" + tail});
  ASSERT_EQ(p.status, 0);
  // The value is what the line's counted bytes hold after the key, cut to a path.
  const int value_chars = kConfigLineChars - static_cast<int>(std::strlen("ADS_DB "));
  // The smaller limit depends on the build: 253 - 7 leaves 246 value characters, cut to 143 with
  // DOS paths but kept whole with OS/2 paths of 259.
  EXPECT_EQ(std::string(p.config->ads_db), repeat("A", std::min(value_chars, kPathChars)));
  EXPECT_STREQ(p.config->name_list, "");
  ASSERT_EQ(p.report.unknown_keys.size(), 2u);
  EXPECT_EQ(p.report.unknown_keys[0].line, 2);
  EXPECT_EQ(p.report.unknown_keys[0].text, "MYSTERY");
  EXPECT_EQ(p.report.unknown_keys[1].line, 3);
}

TEST(ParseConfig, KeywordSetsAreReadInOrderAndEachLimitGivesItsErrorAndLine) {
  const std::string five = "KEYWORDS a,b,c,d,e\n";
  // The length cases turn on ",b,c,d,e", which is 8 characters: 120 k's make a value of exactly
  // 128, and 121 make 129, which is refused. With 101 sets the last one still gets a text slot and
  // is refused on its own line, 101, before the second pass reaches LOG_FILE.
  const struct {
    const char* what;
    std::string text;
    int status;
    int error_line;
  } cases[] = {
      {"five", five, 0, 0},
      {"ten, empty pieces no keyword", "KEYWORDS ,a,,b,c,d,e,f,g,h,i,j,\n", 0, 0},
      {"a value of the longest length", "KEYWORDS " + repeat("k", kKeywordChars - 8) + ",b,c,d,e\n", 0, 0},
      {"the most sets", repeat(five, kMaxKeywordSets), 0, 0},
      {"four", "X 1\nKEYWORDS a,b,c,d\n", kTooFewKeywords, 2},
      {"eleven", five + "KEYWORDS a,b,c,d,e,f,g,h,i,j,k\n", kTooManyKeywords, 2},
      {"a value too long", five + "KEYWORDS " + repeat("k", kKeywordChars - 7) + ",b,c,d,e\n",
       kKeywordLineTooLong, 2},
      {"one set too many", repeat(five, kMaxKeywordSets + 1) + "LOG_FILE X\n", kTooManyKeywordSets,
       kMaxKeywordSets + 1},
  };
  for (const auto& c : cases) {
    const Parsed p = parse({c.text});
    EXPECT_EQ(p.status, c.status) << c.what;
    EXPECT_EQ(p.report.error_line, c.error_line) << c.what;
  }
  // Sets are numbered by KEYWORDS lines alone, so the LOG_FILE line between them leaves no gap.
  const Parsed sets = parse({"KEYWORDS one,two,three,four,five\nLOG_FILE L\nkeywords ,6,7,8,9,10,,\n"});
  ASSERT_EQ(sets.status, 0);
  EXPECT_EQ(sets.config->keyword_set_count, 2);
  EXPECT_EQ(keywords_of(sets.config->keyword_sets[0]), "one|two|three|four|five|");
  EXPECT_EQ(keywords_of(sets.config->keyword_sets[1]), "6|7|8|9|10|");
}

TEST(ParseConfig, ACheckerLineOfTooManyTokensIsRefusedAndALongOneCut) {
  // The program and 14 arguments make 15 tokens, the most that leave the last of the 16 slots for
  // the closing null.
  const std::string tokens = "CHK_CMD_LINE p" + repeat(" a", kCheckerArgSlots - 2) + "\n";
  const Parsed most = parse({tokens});
  ASSERT_EQ(most.status, 0);
  EXPECT_EQ(most.config->checker_argc, kCheckerArgSlots - 2);
  // One token more: the 16th finds 15 already stored and the line is refused. At 31 characters it
  // is well below kCommandChars, so the cut plays no part.
  const Parsed more = parse({"LOG_FILE L\nCHK_CMD_LINE p" + repeat(" a", kCheckerArgSlots - 1) + "\n"});
  EXPECT_EQ(more.status, kCheckerLineTooLong);
  EXPECT_EQ(more.report.error_line, 2);
  // 147 characters without a blank are a single token, cut to 127; the whole line is 160
  // characters, so the limit on a line's length does not interfere.
  const Parsed longest = parse({"CHK_CMD_LINE " + repeat("c", kCommandChars + 20) + "\n"});
  ASSERT_EQ(longest.status, 0);
  EXPECT_EQ(std::strlen(longest.config->checker_program), static_cast<size_t>(kCommandChars));
}

// Memory and the second pass belong to no one line.
TEST(ParseConfig, NoMemoryAndNoSecondPassAreErrorsOfNoLine) {
  // The KEYWORDS line is needed here: without one the reader reserves no text and does not ask for
  // memory.
  Text no_memory{"KEYWORDS a,b,c,d,e\n"};
  no_memory.has_memory = false;
  const Parsed starved = parse(no_memory);
  EXPECT_EQ(starved.status, kOutOfMemory);
  EXPECT_EQ(starved.report.error_line, 0);
  // No KEYWORDS line is needed for this one, as the second pass is started even when there are no
  // sets to read.
  Text once{"LOG_FILE L\n"};
  once.can_rewind = false;
  const Parsed stuck = parse(once);
  EXPECT_EQ(stuck.status, kConfigNotFound);
  EXPECT_EQ(stuck.report.error_line, 0);
}

}  // namespace
