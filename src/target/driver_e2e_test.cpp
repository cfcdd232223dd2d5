// The driver seen from outside: banner, usage, options, configuration
// errors, the session log and the exit report of both builds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "e2e_support.h"

namespace {

// The text holds bare \n line ends; crlf() turns them into the \r\n the program prints before the
// comparison.
const char kUsage[] =
    "   Command-line syntax:\n"
    "\n"
    "   PURGEX -Cd:\\path\\config.ext [-Pd:\\path\\] [-Ld:\\path\\list.ext]\n"
    "       [-Fd:\\path\\bbs.ad] [-Md:\\path\\database.ext]\n"
    "\n"
    "   where:\n"
    "      -C  complete path and filename of the configuration file.\n"
    "      -P  complete path to the files to be checked for BBS ads. (Optional)\n"
    "      -L  complete path and filename of the list file of ad files. (Optional)\n"
    "      -F  complete path and filename of the ad file to be added to the BBS\n"
    "          ads database. (Optional)\n"
    "      -M  complete path and filename of a second BBS ad database to be merged\n"
    "          with the master ads database. (Optional)\n";

// The length 6 is passed because the constructor would otherwise stop at the first zero byte and
// drop the count. What remains is the four magic bytes and a record count of 0, enough for a run
// to load its database without error.
const std::string kEmptyDatabase("AD02\0\0", 6);

// Changes only a to z and leaves other bytes alone. It builds the expected text for a -C value,
// which the program upper-cases before it prints it.
std::string upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// Status 99 has to show both as the process status and in the printed report, and stderr stays
// empty because the usage goes to stdout.
TEST(Driver, NoArgumentShowsTheUsageAndEndsWith99) {
  ScratchDir dir;
  for (const Build& build : all_builds()) {
    RunResult run = run_program_in(build.binary, {}, dir.path);
    EXPECT_EQ(run.status, 99);
    EXPECT_EQ(strip_elapsed(after_banner(build, run.out)), crlf(kUsage) + exit_report(99));
    EXPECT_EQ(run.err, "");
  }
}

// Each case gives the arguments, the environment and the one line expected between the banner and
// the exit report.
TEST(Driver, StartUpErrorsPrintTheirLineAndCode) {
  ScratchDir dir;
  put_file(dir / "empty.cfg", "");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string lines;
    int code;
  };
  // The cases fix where the configuration name comes from. Without -C and PURGEX_CFG it is empty,
  // so '' is shown; PURGEX_CFG is shown in the case it was given; a -C value is shown upper-cased
  // and wins even when PURGEX_CFG names a file that exists. The last case passes a directory,
  // which does not count as a configuration file.
  const std::vector<Case> cases = {
      {{"-X"}, {}, "ERROR: Invalid command-line parameter '-X'\n", 101},
      {{"-Cempty.cfg", "-"}, {}, "ERROR: Invalid command-line parameter '-'\n", 101},
      {{"-Pa\\"}, {}, "ERROR: Configuration file '' not found\n", 102},
      {{"-Pa\\"}, {{"PURGEX_CFG", dir / "missing.cfg"}},
       "ERROR: Configuration file '" + (dir / "missing.cfg") + "' not found\n", 102},
      {{"-cnothere.cfg"}, {{"PURGEX_CFG", dir / "empty.cfg"}},
       "ERROR: Configuration file 'NOTHERE.CFG' not found\n", 102},
      {{"-C" + dir.path}, {}, "ERROR: Configuration file '" + upper(dir.path) + "' not found\n", 102},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      RunResult run = run_program_in(build.binary, c.args, dir.path, c.env);
      EXPECT_EQ(run.status, c.code) << c.lines;
      EXPECT_EQ(strip_elapsed(after_banner(build, run.out)), crlf(c.lines) + exit_report(c.code));
    }
  }
}

