/*
 * Tests the name list from a single normalised line to the indexed lookup. Each list test writes a
 * file, loads it with load_name_list and then looks at the slots in file order or asks
 * name_list_has. Where the index could go wrong, its answers are compared with a plain reference
 * search, and slot size and memory limits follow the build.
 */
#include "target/load.h"

#include <gtest/gtest.h>

#include "reference_search.h"

#include <string>

#include "capture.h"
#include "target/scan_test_util.h"

namespace {

std::string slot(const NameList& names, int i) { return name_slot(names, i); }

// FF turns into a blank before the trailing blanks are cut, so a name of nothing but FF ends up
// empty. A trailing tab stays, leading blanks stay, and \xE9 is not changed by the upper-casing.
TEST(NormaliseName, TurnsFfToBlankUpperCasesAndCutsTrailingBlanks) {
  // The literal "a\xFF" "b" is split because b is a hex digit and would otherwise be read as part
  // of the escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ad\xFF ", "AD"},         {"a\xFF" "b", "A B"},    {"\xFF\xFF", ""},
      {"  \n", ""},               {"", ""},                {"x\t ", "X\t"},
      {"f\xE9te.txt\n", "F\xE9TE.TXT"}, {" lead", " LEAD"},
  };
  for (const Case& c : cases) {
    // normalise_name works in place, so each literal is copied to a writable buffer first.
    char text[64];
    std::snprintf(text, sizeof text, "%s", c.in);
    normalise_name(text);
    EXPECT_STREQ(text, c.out) << c.in;
  }
}

class NameListTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_scan_config(); }
  NameList names{};
  ScratchDir dir;
};

TEST_F(NameListTest, LoadsNormalisedLinesInOrderWith126CharacterReads) {
  // At 130 characters the line takes two reads: 126 characters, then the remaining four, which
  // become a name of their own.
  const std::string long_line(130, 'n');
  put_file(dir / "names.lst",
           "ad\xFF \r\nbbs.txt\r\n\r\n   \r\n" + long_line + "\r\n" + std::string(126, 'x') + "\r\nlast");
  ASSERT_EQ(load_name_list((dir / "names.lst").c_str(), &names), 0);
  // Seven lines give nine slots, since the 130-character line and the 126-character line take two
  // reads each.
  ASSERT_EQ(names.count, 9);
  EXPECT_EQ(slot(names, 0), "AD");
  EXPECT_EQ(slot(names, 1), "BBS.TXT");
  EXPECT_EQ(slot(names, 2), "");
  EXPECT_EQ(slot(names, 3), "");
  // A read takes 126 characters; what is left of the line is read next. A
  // line of exactly 126 leaves its line end for a read of its own.
  EXPECT_EQ(slot(names, 4), std::string(126, 'N').substr(0, kNameSlotBytes - 1));
  EXPECT_EQ(slot(names, 5), "NNNN");
  EXPECT_EQ(slot(names, 6), std::string(126, 'X').substr(0, kNameSlotBytes - 1));
  EXPECT_EQ(slot(names, 7), "");
  EXPECT_EQ(slot(names, 8), "LAST");
  EXPECT_TRUE(name_list_has(names, "BBS.TXT"));
  // Blank lines are kept as empty slots, so the empty name is found in this list.
  EXPECT_TRUE(name_list_has(names, ""));
  // The lookup compares bytes as they are: the slots are upper-cased, and the caller must pass the
  // name that way too.
  EXPECT_FALSE(name_list_has(names, "bbs.txt"));
  EXPECT_FALSE(name_list_has(names, "LAS"));
}

TEST_F(NameListTest, SlotsAreSizedByTheBuild) {
  // DOS: 13 characters and the end mark; OS/2: what one read can give.
  EXPECT_EQ(kNameSlotBytes, kShortNamesOnly ? 14 : 127);
}

