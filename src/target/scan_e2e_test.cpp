// The scan seen from outside: both builds run in scratch directories with
// byte-built configuration files, databases, name lists and files to check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;

// Holds 28 characters. keyword_text subtracts that length from its size argument in unsigned
// arithmetic, so a size below 28 would wrap to a huge padding; the smallest size the tests pass is
// 60.
const std::string kKeywords = "alpha beta gamma delta omega";

// Text with the five keywords of kBaseConfig, padded with 'x' to size.
std::string keyword_text(size_t size) { return kKeywords + std::string(size - kKeywords.size(), 'x'); }

// Ends with a line break so that tests can append further settings such as LOG_FILE or
// STORAGE_DIR. The two exit codes differ from each other and from 0, the code the tests expect
// from configurations that set neither. With no STORAGE_DIR here, ads are deleted without a copy.
const std::string kBaseConfig =
    "ADS_DB ads.db\n"
    "NAME_LIST names.lst\n"
    "NO_AD_ERRLEV 3\n"
    "AD_ERRLEV 5\n"
    "KEYWORDS alpha,beta,gamma,delta,omega\n";

// The row begins with a carriage return and has no line end, because the program overwrites it for
// the next file. "%-12s" pads short names but does not cut long ones: AD.TXT is followed by six
// blanks, and a name of 255 characters still fits the buffer.
std::string checking(int n, const std::string& name) {
  char text[512];
  std::snprintf(text, sizeof text, "\r   Checking file %d:  %-12s", n, name.c_str());
  return text;
}

// Same layout as checking(), so the word after the carriage return and three blanks is what tells
// the two rows apart.
std::string skipping(int n, const std::string& name) {
  char text[512];
  std::snprintf(text, sizeof text, "\r   Skipping file %d:  %-12s", n, name.c_str());
  return text;
}

// The console row end and the detection line.
std::string detection(const std::string& line) { return "\r\n" + line + "\r\n"; }

// With files counted, two line ends come first: one closes the console row, the other leaves a
// blank line. The choice goes by the printed count, so a count that has wrapped to 0 gets no
// leading line ends, just as an empty directory does.
std::string totals(int files, int ads) {
  char text[128];
  std::snprintf(text, sizeof text, "%s   Total files checked:  %d  BBS ads found:  %d\r\n",
                files != 0 ? "\r\n\r\n" : "", files, ads);
  return text;
}

// A scratch directory with the files to check in "up", an empty database
// and an empty name list.
struct ScanDir {
  ScratchDir dir;
  // The database and name list exist but are empty, so neither can match until a test overwrites
  // its file.
  ScanDir() {
    make_dir(dir / "up");
    put_file(dir / "ads.db", database_of({}));
    put_file(dir / "names.lst", "");
  }
  // Rewrites p.cfg on each call, so one directory can be scanned repeatedly under different
  // configurations. "-Cp.cfg" is put in front of the arguments; a test that passes its own list
  // must repeat "-PUP\", as the default is then replaced as a whole.
  RunResult run(const Build& build, const std::string& config, std::vector<std::string> args = {"-PUP\\"}) {
    put_file(dir / "p.cfg", config);
    args.insert(args.begin(), "-Cp.cfg");
    return run_program_in(build.binary, args, dir.path);
  }
  // Gives the host's path with forward slashes, for preparing and checking files; the program
  // itself is given the DOS form "UP\".
  std::string up(const std::string& name) const { return dir / ("up/" + name); }
};

// What the program printed after its banner, the elapsed time set to 0.
std::string scan_output(const Build& build, const RunResult& run) {
  return strip_elapsed(after_banner(build, run.out));
}

// The log after its 80-byte session header.
std::string log_after_header(const std::string& log) { return log.size() < 80 ? "" : log.substr(80); }

