/*
 * Checks the text helpers and the configuration reader against tables of input and expected
 * result. Most reader tests write exact bytes to a scratch file, run read_config on it with the
 * console captured, and then compare the status, the fields of g_config, the warnings and the
 * recorded pauses. g_config, the memory budget and the fake clock are global, so a test that reads
 * several files resets the clock or the budget between them where its checks depend on it.
 * Expected values that depend on the width of Int or the path limit are chosen for the build under
 * test.
 */
#include "target/config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bytes.h"
#include "capture.h"
#include "core/exit_codes.h"
#include "core/text.h"
#include "platform/clock_fake.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

// Tells the build with a 16-bit Int from the wider one; the two differ in number wrapping and path
// length.
constexpr bool kDos = sizeof(Int) == 2;

// The key must be given in upper case, as the reader prints it.
std::string warning(const std::string& key) {
  return crlf("   WARNING: Unknown configuration parameter '" + key + "'\n\n");
}

// Renders one field of g_config as text, so a table can name what it expects.
std::string field(const std::string& name) {
  const Config& c = g_config;
  // Shows a null pointer as "<null>", which keeps it distinct from an empty text and avoids
  // building a string from null.
  auto text = [](const char* p) { return p == nullptr ? std::string("<null>") : std::string(p); };
  if (name == "log_file") return c.log_file;
  if (name == "storage_dir") return c.storage_dir;
  if (name == "ads_db") return c.ads_db;
  if (name == "name_list") return c.name_list;
  if (name == "no_ad_errlev") return std::to_string(c.no_ad_errlev);
  if (name == "ad_errlev") return std::to_string(c.ad_errlev);
  // Three digits in the order database, name, keyword: "011" means that only name and keyword
  // matches are stored.
  if (name == "flags") {
    return std::to_string(c.store_db_match) + std::to_string(c.store_name_match) +
           std::to_string(c.store_keyword_match);
  }
  if (name == "checker_program") return text(c.checker_program);
  if (name == "checker_argc") return std::to_string(c.checker_argc);
  if (name == "checker_argv") {
    std::string out;
    // The bound is tested before the slot is read, so a full array is not overrun. Each token is
    // followed by a bar, so two tokens give "a|b|" and none gives an empty string.
    for (int i = 0; i < kCheckerArgSlots && c.checker_argv[i] != nullptr; ++i) out += c.checker_argv[i] + std::string("|");
    return out;
  }
  if (name == "keyword_set_count") return std::to_string(c.keyword_set_count);
  // The digits after "set" are the index: "set12" reads keyword_sets[12].
  if (name.rfind("set", 0) == 0) {
    const KeywordSet& set = c.keyword_sets[std::stoi(name.substr(3))];
    std::string out;
    for (int i = 0; i < kKeywordSlots && set.keywords[i] != nullptr; ++i) out += set.keywords[i] + std::string("|");
    return out;
  }
  // A mistyped name must fail by itself, since the empty string returned could equal the expected
  // value.
  ADD_FAILURE() << "no such field " << name;
  return "";
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Cuts as the reader does for path values: 244 characters become 143 in the 16-bit build and stay
// 244 in the other.
std::string path_cut(const std::string& text) { return text.substr(0, std::min<size_t>(text.size(), kPathChars)); }

// Gives each test its own directory and a fresh budget and clock. g_config is not cleared here,
// because read_config sets the defaults again whenever the file opens.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_memory_budget();
    fake_clock_reset();
    dir_ = std::filesystem::temp_directory_path() /
           ("purgex-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name repeats when the seed and the test are the same, so leftovers of an interrupted run
    // are removed first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "PURGEX.CFG").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the configuration file byte for byte and reads it; the console
  // output goes to out_.
  int read(const std::string& bytes) {
    // Binary mode keeps CR and zero bytes as given. The temporary stream closes at the end of the
    // statement, so the file is complete before read_config opens it.
    std::ofstream(path_, std::ios::binary) << bytes;
    start_capture();
    int status = read_config(path_.c_str());
    out_ = end_capture();
    return status;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::string out_;
};

// Trimming stops at the first character from the end that is neither a blank nor a line feed, so a
// tab or CR protects what stands before it: "a\t  \n" becomes "a\t".
TEST(TrimTrailingBlanks, CutsOnlyBlanksAndLineFeeds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc  ", "abc"},     {"abc\n", "abc"}, {"a \n \n", "a"},   {"abc\t", "abc\t"}, {"a\t  \n", "a\t"},
      {" \n  \n", ""},      {"", ""},         {"  a b", "  a b"}, {"a\r\n", "a\r"},   {"x;  ", "x;"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    trim_trailing_blanks(text.data());
    // Compared as C strings, because trimming moves the end mark but leaves the std::string's own
    // size unchanged.
    EXPECT_STREQ(text.c_str(), c.out) << "input '" << c.in << "'";
  }
}

TEST(UpperCase, ChangesOnlyLettersAToZ) {
  // Includes the neighbours of both letter ranges, where an off-by-one bound would show, and bytes
  // above 127, which are negative where char is signed.
  std::string text = "az AZ_09{`}@[\xe4\xff";
  upper_case(text.data());
  EXPECT_EQ(text, "AZ AZ_09{`}@[\xe4\xff");
}

// Values that do not fit wrap instead of being clamped. With 16 bits, 70000 gives 70000 - 65536 =
// 4464, and 32768 gives -32768. A sign counts only directly before a digit, so "- 5" and "+-5"
// give 0.
TEST(ParseNumber, ReadsAsAtoiInTheBuildsWidth) {
  struct Case {
    const char* text;
    long os2;
    long dos;
  } cases[] = {
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-3", -3, -3},
      {"  +42", 42, 42},
      {"\t\n\v\f\r 7", 7, 7},
      {"- 5", 0, 0},
      {"+-5", 0, 0},
      {"007", 7, 7},
      {"32767", 32767, 32767},
      {"32768", 32768, -32768},
      {"70000", 70000, 4464},
      {"-70000", -70000, -4464},
      {"65536", 65536, 0},
      {"2147483647", 2147483647, -1},
      {"2147483648", -2147483647L - 1, 0},
      {"4294967296", 0, 0},
      {"99999999999999999999", 1661992959, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_number(c.text), kDos ? c.dos : c.os2) << "text '" << c.text << "'";
}

// One configuration file, the status it gives, the fields it sets and the
// warnings it prints (each with its three-second pause).
struct LineCase {
  const char* what;
  std::string file;
  int status;
  // Only the fields named here are checked; the others may hold anything.
  std::map<std::string, std::string> fields;
  std::vector<std::string> warnings;
};

// The flags start at "011", and a DISP line can only move its flag away from that default: DB_DISP
// turns its flag on with S, the other two turn theirs off with D. So S then D for the database and
// d then s for names give "101", the later lines having no effect.
TEST_F(ConfigTest, LineTable) {
  // Empty pieces are dropped before keywords are counted, so "a,,b,c,,d,e," is a valid set of
  // five, while blanks and tabs belong to the keyword. checker_argc counts the arguments without
  // the program: "check.exe -v @FILE@" gives 2 with three entries in checker_argv.
  const LineCase cases[] = {
      {"comments, empty lines, blank lines",
       "; comment\n\n   \t  \n  ; word\n\t;x y\n;\n",
       0,
       {{"flags", "011"}, {"log_file", ""}, {"keyword_set_count", "0"}, {"checker_program", "<null>"}},
       {}},
      {"path upper-cased", "log_file e:\\logs\\run.log\n", 0, {{"log_file", "E:\\LOGS\\RUN.LOG"}}, {}},
      {"no comment after a value",
       "STORAGE_DIR e:\\ads\\ ; stored ads\n",
       0,
       {{"storage_dir", "E:\\ADS\\ ; STORED ADS"}},
       {}},
      {"equals sign is no separator",
       "LOG_FILE=E:\\RUN.LOG\nADS_DB d:\\ads.db\n",
       0,
       {{"log_file", ""}, {"ads_db", "D:\\ADS.DB"}},
       {"LOG_FILE=E:\\RUN.LOG"}},
      {"unknown keys upper-cased, each warned",
       "foo bar\n  name_listx y\nNAME_LIST n.lst\n",
       0,
       {{"name_list", "N.LST"}},
       {"FOO", "NAME_LISTX"}},
      {"numbers",
       "NO_AD_ERRLEV 12abc\nAD_ERRLEV abc\n",
       0,
       {{"no_ad_errlev", "12"}, {"ad_errlev", "0"}},
       {}},
      {"negative number", "AD_ERRLEV -3\n", 0, {{"ad_errlev", "-3"}}, {}},
      {"number repeated: last wins", "ad_errlev 1\nAd_ErrLev 2\n", 0, {{"ad_errlev", "2"}}, {}},
      {"DB_DISP store", "DB_DISP store\n", 0, {{"flags", "111"}}, {}},
      {"DB_DISP Delete", "DB_DISP Delete\n", 0, {{"flags", "011"}}, {}},
      {"NAME_DISP delete", "NAME_DISP delete\n", 0, {{"flags", "001"}}, {}},
      {"KEYWORD_DISP keep", "KEYWORD_DISP keep\n", 0, {{"flags", "011"}}, {}},
      {"KEYWORD_DISP D", "KEYWORD_DISP D\n", 0, {{"flags", "010"}}, {}},
      {"a later DISP does not undo", "DB_DISP S\nDB_DISP D\nNAME_DISP d\nNAME_DISP s\n", 0, {{"flags", "101"}}, {}},
      {"4 keywords", "KEYWORDS a,b,c,d\n", kTooFewKeywords, {}, {}},
      {"5 keywords", "KEYWORDS a,b,c,d,e\n", 0, {{"set0", "a|b|c|d|e|"}, {"keyword_set_count", "1"}}, {}},
      {"10 keywords", "KEYWORDS 1,2,3,4,5,6,7,8,9,10\n", 0, {{"set0", "1|2|3|4|5|6|7|8|9|10|"}}, {}},
      {"11 keywords", "KEYWORDS 1,2,3,4,5,6,7,8,9,10,11\n", kTooManyKeywords, {}, {}},
      {"empty pieces are no keywords", "KEYWORDS a,,b,c,,d,e,\n", 0, {{"set0", "a|b|c|d|e|"}}, {}},
      {"keywords kept as written",
       "KEYWORDS Free, Call,Modem,Node,Baud\n",
       0,
       {{"set0", "Free| Call|Modem|Node|Baud|"}},
       {}},
      {"blanks and tabs inside and at the ends stay",
       "keywords a b,\tc , d,e;f,g\t\n",
       0,
       {{"set0", "a b|\tc | d|e;f|g\t|"}},
       {}},
      {"commas only", "KEYWORDS ,,,,,,,,\n", kTooFewKeywords, {}, {}},
      {"sets in file order",
       "KEYWORDS a,b,c,d,e\nLOG_FILE x\nKEYWORDS f,g,h,i,j,k\n",
       0,
       {{"set0", "a|b|c|d|e|"}, {"set1", "f|g|h|i|j|k|"}, {"keyword_set_count", "2"}},
       {}},
      {"warnings come before a keyword error", "BAD 1\nKEYWORDS a\n", kTooFewKeywords, {}, {"BAD"}},
      {"path keeps a trailing tab", "LOG_FILE c:\\x.log\t\n", 0, {{"log_file", "C:\\X.LOG\t"}}, {}},
      {"leading blanks and tabs before key and value",
       " \t ads_db \t  a b\n",
       0,
       {{"ads_db", "A B"}},
       {}},
      {"CR LF line ends", "LOG_FILE a\r\nAD_ERRLEV 4\r\n", 0, {{"log_file", "A"}, {"ad_errlev", "4"}}, {}},
      {"no line end at the end of the file", "AD_ERRLEV 9", 0, {{"ad_errlev", "9"}}, {}},
      {"checker command line split",
       "CHK_CMD_LINE check.exe  -v\t@FILE@\n",
       0,
       {{"checker_program", "check.exe"}, {"checker_argv", "check.exe|-v|@FILE@|"}, {"checker_argc", "2"}},
       {}},
      {"checker program alone",
       "CHK_CMD_LINE  Scan.CMD \n",
       0,
       {{"checker_program", "Scan.CMD"}, {"checker_argv", "Scan.CMD|"}, {"checker_argc", "0"}},
       {}},
      {"a later CHK_CMD_LINE replaces the split",
       "CHK_CMD_LINE a b c\nCHK_CMD_LINE d\n",
       0,
       {{"checker_program", "d"}, {"checker_argv", "d|"}, {"checker_argc", "0"}},
       {}},
      {"missing values",
       "LOG_FILE\nSTORAGE_DIR\t\nNO_AD_ERRLEV\nDB_DISP\nNAME_DISP\t\nCHK_CMD_LINE\n",
       0,
       {{"log_file", ""}, {"storage_dir", ""}, {"no_ad_errlev", "0"}, {"flags", "011"}, {"checker_program", "<null>"}},
       {}},
      {"a missing value empties an earlier one",
       "LOG_FILE a\nLOG_FILE\nAD_ERRLEV 5\nAD_ERRLEV \nCHK_CMD_LINE x y\nCHK_CMD_LINE\t\n",
       0,
       {{"log_file", ""}, {"ad_errlev", "0"}, {"checker_program", "<null>"}, {"checker_argv", ""}, {"checker_argc", "0"}},
       {}},
      {"KEYWORDS without a value", "KEYWORDS\t\n", kTooFewKeywords, {}, {}},
      {"a key that is only part of a key name", "LOG 1\nLOG_FILES 2\n", 0, {}, {"LOG", "LOG_FILES"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole table, so pauses recorded by one case would otherwise be
    // counted in the next.
    fake_clock_reset();
    EXPECT_EQ(read(c.file), c.status);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(field(name), value) << name;
    std::string expected;
    for (const std::string& key : c.warnings) expected += warning(key);
    // The whole output is compared, so an extra message or a changed order of warnings fails too.
    EXPECT_EQ(out_, expected);
    // One entry of 3 seconds for each warning: two unknown keys must give {3, 3}. The parentheses
    // matter, as braces would build a list of the two numbers.
    EXPECT_EQ(fake_sleeps(), std::vector<int>(c.warnings.size(), 3));
  }
}

TEST_F(ConfigTest, DefaultsAreSetAgainOnEachRead) {
  // The first read must succeed and change the values, or the defaults found after the second
  // would prove nothing.
  ASSERT_EQ(read("LOG_FILE a\nAD_ERRLEV 3\nDB_DISP S\nNAME_DISP D\nKEYWORDS a,b,c,d,e\nCHK_CMD_LINE x\n"), 0);
  ASSERT_EQ(read("\n"), 0);
  EXPECT_EQ(g_config.disk_buffer_size, kDiskBufferSize);
  EXPECT_EQ(field("log_file"), "");
  EXPECT_EQ(field("ad_errlev"), "0");
  EXPECT_EQ(field("flags"), "011");
  EXPECT_EQ(g_config.keyword_set_count, 0);
  // The keyword text and the pointers into it must both be cleared, so that no set still points at
  // the earlier file's text.
  EXPECT_EQ(g_config.keyword_text, nullptr);
  EXPECT_EQ(field("set0"), "");
  EXPECT_EQ(g_config.checker_program, nullptr);
}

TEST_F(ConfigTest, MissingFileGives102AndLeavesConfigAlone) {
  // Differs from the default 0, so a reset of g_config before the failed open would be noticed.
  g_config.ad_errlev = 77;
  start_capture();
  EXPECT_EQ(read_config((dir_ / "NONE.CFG").string().c_str()), kConfigNotFound);
  EXPECT_EQ(end_capture(), "");
  EXPECT_EQ(g_config.ad_errlev, 77);
  EXPECT_TRUE(fake_sleeps().empty());
}

// A 300-character line is read as its first 253 characters; its other 47
// are skipped, never taken for a line of their own.
TEST_F(ConfigTest, LongLineIsReadAsItsFirst253AndTheRestSkipped) {
  std::string value = repeat("x", 244);
  // Looks like a valid line on purpose: if the rest were read as a line of its own, ad_errlev
  // would become 7 instead of staying 0.
  std::string tail = "AD_ERRLEV 7" + std::string(36, ' ');
  ASSERT_EQ(("LOG_FILE " + value).size(), 253u);
  ASSERT_EQ(tail.size(), 47u);
  EXPECT_EQ(read("LOG_FILE " + value + tail + "\nNO_AD_ERRLEV 4\n"), 0);
  EXPECT_EQ(field("log_file"), path_cut(repeat("X", 244)));
  // The lengths are written out here, because the line above takes its expected value from
  // kPathChars, the constant being tested.
  EXPECT_EQ(std::string(g_config.log_file).size(), kDos ? 143u : 244u);
  EXPECT_EQ(field("ad_errlev"), "0");
  EXPECT_EQ(field("no_ad_errlev"), "4");
  EXPECT_EQ(out_, "");
}

// Over-long comments and values give no warning and no pause, whatever
// their length, and the lines after them are read.
TEST_F(ConfigTest, TheRestOfAnOverLongLineGivesNoWarning) {
  // The last case has no blank within 253 characters, so the cut line is one unknown key of that
  // length; the other 347 characters must not give a second warning.
  const struct {
    std::string first_line;
    std::string warnings;
  } cases[] = {
      {"; " + repeat("comment, ", 555), ""},
      {"LOG_FILE " + repeat("y", 5000), ""},
      {"BOGUS " + repeat("z", 1000), warning("BOGUS")},
      {repeat("w", 600), warning(std::string(253, 'W'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line.substr(0, 12));
    fake_clock_reset();
    EXPECT_EQ(read(c.first_line + "\nAD_ERRLEV 9\n"), 0);
    EXPECT_EQ(out_, c.warnings);
    EXPECT_EQ(fake_sleeps().size(), c.warnings.empty() ? 0u : 1u);
    EXPECT_EQ(field("ad_errlev"), "9");
  }
}

TEST_F(ConfigTest, LineOfExactly253CharactersLeavesAnEmptyRest) {
  // The key and its blank take 10 characters, the value 243. Only the line feed is left to skip,
  // and skipping more would lose the AD_ERRLEV line.
  std::string line = "NAME_LIST " + repeat("n", 243);
  ASSERT_EQ(line.size(), 253u);
  EXPECT_EQ(read(line + "\nAD_ERRLEV 1\n"), 0);
  EXPECT_EQ(field("name_list"), path_cut(repeat("N", 243)));
  EXPECT_EQ(field("ad_errlev"), "1");
  EXPECT_EQ(out_, "");
}

TEST_F(ConfigTest, PathIsCutToTheBuildsWidth) {
  // The first three lengths lie around the 16-bit build's limit of 143: the last to fit with room,
  // the last to fit and the first to be cut. The other build keeps all four whole.
  for (int length : {142, 143, 144, 200}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(read("ADS_DB " + repeat("a", length) + "\n"), 0);
    EXPECT_EQ(field("ads_db"), path_cut(repeat("A", length)));
  }
}

// A file whose lines end in CR alone is one long line, read 253 at a time.
TEST_F(ConfigTest, CarriageReturnOnlyFileIsOneLongLine) {
  EXPECT_EQ(read("LOG_FILE a\rAD_ERRLEV 5\r"), 0);
  // A lone CR is ordinary text, so the second key becomes part of the path and is upper-cased with
  // it.
  EXPECT_EQ(field("log_file"), "A\rAD_ERRLEV 5\r");
  EXPECT_EQ(field("ad_errlev"), "0");
  // Only the first 253-character piece begins with a key; the others are
  // unknown keys cut from the middle of the text.
  EXPECT_EQ(read(repeat("STORAGE_DIR s\r", 100)), 0);
  // "STORAGE_DIR " takes 12 of the 253 characters, which leaves 241 for the value before the path
  // limit applies.
  EXPECT_EQ(std::string(g_config.storage_dir).size(), static_cast<size_t>(std::min(253 - 12, kPathChars)));
}

TEST_F(ConfigTest, BinaryJunkNeverOverruns) {
  std::string junk = "KEYWORDS " + std::string(200, ',') + "\n";
  // Since 131 is odd, each run of 256 steps goes through every byte value once, so zeros, CRs and
  // line feeds all occur.
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>((i * 131 + 7) % 256);
  // The 200 commas already exceed the limit of 128, so the first line decides the status whatever
  // follows.
  EXPECT_EQ(read(junk), kKeywordLineTooLong);
  // The explicit length keeps the zero byte and the text after it. On reading, the rest of that
  // line is lost, but the next line is still found.
  std::string nul_line("LOG_FILE ab\0cd\nAD_ERRLEV 2\n", 27);
  EXPECT_EQ(read(nul_line), 0);
  EXPECT_EQ(field("log_file"), "AB");
  EXPECT_EQ(field("ad_errlev"), "2");
}

TEST_F(ConfigTest, KeywordValueOf128IsAcceptedAnd129Refused) {
  std::string five = "aaaa,bbbb,cccc,dddd,";  // 20 characters
  std::string value128 = five + repeat("e", 108);
  ASSERT_EQ(value128.size(), 128u);
  EXPECT_EQ(read("KEYWORDS " + value128 + "\n"), 0);
  EXPECT_EQ(field("set0"), "aaaa|bbbb|cccc|dddd|" + repeat("e", 108) + "|");
  EXPECT_EQ(read("KEYWORDS " + value128 + "e\n"), kKeywordLineTooLong);
  // 64 x 2 + 1 = 129 characters holding 65 keywords: the length error must win over the error for
  // too many keywords.
  EXPECT_EQ(read("KEYWORDS " + repeat("k,", 64) + "k\n"), kKeywordLineTooLong);
  // Commas alone hold no keyword, so this shows the length being checked before too few keywords
  // are reported.
  EXPECT_EQ(read("KEYWORDS " + std::string(129, ',') + "\n"), kKeywordLineTooLong);
}

// Set n lies in the text slot at n x 129, and the count equals the sets.
TEST_F(ConfigTest, HundredSetsAreAccepted) {
  std::string file;
  for (int i = 0; i < kMaxKeywordSets; ++i) file += "KEYWORDS s" + std::to_string(i) + ",b,c,d,e\n";
  ASSERT_EQ(read(file), 0);
  EXPECT_EQ(g_config.keyword_set_count, kMaxKeywordSets);
  for (int i = 0; i < kMaxKeywordSets; ++i) {
    // Compares addresses, not text: a wrong distance between slots could still show the right
    // words while one set runs into the next.
    EXPECT_EQ(g_config.keyword_sets[i].keywords[0], g_config.keyword_text + i * kKeywordTextSlot);
    EXPECT_EQ(field("set" + std::to_string(i)), "s" + std::to_string(i) + "|b|c|d|e|");
  }
}

TEST_F(ConfigTest, HundredAndFirstSetIsRefusedAfterItsOwnChecks) {
  std::string hundred = repeat("KEYWORDS a,b,c,d,e\n", kMaxKeywordSets);
  // Each last line is the 101st set. Its length and keyword count are checked before the limit on
  // sets, so only a line valid in itself gives kTooManyKeywordSets.
  struct Case {
    std::string last;
    int status;
  } cases[] = {
      {"KEYWORDS a,b,c,d,e", kTooManyKeywordSets},
      {"KEYWORDS 1,2,3,4,5,6,7,8,9,10,11,12", kTooManyKeywords},
      {"KEYWORDS 1,2,3,4", kTooFewKeywords},
      {"KEYWORDS " + repeat("x", 129), kKeywordLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    // Each read takes a new block for a hundred sets, so without the reset a build with a limited
    // heap could fail with kOutOfMemory instead.
    reset_memory_budget();
    EXPECT_EQ(read(hundred + c.last + "\n"), c.status);
    // The refused line must not have overwritten the last accepted set.
    EXPECT_EQ(field("set99"), "a|b|c|d|e|");
  }
}

// Many more KEYWORDS lines than can be accepted: the text block stays
// small and the first line past the hundredth ends the reading.
TEST_F(ConfigTest, ThousandsOfKeywordLinesReserveOnlyWhatCanBeUsed) {
  // One slot of 129 bytes for each of the 40000 lines would come to 5,160,000 bytes.
  EXPECT_EQ(read(repeat("KEYWORDS a,b,c,d,e\n", 40000)), kTooManyKeywordSets);
}

TEST_F(ConfigTest, KeywordTextThatCannotBeReservedGives110) {
  if (kHeapBudget == SIZE_MAX) GTEST_SKIP() << "the heap of this build has no modelled limit";
  // Leaves 128 bytes free, one less than the slot a single set needs.
  ASSERT_NE(take_memory(kHeapBudget - kKeywordTextSlot + 1), nullptr);
  EXPECT_EQ(read("KEYWORDS a,b,c,d,e\n"), kOutOfMemory);
}

TEST_F(ConfigTest, CheckerLineHoldsAtMost15Tokens) {
  std::string fifteen = "p";
  // Adds the 14 arguments a to n, which with the program make 15 tokens.
  for (char c = 'a'; c < 'a' + 14; ++c) fifteen += std::string(" ") + c;
  ASSERT_EQ(read("CHK_CMD_LINE " + fifteen + "\n"), 0);
  EXPECT_EQ(field("checker_argc"), "14");
  EXPECT_EQ(field("checker_argv"), "p|a|b|c|d|e|f|g|h|i|j|k|l|m|n|");
  // The closing null entry must survive even when the line is full, as readers of the array stop
  // there.
  EXPECT_EQ(g_config.checker_argv[kCheckerArgSlots - 1], nullptr);
  EXPECT_EQ(read("CHK_CMD_LINE " + fifteen + " o\n"), kCheckerLineTooLong);
  // Separators at the end do not begin a sixteenth token.
  EXPECT_EQ(read("CHK_CMD_LINE " + fifteen + "\t\t\n"), 0);
}

// The command line is cut to 127 characters before it is split, so a token
// that begins past the cut is no token.
TEST_F(ConfigTest, CheckerLineIsCutTo127BeforeTheSplit) {
  std::string long_program = repeat("p", 130);
  ASSERT_EQ(read("CHK_CMD_LINE " + long_program + "\n"), 0);
  EXPECT_EQ(field("checker_program"), repeat("p", kCommandChars));
  // Fifteen tokens of 8 characters with their blanks make 120, and 8 more blanks make 128, so the
  // z added below is character 129, past the cut.
  std::string fifteen = repeat("abcdefg ", 15) + std::string(8, ' ');
  ASSERT_EQ(fifteen.size(), 128u);
  EXPECT_EQ(read("CHK_CMD_LINE " + fifteen + "z\n"), 0);
  EXPECT_EQ(field("checker_argc"), "14");
  // Here z is character 127, the last one kept, so it counts as the sixteenth token and the line
  // is refused.
  EXPECT_EQ(read("CHK_CMD_LINE " + fifteen.substr(0, 126) + "z\n"), kCheckerLineTooLong);
}

}  // namespace