TEST(Driver, ConfigurationErrorsArePrintedWithoutPause) {
  ScratchDir dir;
  // The program name p and the 15 arguments added below make 16 words, one more than the 15 the
  // message allows.
  std::string sixteen = "CHK_CMD_LINE p";
  for (int i = 0; i < 15; ++i) sixteen += " a";
  struct Case {
    std::string config;
    std::string line;
    int code;
  };
  // Each value lies just outside its limit or clearly past it: eleven keywords are too many, four
  // too few, and 129 characters are one more than 128. Code 105 needs many lines and has its own
  // test.
  const std::vector<Case> cases = {
      {"KEYWORDS a,b,c,d,e,f,g,h,i,j,k\n", "ERROR: Excessive number of keywords in keyword set\n", 103},
      {"KEYWORDS a,b,c,d\n", "ERROR: Insufficient number of keywords in keyword set\n", 104},
      {"KEYWORDS " + std::string(129, 'x') + "\n", "ERROR: Keyword set line too long (> 128 char)\n", 106},
      {sixteen + "\n", "ERROR: Too many parameters in file-checking program command line (> 15)\n", 107},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      put_file(dir / "bad.cfg", c.config);
      RunResult run = run_program_in(build.binary, {"-Cbad.cfg"}, dir.path);
      EXPECT_EQ(run.status, c.code);
      EXPECT_EQ(strip_elapsed(after_banner(build, run.out)), crlf(c.line) + exit_report(c.code));
    }
  }
}

TEST(Driver, TooManyKeywordSets) {
  ScratchDir dir;
  std::string config;
  // Five keywords per set pass the checks on a single set, so the number of sets, 101, is what
  // ends the run.
  for (int i = 0; i < 101; ++i) config += "KEYWORDS a,b,c,d,e\n";
  put_file(dir / "sets.cfg", config);
  RunResult run = run_program_in(os2_build().binary, {"-Csets.cfg"}, dir.path);
  EXPECT_EQ(run.status, 105);
  EXPECT_EQ(strip_elapsed(after_banner(os2_build(), run.out)),
            crlf("ERROR: Excessive number of keywords sets\n") + exit_report(105));
}

// The line has = where a blank should separate key and value, so the whole word is taken as the
// key and quoted in the warning. The run still goes on to end with 0.
TEST(Driver, UnknownKeyWarnsAndPausesThreeSeconds) {
  ScratchDir dir;
  put_file(dir / "db", kEmptyDatabase);
  put_file(dir / "p.cfg", "LOG_FILE=E:\\RUN.LOG\nADS_DB db\n");
  RunResult run = run_program_in(os2_build().binary, {"-Cp.cfg"}, dir.path);
  EXPECT_EQ(run.status, 0);
  // The bound is a little under three seconds to leave room for how the time is measured.
  EXPECT_GE(run.seconds, 2.9);
  // The first 64 characters end just before the closing quote of the warning, so nothing the run
  // prints later takes part.
  EXPECT_EQ(after_banner(os2_build(), run.out).substr(0, 64),
            crlf("   WARNING: Unknown configuration parameter 'LOG_FILE=E:\\RUN.LOG'\n\n").substr(0, 64));
}