// Pins both sides of each size limit. The name list applies up to 19 bytes, the database from 20
// to 65,535 bytes, and the keyword search still finds an ad at 5,120 bytes but not at 5,121. Each
// case arms a single detector, so a missing match can't be hidden by another one.
TEST(ScanE2e, SizeBandsChooseTheDetectors) {
  struct Case {
    const char* name;
    size_t size;
    bool on_name_list;
    bool in_database;
    bool keywords;
    const char* label;  // null: no match
  };
  const Case cases[] = {
      {"AD.TXT", 0, true, false, false, "      Filename match:"},
      {"AD.TXT", 19, true, false, false, "      Filename match:"},
      {"AD.TXT", 20, true, false, false, nullptr},
      {"FP.TXT", 19, false, true, false, nullptr},
      {"FP.TXT", 20, false, true, false, "      Database match:"},
      {"KW.TXT", 5120, false, false, true, "      Keyword set #1 match:"},
      {"KW.TXT", 5121, false, false, true, nullptr},
      {"FP.TXT", 5121, false, true, false, "      Database match:"},
      {"FP.TXT", 65535, false, true, false, "      Database match:"},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      ScanDir d;
      // The filler of 'x' contains no keyword, so a file without keywords can match by its name or
      // its fingerprint alone.
      const std::string content = c.keywords ? keyword_text(c.size) : std::string(c.size, 'x');
      put_file(d.up(c.name), content);
      // The entry is in lower case while the file is AD.TXT, so a match also shows that case is
      // ignored in the name list.
      if (c.on_name_list) put_file(d.dir / "names.lst", "ad.txt\r\n");
      if (c.in_database) put_file(d.dir / "ads.db", database_of({content}));
      RunResult run = d.run(build, kBaseConfig);
      std::string expected = checking(1, c.name);
      if (c.label != nullptr) expected += detection(std::string(c.label) + "  " + c.name + " deleted");
      expected += totals(1, c.label != nullptr ? 1 : 0) + exit_report(c.label != nullptr ? 5 : 3);
      EXPECT_EQ(scan_output(build, run), expected) << build.name << " " << c.name << " " << c.size;
      // With no list file and no storage directory, a match means deletion; the file must survive
      // exactly in the cases without a label.
      EXPECT_EQ(file_exists(d.up(c.name)), c.label == nullptr) << build.name << " " << c.size;
    }
  }
}

// 65,536 is one byte more than the largest size that is examined. The content is in the database,
// so a file that was checked after all would show up as an ad; the totals still count it as one
// file.
TEST(ScanE2e, FilesOf65536BytesAreSkippedButCounted) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    const std::string content(65536, 'x');
    put_file(d.up("BIG.TXT"), content);
    put_file(d.dir / "ads.db", database_of({content}));
    RunResult run = d.run(build, kBaseConfig);
    EXPECT_EQ(scan_output(build, run), skipping(1, "BIG.TXT") + totals(1, 0) + exit_report(3));
    EXPECT_TRUE(file_exists(d.up("BIG.TXT")));
  }
}

TEST(ScanE2e, TextSearchEndsAtAZeroByteProgramFilesAreSearchedWhole) {
  // The fifth keyword stands behind the zero byte at offset 22. A search that stops there sees
  // four of the five keywords and finds no match. The zero byte is built as a string of its own
  // because a literal would end at it.
  const std::string content = "alpha beta gamma delta" + std::string(1, '\0') + "omega and more text";
  struct Case {
    const char* name;
    // The extension decides: .TXT and no extension are read as text up to the zero byte, .COM and
    // .EXE to the end of the file.
    bool found;
  } cases[] = {{"AD.TXT", false}, {"AD", false}, {"AD.COM", true}, {"AD.EXE", true}};
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      ScanDir d;
      put_file(d.up(c.name), content);
      RunResult run = d.run(build, kBaseConfig);
      std::string expected = checking(1, c.name);
      if (c.found) expected += detection(std::string("      Keyword set #1 match:  ") + c.name + " deleted");
      expected += totals(1, c.found ? 1 : 0) + exit_report(c.found ? 5 : 3);
      EXPECT_EQ(scan_output(build, run), expected) << build.name << " " << c.name;
    }
  }
}

TEST(ScanE2e, FirstMatchingSetInConfigurationOrderWins) {
  // Set 3 would match too, since the padding of keyword_text(100) supplies "xx", so reporting #2
  // proves that the search stops at the first match. Set 1 fails on case but keeps its number. No
  // exit codes are configured, hence the 0 expected below.
  const std::string config =
      "ADS_DB ads.db\n"
      "KEYWORDS ALPHA,BETA,GAMMA,DELTA,OMEGA\n"  // case counts: no match
      "KEYWORDS alpha,beta,gamma,delta,omega\n"
      "KEYWORDS alpha,beta,gamma,delta,omega,xx\n";
  for (const Build& build : all_builds()) {
    ScanDir d;
    put_file(d.up("AD.TXT"), keyword_text(100));
    RunResult run = d.run(build, config);
    EXPECT_EQ(scan_output(build, run), checking(1, "AD.TXT") +
                                           detection("      Keyword set #2 match:  AD.TXT deleted") +
                                           totals(1, 1) + exit_report(0));
  }
}

