/*
 * Checks the argument parser and the directory cut without starting the program. The parse helper
 * lays out an argv over the test's own strings, runs the parser under output capture and returns
 * code, pointers and printed text together. Both functions under test write into their input, so
 * each case works on writable strings.
 */
#include "target/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

namespace {

TEST(CutScanDir, KeepsEverythingUpToTheLastSeparator) {
  struct Case {
    const char* value;
    const char* cut;
  };
  // D:\A/B shows that the two separators count alike and the later one decides. C: and C:FILES
  // show the drive colon as the fallback when there is no separator.
  const Case cases[] = {
      {"D:\\UPLOADS\\", "D:\\UPLOADS\\"}, {"D:\\UPLOADS\\*.ZIP", "D:\\UPLOADS\\"},
      {"D:\\UPLOADS", "D:\\"},            {"\\", "\\"},
      {"", ""},                           {"/SRV/UP/FILE", "/SRV/UP/"},
      {"D:\\A/B", "D:\\A/"},              {"C:", "C:"},
      {"C:FILES", "C:"},                  {"FILES", ""},
  };
  for (const Case& c : cases) {
    std::string value = c.value;
    cut_scan_dir(value.data());
    EXPECT_STREQ(value.c_str(), c.cut) << c.value;
  }
}

// The pointers in line refer to the strings given to parse, so those must outlive this object.
struct Parsed {
  int code;
  CommandLine line;
  std::string out;
};

// Takes the strings by non-const reference because the parser upper-cases and cuts them where they
// are. The first argv entry is the program name, which the parser skips.
Parsed parse(std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("purgex")};
  for (auto& a : args) argv.push_back(a.data());
  Parsed parsed{};
  // Stands for the value from the environment, which a -C argument replaces.
  parsed.line.config_path = "env.cfg";
  start_capture();
  parsed.code = parse_command_line(static_cast<int>(argv.size()), argv.data(), &parsed.line);
  parsed.out = end_capture();
  return parsed;
}

TEST(ParseCommandLine, OptionsInEitherCaseWithAnyLeadCharacter) {
  std::vector<std::string> args = {"/cd:\\bbs\\ads.cfg", "-pd:\\files", "-Ll.lst"};
  Parsed p = parse(args);
  EXPECT_EQ(p.code, 0);
  EXPECT_STREQ(p.line.config_path, "D:\\BBS\\ADS.CFG");
  EXPECT_STREQ(p.line.scan_dir, "D:\\");
  EXPECT_STREQ(p.line.list_file, "L.LST");
  EXPECT_EQ(p.line.update_file, nullptr);
  EXPECT_EQ(p.out, "");
}

TEST(ParseCommandLine, TheLastOfFAndMDecidesFileAndMode) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
    bool add;
  };
  // The last case has no text after the letter: the file is then empty but not null, so the option
  // still counts as given.
  std::vector<Case> cases = {
      {{"-Fd:\\a.ad", "-Md:\\b.db"}, "D:\\B.DB", false},
      {{"-Md:\\b.db", "-Fd:\\a.ad"}, "D:\\A.AD", true},
      {{"-F"}, "", true},
  };
  for (Case& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_EQ(p.code, 0);
    ASSERT_NE(p.line.update_file, nullptr);
    EXPECT_STREQ(p.line.update_file, c.file);
    EXPECT_EQ(p.line.add_mode, c.add);
  }
}

TEST(ParseCommandLine, InvalidArgumentsEndTheParseAt101) {
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  };
  std::vector<Case> cases = {
      {{"-X"}, "-X"}, {{"-"}, "-"}, {{"x"}, "x"}, {{""}, ""}, {{"-Cz.cfg", "-Qvalue", "-Pa\\"}, "-QVALUE"},
  };
  for (Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.code, 101);
    EXPECT_EQ(p.out, std::string("ERROR: Invalid command-line parameter '") + c.shown + "'\r\n");
    EXPECT_EQ(p.line.scan_dir, nullptr) << "arguments after the bad one are not looked at";
  }
}

TEST(ParseCommandLine, EmptyPValueStaysPresent) {
  std::vector<std::string> args = {"-P"};
  Parsed p = parse(args);
  ASSERT_NE(p.line.scan_dir, nullptr);
  EXPECT_STREQ(p.line.scan_dir, "");
}

}  // namespace