// Both builds write to the same log in turn, so the second header also shows that one build keeps
// what the other wrote.
TEST(Driver, SessionLogGetsAHeaderPerRunAndKeepsOlderContent) {
  ScratchDir dir;
  put_file(dir / "db", kEmptyDatabase);
  put_file(dir / "p.cfg", "log_file run.log\nADS_DB db\n");
  put_file(dir / "run.log", "older\r\n");
  make_dir(dir / "up");
  for (const Build& build : all_builds()) {
    RunResult run = run_program_in(build.binary, {"-Cp.cfg", "-Pup\\"}, dir.path);
    EXPECT_EQ(run.status, 0);
  }
  // The log was created by the configured (upper-cased) name when missing;
  // here it existed in lower case and was found by it.
  std::string log = get_file(dir / "run.log");
  // The rule is 39 bytes wide, as is the header before it: 21 for the title, 9 for the date and 9
  // for the time, each with its blank. No line end stands between them, so the rule is looked for
  // at offset 39.
  std::string rule = "\xC3" + std::string(38, '\xC4') + "\r\n";
  std::regex header("Purgex 1\\.30 Session: [0-1][0-9]-[0-3][0-9]-[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
  ASSERT_EQ(log.substr(0, 7), "older\r\n");
  size_t first = 7;
  EXPECT_TRUE(std::regex_match(log.substr(first, 39), header)) << log;
  EXPECT_EQ(log.substr(first + 39, rule.size()), rule);
  // The search starts one byte past the first header, or it would find that one again.
  size_t second = log.find("Purgex 1.30 Session:", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.substr(second + 39, rule.size()), rule);
}

// The report prints the code as the build's int holds it, while the host passes on the low eight
// bits. For 70000 the 16-bit build keeps 70000 - 65536 = 4464, yet both builds end with status
// 112. Likewise 300 gives 44 and -3 gives 253.
TEST(Driver, ExitReportShowsTheFullCodeAndTheHostKeepsEightBits) {
  ScratchDir dir;
  put_file(dir / "db", kEmptyDatabase);
  struct Case {
    const char* level;
    int os2_code;
    int dos_code;
  };
  make_dir(dir / "up");
  const Case cases[] = {{"99", 99, 99}, {"98", 98, 98}, {"-3", -3, -3}, {"300", 300, 300},
                        {"70000", 70000, 4464}};
  for (const Case& c : cases) {
    put_file(dir / "p.cfg", std::string("ADS_DB db\nNO_AD_ERRLEV ") + c.level + "\n");
    for (const Build& build : all_builds()) {
      int code = build.dos ? c.dos_code : c.os2_code;
      RunResult run = run_program_in(build.binary, {"-Cp.cfg", "-Pup\\"}, dir.path);
      EXPECT_EQ(run.status, code & 0xFF) << build.name << " " << c.level;
      std::string out = strip_elapsed(run.out);
      EXPECT_NE(out.find(exit_report(code)), std::string::npos) << out;
    }
  }
}

// The second run starts about one second into the first one's 13-second sleep and gives up after
// roughly ten seconds, before the log is released. The two builds are mixed, so the lock has to
// work between them.
TEST(Driver, ASecondRunEndsWith111WhileTheFirstHoldsTheLog) {
  ScratchDir dir;
  put_file(dir / "db", kEmptyDatabase);
  // The first run holds the log while its file-checking program sleeps.
  put_file(dir / "slow.cfg", "LOG_FILE shared.log\nADS_DB db\nCHK_CMD_LINE sleep 13\n");
  put_file(dir / "fast.cfg", "LOG_FILE shared.log\nADS_DB db\n");
  RunResult first;
  make_dir(dir / "up");
  std::thread holder([&] { first = run_program_in(os2_build().binary, {"-Cslow.cfg", "-Pup\\"}, dir.path); });
  // Gives the first run time to open the log; without it the second could get there first.
  sleep(1);
  RunResult second = run_program_in(dos_build().binary, {"-Cfast.cfg", "-Pup\\"}, dir.path);
  // The thread writes first through a reference, so it must be joined before first is read.
  holder.join();
  EXPECT_EQ(second.status, 111);
  EXPECT_GE(second.seconds, 9.5);
  EXPECT_LE(second.seconds, 12.5);
  EXPECT_EQ(strip_elapsed(after_banner(dos_build(), second.out)),
            crlf("ERROR: Can't open log file\n") + exit_report(111));
  EXPECT_EQ(first.status, 0);
  std::string log = get_file(dir / "shared.log");
  // A second "Session:" would mean that the refused run had written to the log.
  EXPECT_EQ(log.find("Session:", log.find("Session:") + 1), std::string::npos) << "one header only";
}

}  // namespace