TEST(ScanE2e, ShortNamesAreNormalisedBeforeTheNameListAndShownSo) {
  struct Case {
    std::string file;  // as on disk
    std::string line;  // in the name list file
    std::string shown;
  };
  // A byte 0xFF counts as a blank: inside a name it is shown as a space, at the end it is dropped.
  // The last case reduces both the file name and the list line to nothing, and the two still
  // match. The literal in the second case is split because "\xFFB" would take the B as a further
  // hex digit.
  const std::vector<Case> cases = {
      {"AD\xFF", "ad", "AD"},
      {"A\xFF" "B.TXT", "a\xFF" "b.txt  ", "A B.TXT"},
      {"\xFF\xFF", "   ", ""},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      ScanDir d;
      // Four bytes keep the file below 20, where the name list is consulted.
      put_file(d.up(c.file), "tiny");
      put_file(d.dir / "names.lst", "OTHER\r\n" + c.line + "\r\n");
      // With -L the ad is written to the list and stays on disk, although the detection line still
      // says "deleted".
      RunResult run = d.run(build, kBaseConfig, {"-PUP\\", "-Llist.txt"});
      // The checking row shows the name as it is on disk, while the detection line and the list
      // file use the normalised one.
      EXPECT_EQ(scan_output(build, run), checking(1, c.file) +
                                             detection("      Filename match:  " + c.shown + " deleted") +
                                             totals(1, 1) + exit_report(5))
          << build.name << " " << c.shown;
      EXPECT_TRUE(file_exists(d.up(c.file)));
      EXPECT_EQ(get_file(d.dir / "LIST.TXT"), c.shown + "\r\n");
    }
  }
}

TEST(ScanE2e, StoredCopiesAreNumberedAfterTheHighestAndKeepTheAdsTime) {
  const std::string config = kBaseConfig + "STORAGE_DIR store\\\n";
  for (const Build& build : all_builds()) {
    ScanDir d;
    make_dir(d.dir / "store");
    // The next number is 013 and not 011 because BBS_AD.12A counts by its leading digits as 12.
    // BBS_AD.TXT and BBS_AD have no digits to read and don't raise the number.
    for (const char* name : {"BBS_AD.002", "BBS_AD.010", "BBS_AD.TXT", "BBS_AD.12A", "BBS_AD"})
      put_file(d.dir / ("store/" + std::string(name)), "older");
    put_file(d.up("AD.TXT"), "name ad");
    put_file(d.dir / "names.lst", "AD.TXT\r\n");
    // A time 400 days back can't be mistaken for the moment of the copy, so the equality check
    // below shows that the ad's own time was carried over.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(d.up("AD.TXT"), when);
    // A read-only ad must still be removed, and its copy must not inherit the protection.
    chmod(d.up("AD.TXT").c_str(), 0444);
    RunResult run = d.run(build, config);
    EXPECT_EQ(scan_output(build, run), checking(1, "AD.TXT") +
                                           detection("      Filename match:  AD.TXT stored as BBS_AD.013") +
                                           totals(1, 1) + exit_report(5));
    // The read-only ad is gone; its copy has its time and can be written.
    EXPECT_FALSE(file_exists(d.up("AD.TXT")));
    const std::string copy = d.dir / "store/BBS_AD.013";
    EXPECT_EQ(get_file(copy), "name ad");
    EXPECT_EQ(fs::last_write_time(copy), when);
    EXPECT_NE(fs::status(copy).permissions() & fs::perms::owner_write, fs::perms::none);

    // Database matches are deleted without a copy by default.
    const std::string content(40, 'd');
    put_file(d.up("FP.TXT"), content);
    put_file(d.dir / "ads.db", database_of({content}));
    run = d.run(build, config);
    EXPECT_EQ(scan_output(build, run), checking(1, "FP.TXT") +
                                           detection("      Database match:  FP.TXT deleted") +
                                           totals(1, 1) + exit_report(5));
    // The store now holds number 013, so 014 is the name a second copy would have taken.
    EXPECT_FALSE(file_exists(d.dir / "store/BBS_AD.014"));
  }
}

