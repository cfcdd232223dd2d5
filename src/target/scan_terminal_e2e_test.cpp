// The scan as a person sees it in a real terminal: the programs run in a
// tmux pane whose screen is captured once they have ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

// A pane of 100 x 40 on a server of its own; the command's exit status
// is printed after it as "[exit N]" and the pane stays until it is killed.
struct Pane {
  explicit Pane(const std::string& dir) : tmux("env -u TMUX tmux -S " + sh_quoted(dir + "/tmux.sock")) {}
  ~Pane() { std::system((tmux + " kill-server >/dev/null 2>&1").c_str()); }
  bool start(const std::string& dir, const std::string& command) {
    const std::string shell = command + "; echo \"[exit $?]\"; sleep 60";
    return std::system((tmux + " new-session -d -x 100 -y 40 -c " + sh_quoted(dir) + " " + sh_quoted(shell)).c_str()) == 0;
  }
  // The screen once "[exit" shows, or the last one seen after 20 s.
  std::vector<std::string> screen_at_exit() {
    std::string screen;
    for (int tries = 0; tries < 200; ++tries) {
      screen = command_output(tmux + " capture-pane -p");
      if (screen.find("[exit ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen_rows(screen);
  }
  std::string tmux;
};

int row_of(const std::vector<std::string>& rows, const std::string& text) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == text) return static_cast<int>(i);
  }
  return -1;
}

std::string progress_name(const std::string& row) { return row.substr(row.find(":  ") + 3); }

// Three files, the ad among them in whatever place the directory lists it:
// each "Checking" text overwrites the last on its row, even a longer name by
// a shorter one; the ad's row is ended before its detection line, which
// starts at the left margin; one empty row precedes the totals; the banner
// and the exit report stand on rows of their own.
TEST(ScanTerminal, ProgressOverwritesItselfAndDetectionLinesStartAtTheMargin) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const Build& build : all_builds()) {
    ScratchDir dir;
    put_file(dir / "px.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nAD_ERRLEV 5\nKEYWORDS alpha,beta,gamma,delta,omega\n");
    put_file(dir / "ads.db", std::string("AD02\0\0", 6));
    put_file(dir / "names.lst", "");
    make_dir(dir / "up");
    put_file(dir / "up/AD.TXT", "alpha beta gamma delta omega, call us today\n");
    put_file(dir / "up/LONGNAME.TXT", "nothing to see in this file at all\n");
    put_file(dir / "up/A.TXT", "nor in this one, it is quite clean\n");
    Pane pane(dir.path);
    ASSERT_TRUE(pane.start(dir.path, sh_quoted(build.binary) + " -CPX.CFG -PUP/"));
    const std::vector<std::string> rows = pane.screen_at_exit();

    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[0], "");
    EXPECT_EQ(rows[1].rfind("Purgex - BBS Ads Detection and Removal System - Version ", 0), 0u) << rows[1];
    EXPECT_TRUE(rows[1].ends_with(build.name)) << rows[1];
    EXPECT_EQ(rows[3], "");
    const int detection = row_of(rows, "      Keyword set #1 match:  AD.TXT deleted");
    const int totals = row_of(rows, "   Total files checked:  3  BBS ads found:  1");
    ASSERT_GT(detection, 4) << ::testing::PrintToString(rows);
    ASSERT_GT(totals, detection);
    // The ad's progress row stays above its detection line.
    const std::string& ad_row = rows[static_cast<size_t>(detection - 1)];
    EXPECT_EQ(ad_row.rfind("   Checking file ", 0), 0u) << ad_row;
    EXPECT_EQ(progress_name(ad_row), "AD.TXT");
    EXPECT_EQ(detection - 1, 4) << "the files before the ad left rows of their own";
    // After the ad: at most one row, the last file's progress, whole.
    if (totals - detection == 3) {
      EXPECT_EQ(rows[static_cast<size_t>(detection + 1)].rfind("   Checking file 3:  ", 0), 0u);
      const std::string last = progress_name(rows[static_cast<size_t>(detection + 1)]);
      EXPECT_TRUE(last == "A.TXT" || last == "LONGNAME.TXT") << last;
    } else {
      EXPECT_EQ(totals - detection, 2);
      EXPECT_EQ(ad_row, "   Checking file 3:  AD.TXT");
    }
    EXPECT_EQ(rows[static_cast<size_t>(totals - 1)], "");
    EXPECT_EQ(rows[static_cast<size_t>(totals + 1)], "");
    EXPECT_EQ(rows[static_cast<size_t>(totals + 2)].rfind("Purgex ", 0), 0u);
    EXPECT_TRUE(rows[static_cast<size_t>(totals + 2)].ends_with("ran successfully.  Elapsed time: 0 sec.  Exit code: 5") ||
                rows[static_cast<size_t>(totals + 2)].ends_with("ran successfully.  Elapsed time: 1 sec.  Exit code: 5"))
        << rows[static_cast<size_t>(totals + 2)];
    EXPECT_EQ(rows[static_cast<size_t>(totals + 3)], "[exit 5]");
  }
}

}  // namespace