TEST_F(NameListTest, ALineLongerThanASlotNeverMatchesAName) {
  // ABCDEFGH.TXTZ is 13 characters: in a DOS slot it is kept whole, and
  // ABCDEFGH.TXTZZ is cut to it; neither equals the 12-character name.
  put_file(dir / "names.lst", "ABCDEFGH.TXTZ\nABCDEFGH.TXTZZ\n");
  ASSERT_EQ(load_name_list((dir / "names.lst").c_str(), &names), 0);
  ASSERT_EQ(names.count, 2);
  // The second name fills a DOS slot completely, so it tests the comparison at the full slot
  // length.
  for (const char* name : {"ABCDEFGH.TXT", "ABCDEFGH.TXTZ"}) {
    EXPECT_EQ(name_list_has(names, name), name_list_has_reference(names, name)) << name;
  }
  EXPECT_FALSE(name_list_has(names, "ABCDEFGH.TXT"));
}

TEST_F(NameListTest, TheIndexAgreesWithTheWalkFromFirstToLastSlot) {
  // Duplicates, an empty line and names that differ in one byte.
  std::string lines = "\r\n";
  // The numbers wrap at 500, so AD0.TXT to AD199.TXT appear twice. With the empty line before them
  // that makes 701 slots, as duplicates are not merged.
  for (int i = 0; i < 700; ++i) lines += "AD" + std::to_string(i % 500) + ".TXT\r\n";
  put_file(dir / "names.lst", lines);
  ASSERT_EQ(load_name_list((dir / "names.lst").c_str(), &names), 0);
  ASSERT_EQ(names.count, 701);
  // Going on to 599 adds a hundred names that are not in the list.
  for (int i = 0; i < 600; ++i) {
    for (const std::string& name : {"AD" + std::to_string(i) + ".TXT", "AD" + std::to_string(i) + ".TX"}) {
      EXPECT_EQ(name_list_has(names, name.c_str()), name_list_has_reference(names, name.c_str())) << name;
      // Only the .TXT form of a number below 500 is present. The .TX form ends in X and is one
      // byte short of a listed name, so it must not match.
      EXPECT_EQ(name_list_has(names, name.c_str()), i < 500 && name.back() == 'T') << name;
    }
  }
  EXPECT_TRUE(name_list_has(names, ""));
}

TEST_F(NameListTest, AnEmptyFileGivesAnEmptyList) {
  put_file(dir / "names.lst", "");
  ASSERT_EQ(load_name_list((dir / "names.lst").c_str(), &names), 0);
  EXPECT_EQ(names.count, 0);
  // Without slots even the empty name is absent, whereas a file with one blank line would contain
  // it.
  EXPECT_FALSE(name_list_has(names, ""));
}

TEST_F(NameListTest, AMissingFileIsReportedWith117AndPauses) {
  const std::string path = dir / "none.lst";
  start_capture();
  const int code = load_name_list(path.c_str(), &names);
  const std::string out = end_capture();
  EXPECT_EQ(code, 117);
  EXPECT_EQ(out, "ERROR: Can't open BBS ads name list file '" + path + "'\r\n");
  // One pause of three seconds comes from report_line.
  EXPECT_EQ(fake_sleeps(), std::vector<int>{3});
}

TEST_F(NameListTest, SlotsBeyondTheDataAreaAre110) {
  // 4000 slots: 56000 bytes in DOS, past its heap; nothing on OS/2.
  std::string lines;
  // Each line needs a whole slot however short it is: 4000 times 127 bytes is 508000 in the build
  // with long names.
  for (int i = 0; i < 4000; ++i) lines += "N" + std::to_string(i) + "\n";
  put_file(dir / "names.lst", lines);
  start_capture();
  const int code = load_name_list((dir / "names.lst").c_str(), &names);
  const std::string out = end_capture();
  if (kShortNamesOnly) {
    EXPECT_EQ(code, 110);
    EXPECT_EQ(out, "ERROR: Insufficient memory (BBS ads name list)\r\n");
  } else {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(names.count, 4000);
    // Finding the last name shows that the second pass stored the list to its end.
    EXPECT_TRUE(name_list_has(names, "N3999"));
  }
}

}  // namespace