TEST(ScanE2e, AFailedCopyKeepsTheAdUnlistedAndUsesUpTheNumber) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    make_dir(d.dir / "store");
    put_file(d.dir / "store/BBS_AD.010", "older");
    // A directory holds the next name: it is not listed and must not be
    // overwritten, so the copy fails.
    make_dir(d.dir / "store/BBS_AD.011");
    put_file(d.up("AD.TXT"), keyword_text(60));
    // Both -L and a storage directory are in force: the copy is attempted although the ad would be
    // listed and not deleted. When the copy fails, the ad is neither listed nor removed, yet it
    // counts as found, so the totals show 1 and the exit code is 5.
    RunResult run = d.run(build, kBaseConfig + "STORAGE_DIR store\\\n", {"-PUP\\", "-Llist.txt"});
    EXPECT_EQ(scan_output(build, run),
              checking(1, "AD.TXT") +
                  detection("      Keyword set #1 match:  AD.TXT kept, copy to BBS_AD.011 failed") +
                  totals(1, 1) + exit_report(5));
    EXPECT_EQ(get_file(d.up("AD.TXT")), keyword_text(60));
    // The list file exists but is empty. It is removed when a scan finds no ad; here one was
    // found, though it could not be listed.
    EXPECT_EQ(get_file(d.dir / "LIST.TXT"), "");

    // A storage directory that does not exist: the same, without -L.
    ScanDir e;
    put_file(e.up("AD.TXT"), keyword_text(60));
    run = e.run(build, kBaseConfig + "STORAGE_DIR missing\\\n");
    EXPECT_EQ(scan_output(build, run),
              checking(1, "AD.TXT") +
                  detection("      Keyword set #1 match:  AD.TXT kept, copy to BBS_AD.001 failed") +
                  totals(1, 1) + exit_report(5));
    EXPECT_TRUE(file_exists(e.up("AD.TXT")));
  }
}

// A DOS extension has three characters, so 999 is the last number the 16-bit build can use. It
// keeps the ad from then on, while the OS/2 build goes on to BBS_AD.1000 and removes the ad.
TEST(ScanE2e, DosStoresNothingPastBbsAd999) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    make_dir(d.dir / "store");
    put_file(d.dir / "store/BBS_AD.999", "older");
    put_file(d.up("AD.TXT"), keyword_text(60));
    RunResult run = d.run(build, kBaseConfig + "STORAGE_DIR store\\\n");
    const std::string result = build.dos ? "AD.TXT kept, no storage number left after BBS_AD.999"
                                         : "AD.TXT stored as BBS_AD.1000";
    EXPECT_EQ(scan_output(build, run), checking(1, "AD.TXT") +
                                           detection("      Keyword set #1 match:  " + result) +
                                           totals(1, 1) + exit_report(5))
        << build.name;
    EXPECT_EQ(file_exists(d.up("AD.TXT")), build.dos);
    EXPECT_EQ(file_exists(d.dir / "store/BBS_AD.1000"), !build.dos);
  }
}

TEST(ScanE2e, ListFileGetsTheAdsAndIsDeletedWhenThereAreNone) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    put_file(d.dir / "list.txt", "OLD.TXT\r\n");
    put_file(d.up("AD.TXT"), keyword_text(60));
    RunResult run = d.run(build, kBaseConfig, {"-PUP\\", "-Llist.txt"});
    EXPECT_EQ(run.status, 5);
    // New names are appended after the entries already there, and the existing lower-case file is
    // used although new files get upper-case names.
    EXPECT_EQ(get_file(d.dir / "list.txt"), "OLD.TXT\r\nAD.TXT\r\n");
    EXPECT_TRUE(file_exists(d.up("AD.TXT")));

    // Replaces the ad by 26 bytes without keywords. The name list and database are empty, so
    // nothing can match in the second run.
    put_file(d.up("AD.TXT"), "no keywords in here at all");
    run = d.run(build, kBaseConfig, {"-PUP\\", "-Llist.txt"});
    EXPECT_EQ(scan_output(build, run), checking(1, "AD.TXT") + totals(1, 0) + exit_report(3));
    // The whole list file goes when the scan finds no ad, including the entries left by earlier
    // runs.
    EXPECT_FALSE(file_exists(d.dir / "list.txt"));
  }
}

