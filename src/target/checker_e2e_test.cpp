// The file-checking program as a batch job sees it: its arguments, the
// console announcement, its exit code in the log and as the run's code.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e_support.h"

namespace {

// The length is passed because the text contains zero bytes: built from the literal alone, the
// string would end after its first 4 characters instead of holding 6.
const std::string kEmptyDatabase("AD02\0\0", 6);
// run_checker puts one line feed at each end of its text, so the last line end here is the one
// console_line adds.
const std::string kAnnouncement = "\r\n   Executing file-checking program...\r\n\r\n";

struct CheckerDir {
  ScratchDir dir;
  // Sets up what the cases refer to by relative name: an empty upload directory, a database and a
  // checker script.
  CheckerDir() {
    make_dir(dir / "upload");
    put_file(dir / "db", kEmptyDatabase);
    // Writes one argument per line, then ends with code 7.
    put_file(dir / "check.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\nexit 7\n");
    // A file just written has no execute permission, and without it the script could not be
    // started.
    chmod((dir / "check.sh").c_str(), 0755);
  }
  // The options are taken by value so that the configuration option can go in front of them. The
  // scratch directory is the working directory, which is why db, check.sh and args.txt need no
  // path.
  RunResult run(const Build& build, const std::string& config, std::vector<std::string> args) {
    put_file(dir / "p.cfg", config);
    args.insert(args.begin(), "-Cp.cfg");
    return run_program_in(build.binary, args, dir.path, {{"PURGEX_DRIVE_E", dir.path}});
  }
  // The script's own name is not in the list, because "$@" begins with the first argument.
  std::string args() { return get_file(dir / "args.txt"); }
};

TEST(Checker, PlaceholderRules) {
  struct Case {
    std::string command;
    std::vector<std::string> options;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"./check.sh /S @FILE@", {"-PE:\\UPLOAD\\"}, "/S\nE:\\UPLOAD\\*.*\n"},
      {"./check.sh /S @FILE@", {}, "/S\n*.*\n"},
      {"./check.sh @file@", {}, "@file@\n"},
      {"./check.sh @FILE@.LST", {"-Pe:\\upload"}, "E:\\*.*\n"},
      {"./check.sh @FILE@ @FILE@", {"-PE:\\UPLOAD\\"}, "E:\\UPLOAD\\*.*\n@FILE@\n"},
      {"./check.sh\t-v  Mixed", {}, "-v\nMixed\n"},
  };
  for (const Build& build : all_builds()) {
    for (const Case& c : cases) {
      // A new directory for each case, so that an args.txt from an earlier case cannot satisfy a
      // later one.
      CheckerDir d;
      RunResult run = d.run(build, "ADS_DB db\nCHK_CMD_LINE " + c.command + "\n", c.options);
      EXPECT_EQ(run.status, 7) << c.command;
      EXPECT_EQ(d.args(), c.args) << c.command;
      EXPECT_NE(run.out.find(kAnnouncement), std::string::npos);
    }
  }
}

TEST(Checker, ItsCodeReplacesTheModesAndGoesToTheLog) {
  for (const Build& build : all_builds()) {
    CheckerDir d;
    // No ADS_DB: the scan fails with 114, the checker still runs.
    RunResult run = d.run(build, "LOG_FILE run.log\nCHK_CMD_LINE ./check.sh @FILE@\n", {"-PE:\\UPLOAD\\"});
    EXPECT_EQ(run.status, 7);
    std::string tail = "ERROR: Can't open BBS ads database file\r\n" + kAnnouncement + exit_report(7);
    EXPECT_EQ(strip_elapsed(after_banner(build, run.out)), tail);
    // The configuration reader upper-cases paths, so run.log is created as RUN.LOG.
    std::string log = get_file(d.dir / "RUN.LOG");
    // The compare runs to the end of the log, so after the first 80 characters the code line must
    // be the only content.
    EXPECT_EQ(log.substr(80), "   File-checking program exit code:  7\r\n");
  }
}

// A checker's 0 never hides a mode's error code; any other code of the
// checker, and a 0 after a mode that succeeded, is the run's code.
TEST(Checker, ItsZeroNeverReplacesAModesErrorCode) {
  // The fourth case shows that a 0 does replace a mode's success code: the run ends with 0, not
  // the configured 3. The last shows a nonzero checker code replacing 114.
  const struct {
    std::string config;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"CHK_CMD_LINE /bin/true @FILE@\n", {"-PE:\\UPLOAD\\"}, 114},
      {"ADS_DB missing.db\nCHK_CMD_LINE /bin/true @FILE@\n", {"-PE:\\UPLOAD\\"}, 114},
      {"ADS_DB db\nCHK_CMD_LINE /bin/true @FILE@\n", {"-FNOFILE.TXT"}, 115},
      {"ADS_DB db\nNO_AD_ERRLEV 3\nCHK_CMD_LINE /bin/true @FILE@\n", {"-PE:\\UPLOAD\\"}, 0},
      {"ADS_DB missing.db\nCHK_CMD_LINE ./check.sh @FILE@\n", {"-PE:\\UPLOAD\\"}, 7},
  };
  for (const Build& build : all_builds())
    for (const auto& c : cases) {
      CheckerDir d;
      RunResult run = d.run(build, c.config, c.options);
      EXPECT_EQ(run.status, c.status) << c.config;
      const std::string out = strip_elapsed(run.out);
      EXPECT_NE(out.find(kAnnouncement), std::string::npos) << c.config;
      // Only the end of the output is compared, since the text before it differs from mode to
      // mode.
      EXPECT_EQ(out.substr(out.size() - exit_report(c.status).size()), exit_report(c.status)) << c.config;
    }
}

TEST(Checker, RunsAfterAnAddToo) {
  CheckerDir d;
  // The add itself fails with 115, as in the table above, yet the checker runs and still gets the
  // -P directory.
  RunResult run = d.run(os2_build(), "ADS_DB db\nCHK_CMD_LINE ./check.sh @FILE@\n", {"-FNOFILE.TXT", "-PE:\\UPLOAD\\"});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(d.args(), "E:\\UPLOAD\\*.*\n");
}

TEST(Checker, AProgramThatCannotStartGivesMinusOne) {
  for (const Build& build : all_builds()) {
    CheckerDir d;
    RunResult run = d.run(build, "ADS_DB db\nLOG_FILE run.log\nCHK_CMD_LINE no-such-checker @FILE@\n", {"-PE:\\UPLOAD\\"});
    // A process status keeps only the low 8 bits, so -1 arrives as 255, while the exit report and
    // the log show -1.
    EXPECT_EQ(run.status, 255);
    std::string out = strip_elapsed(run.out);
    EXPECT_NE(out.find(kAnnouncement), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - exit_report(-1).size()), exit_report(-1));
    std::string log = get_file(d.dir / "RUN.LOG");
    EXPECT_NE(log.find("   File-checking program exit code:  -1\r\n"), std::string::npos);
  }
}

TEST(Checker, WithoutALogTheCodeLineIsWrittenNowhere) {
  CheckerDir d;
  RunResult run = d.run(os2_build(), "ADS_DB db\nCHK_CMD_LINE ./check.sh\n", {"-PE:\\UPLOAD\\"});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out.find("exit code:"), std::string::npos);
}

}  // namespace