TEST(ScanE2e, LogGetsTheStartLineDetectionsAndTotalsOnly) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    put_file(d.up("AD.TXT"), keyword_text(60));
    RunResult run = d.run(build, kBaseConfig + "LOG_FILE run.log\n");
    const std::string line = "      Keyword set #1 match:  AD.TXT deleted";
    EXPECT_EQ(scan_output(build, run), checking(1, "AD.TXT") + detection(line) + totals(1, 1) + exit_report(5));
    // The log has no checking row, and its start line shows the directory in upper case with its
    // closing backslash.
    EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")),
              crlf("   Processing 'UP\\' for BBS ads...\n" + line + "\n   Total files checked:  1  BBS ads found:  1\n"));

    // The current directory, reached through a drive letter.
    put_file(d.dir / "e.cfg", "ADS_DB E:\\ADS.DB\nLOG_FILE E:\\CUR.LOG\n");
    // Runs inside "up" without -P, which selects the current directory. The environment variable
    // maps drive E to the scratch directory, so the configuration, database and log are reached
    // outside the scanned one. The first run deleted the only file, hence totals of 0.
    run = run_program_in(build.binary, {"-CE:\\E.CFG"}, d.dir / "up", {{"PURGEX_DRIVE_E", d.dir.path}});
    EXPECT_EQ(scan_output(build, run), totals(0, 0) + exit_report(0));
    EXPECT_EQ(log_after_header(get_file(d.dir / "CUR.LOG")),
              crlf("   Processing current directory for BBS ads...\n   Total files checked:  0  BBS ads found:  0\n"));
  }
}

// Guards against fixed-size path buffers: a prefix cut short could name another directory, and
// files there would be deleted. The prefix is 200 + 1 + 57 + 1 = 259 characters and the name 251 +
// 4 = 255.
TEST(ScanE2e, LongNamesAndPrefixesAreNeverCut) {
  // A prefix of 259 characters and a name of 255 on OS/2.
  const std::string first(200, 'P');
  const std::string second(57, 'Q');
  const std::string long_name = std::string(251, 'L') + ".TXT";
  for (const Build& build : all_builds()) {
    ScanDir d;
    fs::create_directories(d.dir / ("up/" + first + "/" + second));
    put_file(d.up(first + "/" + second + "/" + long_name), keyword_text(60));
    // Run from "up", so that the prefix is 259 characters.
    const std::string prefix = first + "\\" + second + "\\";
    // Fails at once if the parts are changed so that the prefix no longer has the length this test
    // is about.
    ASSERT_EQ(prefix.size(), 259u);
    put_file(d.dir / "e.cfg", "ADS_DB E:\\ADS.DB\nKEYWORDS alpha,beta,gamma,delta,omega\n");
    RunResult run = run_program_in(build.binary, {"-CE:\\E.CFG", "-P" + prefix}, d.dir / "up",
                                   {{"PURGEX_DRIVE_E", d.dir.path}});
    if (build.dos) {
      // A prefix longer than a DOS path is not cut to another directory.
      EXPECT_EQ(scan_output(build, run), totals(0, 0) + exit_report(0));
      // The DOS build finds no file under the overlong prefix, so it reports 0 files and leaves
      // the ad in place.
      EXPECT_TRUE(file_exists(d.up(first + "/" + second + "/" + long_name)));
      continue;
    }
    EXPECT_EQ(scan_output(build, run),
              checking(1, long_name) + detection("      Keyword set #1 match:  " + long_name + " deleted") +
                  totals(1, 1) + exit_report(0));
    EXPECT_FALSE(file_exists(d.up(first + "/" + second + "/" + long_name)));
  }
}

TEST(ScanE2e, DosListsOnly83Names) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    put_file(d.up("LONGFILENAME.TXT"), keyword_text(60));
    RunResult run = d.run(build, kBaseConfig);
    // A base name of 12 characters doesn't fit the 8.3 form. The DOS build doesn't see the file at
    // all, so it is missing even from the count and the exit code is the one for no ads.
    const std::string expected =
        build.dos ? totals(0, 0) + exit_report(3)
                  : checking(1, "LONGFILENAME.TXT") +
                        detection("      Keyword set #1 match:  LONGFILENAME.TXT deleted") + totals(1, 1) +
                        exit_report(5);
    EXPECT_EQ(scan_output(build, run), expected) << build.name;
  }
}

TEST(ScanE2e, CountersWrapAt16BitsInDos) {
  ScanDir d;
  const int files = 32768;
  // Empty files match nothing here, so the first build's scan deletes none of them and the second
  // build meets the same 32,768 files.
  for (int i = 0; i < files; ++i) put_file(d.up("F" + std::to_string(i)), "");
  for (const Build& build : all_builds()) {
    RunResult run = d.run(build, kBaseConfig);
    const std::string out = scan_output(build, run);
    // One more than 32,767, the largest signed 16-bit value, so the DOS count turns negative.
    const int shown = build.dos ? -32768 : 32768;
    // Looks for the number without a file name, because the test doesn't fix which file the
    // directory yields last.
    EXPECT_NE(out.find("\r   Checking file " + std::to_string(shown) + ":  "), std::string::npos) << build.name;
    EXPECT_NE(out.find(totals(shown, 0)), std::string::npos) << build.name;
  }
}

TEST(ScanE2e, DatabaseOpenFailureIsConsoleOnlyWithoutPause) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    // This configuration names no database, so the ads.db made by ScanDir isn't used and opening
    // fails.
    RunResult run = d.run(build, "LOG_FILE run.log\n", {"-PUP\\", "-Llist.txt"});
    EXPECT_EQ(scan_output(build, run), "ERROR: Can't open BBS ads database file\r\n" + exit_report(114));
    // Errors that pause take at least 3 seconds, as the next test checks; staying below 2.5 shows
    // that there was no pause.
    EXPECT_LT(run.seconds, 2.5);
    EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")), "");
    // The database is opened before the list file, so this early failure doesn't create one.
    EXPECT_FALSE(file_exists(d.dir / "LIST.TXT"));
  }
}

TEST(ScanE2e, InvalidDatabaseIsReportedAndPauses) {
  ScanDir d;
  // A header that isn't accepted, followed by a two-byte zero: the file opens, so the failure
  // comes from its content and gives 120 instead of 114.
  put_file(d.dir / "ads.db", "ad02" + little_endian(0, 2));
  RunResult run = d.run(os2_build(), kBaseConfig + "LOG_FILE run.log\n", {"-PUP\\", "-Llist.txt"});
  EXPECT_EQ(scan_output(os2_build(), run), "ERROR: Invalid BBS ads database file format\r\n" + exit_report(120));
  EXPECT_GE(run.seconds, 3.0);
  // The log holds the error and no "Processing" line, as the database is checked before the scan
  // is announced.
  EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")), "ERROR: Invalid BBS ads database file format\r\n");
  EXPECT_FALSE(file_exists(d.dir / "LIST.TXT"));
}

TEST(ScanE2e, MissingNameListIs117) {
  ScanDir d;
  RunResult run = d.run(os2_build(), "ADS_DB ads.db\nNAME_LIST missing.lst\nLOG_FILE run.log\n");
  // The name is reported in upper case although the configuration has it in lower case. The same
  // line goes to the console and the log.
  const std::string line = "ERROR: Can't open BBS ads name list file 'MISSING.LST'\r\n";
  EXPECT_EQ(scan_output(os2_build(), run), line + exit_report(117));
  EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")), line);
}

TEST(ScanE2e, NameListSlotsOf14BytesFitTheDosDataAreaUntilTheyDoNot) {
  // 2800 slots of 14 bytes fit what the DOS data area has left; 3000 do not.
  auto names = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "N" + std::to_string(i) + ".TXT\r\n";
    return lines;
  };
  ScanDir d;
  // The file bears the last name of the list, so its deletion shows that all 2,800 names were
  // read. They take 2,800 * 14 = 39,200 bytes; 3,000 would take 42,000.
  put_file(d.up("N2799.TXT"), "tiny");
  put_file(d.dir / "names.lst", names(2800));
  RunResult run = d.run(dos_build(), kBaseConfig);
  EXPECT_EQ(run.status, 5);
  EXPECT_FALSE(file_exists(d.up("N2799.TXT")));

  put_file(d.up("N2999.TXT"), "tiny");
  put_file(d.dir / "names.lst", names(3000));
  run = d.run(dos_build(), kBaseConfig + "LOG_FILE run.log\n");
  const std::string line = "ERROR: Insufficient memory (BBS ads name list)\r\n";
  EXPECT_EQ(scan_output(dos_build(), run), line + exit_report(110));
  EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")), line);

  // The failed DOS run left N2999.TXT in place, so the OS/2 build can now show that it takes the
  // same 3,000 names.
  run = d.run(os2_build(), kBaseConfig);
  EXPECT_EQ(run.status, 5);
  EXPECT_FALSE(file_exists(d.up("N2999.TXT")));
}

TEST(ScanE2e, UnopenableListFileIs115) {
  ScanDir d;
  RunResult run = d.run(os2_build(), kBaseConfig + "LOG_FILE run.log\n", {"-PUP\\", "-Lnodir\\list.txt"});
  const std::string line = "ERROR: Can't open BBS ads list file 'NODIR\\LIST.TXT'\r\n";
  EXPECT_EQ(scan_output(os2_build(), run), line + exit_report(115));
  // The error stands alone in the log: the list file is opened before the start line is written.
  EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")), line);
}

// Holds a file open the way this host marks another program's open that
// denies all other access (a lock far past the data, see the platform).
TEST(ScanE2e, AFileThatCannotBeOpenedForTheKeywordSearchEndsTheScanWith200) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    put_file(d.up("KW.TXT"), keyword_text(60));
    // Another process holds the file without sharing; with no keyword sets
    // the file is opened all the same.
    Holder holder(d.up("KW.TXT"), "all");
    ASSERT_TRUE(holder.held);
    RunResult run = d.run(build, "ADS_DB ads.db\nLOG_FILE run.log\n", {"-PUP\\", "-Llist.txt"});
    // The scan stops in the middle of the console row: neither a line end nor totals come between
    // the checking row and the exit report.
    EXPECT_EQ(scan_output(build, run), checking(1, "KW.TXT") + exit_report(200)) << build.name;
    EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")), crlf("   Processing 'UP\\' for BBS ads...\n"));
    // The list file was created before the files were examined, and the early end skips the step
    // that removes it when no ad was found.
    EXPECT_TRUE(file_exists(d.dir / "LIST.TXT"));
    EXPECT_TRUE(file_exists(d.up("KW.TXT")));
  }
}

TEST(ScanE2e, AnEmptyDirectoryGivesOnlyTheTotals) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    RunResult run = d.run(build, kBaseConfig);
    // No checking row was started, so the totals line comes without leading line ends.
    EXPECT_EQ(scan_output(build, run), totals(0, 0) + exit_report(3));
  }
}

}  // namespace

namespace {

// 65,536 ads wrap the 16-bit build's printed count to 0; whether any ad was
// found (the exit code, the list file kept) follows the ads, not the count.
TEST(ScanE2e, AWrappedAdCountStillMeansAdsWereFound) {
  const std::string ad = "an advertisement....";
  // 20 bytes is the smallest size compared with the database; a shorter text would never match.
  ASSERT_EQ(ad.size(), 20u);
  ScanDir d;
  put_file(d.dir / "ads.db", database_of({ad}));
  const int kAds = 65536;
  for (int i = 0; i < kAds; ++i) {
    char name[16];
    // One letter and seven digits make a full 8.3 name, which the DOS build can list. All names
    // are 12 characters long, so each line of the list file takes 14 bytes with its line end, and
    // the file size checked below gives the number of ads listed.
    std::snprintf(name, sizeof name, "A%07d.TXT", i);
    put_file(d.up(name), ad);
  }
  // Both printed counts wrap to 0.
  const std::string counted = "deleted\r\n" + totals(0, 0) + exit_report(5);
  // The run with -L must come first: it leaves the ads on disk for the second run, which deletes
  // them.
  RunResult run = d.run(dos_build(), kBaseConfig, {"-PUP\\", "-Llist.txt"});
  EXPECT_EQ(run.status, 5);
  std::string out = scan_output(dos_build(), run);
  EXPECT_EQ(out.substr(out.size() - counted.size()), counted);
  EXPECT_EQ(get_file(d.dir / "LIST.TXT").size(), static_cast<size_t>(kAds) * 14);
  // Without a list file the ads are deleted, so the emptied directory shows that none was passed
  // over when the count wrapped.
  run = d.run(dos_build(), kBaseConfig);
  EXPECT_EQ(run.status, 5);
  out = scan_output(dos_build(), run);
  EXPECT_EQ(out.substr(out.size() - counted.size()), counted);
  EXPECT_TRUE(std::filesystem::is_empty(d.dir / "up"));
}

}  // namespace

namespace {

// The log and the list file inside the scanned directory are the run's own
// open files: skipped, never searched (which would end the scan with 200).
TEST(ScanE2e, TheRunsOwnOpenFilesInTheScannedDirectoryAreSkipped) {
  for (const Build& build : all_builds()) {
    ScanDir d;
    put_file(d.up("AD.TXT"), keyword_text(60));
    RunResult run = d.run(build, kBaseConfig + "LOG_FILE up\\run.log\n", {"-PUP\\", "-Lup\\list.txt"});
    EXPECT_EQ(run.status, 5) << build.name;
    const std::string out = scan_output(build, run);
    // The rows are searched for one by one, since the test doesn't assume the order in which the
    // directory yields the three files.
    for (const char* own : {":  RUN.LOG", ":  LIST.TXT"}) {
      const size_t at = out.find(own);
      ASSERT_NE(at, std::string::npos) << own;
      // Goes back to the carriage return that starts the row and steps over it and three blanks, 4
      // characters in all; the next 8 are "Skipping" or "Checking".
      EXPECT_EQ(out.substr(out.rfind('\r', at) + 4, 8), "Skipping") << own;
    }
    EXPECT_NE(out.find("Keyword set #1 match:  AD.TXT deleted"), std::string::npos) << out;
    // The list file holds the ad and nothing else, so neither of the run's own files was taken for
    // one.
    EXPECT_EQ(get_file(d.up("LIST.TXT")), "AD.TXT\r\n");
    EXPECT_NE(get_file(d.up("RUN.LOG")).find("AD.TXT"), std::string::npos);
  }
}

}  // namespace

namespace {

// A host name with DEL in it is listed by the 32-bit build (the 16-bit one
// lists only 8.3 names, which never hold it): the console and the log show
// a '?' in its place, the list file and the deletion take the name as it is.
TEST(ScanE2e, AControlByteOfAHostNameIsShownAsAQuestionMark) {
  const std::string name = "AD\x7F.TXT";
  struct Case {
    const char* config;            // beside kBaseConfig
    std::vector<std::string> args;
    const char* result;            // after the name in the detection line
  };
  const std::vector<Case> cases = {
      {"LOG_FILE run.log\n", {"-PUP\\"}, " deleted"},
      {"LOG_FILE run.log\nSTORAGE_DIR store\\\nKEYWORD_DISP Store\n", {"-PUP\\"}, " stored as BBS_AD.001"},
      {"LOG_FILE run.log\n", {"-PUP\\", "-Llist.txt"}, " deleted"},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      ScanDir d;
      make_dir(d.dir / "store");
      put_file(d.up(name), keyword_text(60));
      const RunResult run = d.run(build, kBaseConfig + c.config, c.args);
      // The cases with a second argument are the ones that pass -L.
      const bool listing = c.args.size() > 1;
      // The DOS build doesn't list the name, so it counts no file and the rest of the checks don't
      // apply.
      if (build.dos) {
        EXPECT_EQ(scan_output(build, run), totals(0, 0) + exit_report(3)) << c.result;
        continue;
      }
      const std::string line = "      Keyword set #1 match:  AD?.TXT" + std::string(c.result);
      EXPECT_EQ(scan_output(build, run), checking(1, "AD?.TXT") + detection(line) + totals(1, 1) + exit_report(5))
          << c.result;
      EXPECT_EQ(log_after_header(get_file(d.dir / "RUN.LOG")),
                crlf("   Processing 'UP\\' for BBS ads...\n" + line +
                     "\n   Total files checked:  1  BBS ads found:  1\n"))
          << c.result;
      // The ad is left on disk just when it is listed; in the other two cases it must be gone,
      // which needs the real name with its 0x7F byte and not the one shown.
      EXPECT_EQ(file_exists(d.up(name)), listing) << c.result;
      // "<missing>" is what get_file returns for a file that doesn't exist: without -L no list
      // file may appear.
      EXPECT_EQ(get_file(d.dir / "LIST.TXT"), listing ? name + "\r\n" : "<missing>") << c.result;
    }
  }
}

}  // namespace
