/*
 * Runs the message functions against a log file in a temporary directory, compares console output
 * through a capture and reads pauses from a fake clock. The fixture starts with an empty
 * configuration, so a test has a log only after it calls configure_log and then open_log. Both
 * g_config and g_log are globals shared between tests, so set-up clears the first and tear-down
 * the second.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "capture.h"
#include "config/config.h"
#include "platform/clock_fake.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_reset();
    std::memset(&g_config, 0, sizeof g_config);
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char name[] = "/tmp/purgex-report-XXXXXX";
    dir_ = mkdtemp(name);
    log_path_ = dir_ + "/session.log";
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave the log open. A stale g_log would make the
    // next open_log skip its open loop and write to the old stream.
    if (g_log != nullptr) close_stream(g_log);
    g_log = nullptr;
    std::remove(log_path_.c_str());
    std::remove(dir_.c_str());
  }
  void configure_log() { std::snprintf(g_config.log_file, sizeof g_config.log_file, "%s", log_path_.c_str()); }
  std::string dir_;
  std::string log_path_;
};

TEST_F(ReportTest, OnlyALineThatBeginsWithErrorPauses) {
  struct Case {
    const char* text;
    bool pauses;
  };
  // Only the first six bytes count, case included, so a leading blank or line feed prevents the
  // pause.
  const Case cases[] = {{"ERROR: Can't open", true}, {"ERROR:", true},  {" ERROR: x", false},
                        {"error: x", false},         {"\nERROR: x", false}, {"   Total", false}};
  for (const Case& c : cases) {
    fake_clock_reset();
    start_capture();
    report_line(c.text);
    std::string out = end_capture();
    std::string expected = c.text;
    std::string crlf_expected;
    // Line feeds inside the text are expanded too: "\nERROR: x" is expected as CR LF, "ERROR: x",
    // CR LF.
    for (char ch : expected + "\n") crlf_expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(out, crlf_expected);
    EXPECT_EQ(fake_sleeps(), c.pauses ? std::vector<int>{3} : std::vector<int>{}) << c.text;
  }
}

TEST_F(ReportTest, LogGetsHeaderReportedAndLogOnlyLines) {
  configure_log();
  ASSERT_TRUE(open_log("03-07-05", "14:05:09"));
  start_capture();
  report_line("   Total files checked:  0  BBS ads found:  0");
  log_print("   File-checking program exit code:  %d\n", -1);
  std::string out = end_capture();
  // Closed before the file is read, so that buffered lines reach it; null then keeps TearDown from
  // closing it twice.
  close_stream(g_log);
  g_log = nullptr;
  EXPECT_EQ(out, "   Total files checked:  0  BBS ads found:  0\r\n");
  std::string header = "Purgex 1.30 Session: 03-07-05 14:05:09 \xC3" + std::string(38, '\xC4') + "\r\n";
  // 39 characters of text, 1 + 38 line characters and CR LF make 80.
  ASSERT_EQ(header.size(), 80u);
  EXPECT_EQ(slurp(log_path_), header +
                                  "   Total files checked:  0  BBS ads found:  0\r\n"
                                  "   File-checking program exit code:  -1\r\n");
}

TEST_F(ReportTest, WithoutALogNothingIsLogged) {
  start_capture();
  log_print("   Processing current directory for BBS ads...\n");
  report_line("   Database match");
  EXPECT_EQ(end_capture(), "   Database match\r\n");
}

TEST(NameForLine, ControlBytesBecomeQuestionMarksAndTheRestStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"AD.TXT", "AD.TXT"},
      {"AD\x7F.TXT", "AD?.TXT"},
      {"A\r\n   Total\x1B[2J", "A??   Total?[2J"},
      {"\x01\x1F \x80\x9B\xFF~", "?? \x80\x9B\xFF~"},  // code page 437 letters as they are
      {"", ""},
  };
  for (const auto& [name, shown] : cases) {
    char text[64];
    // The filler exposes a missing terminator, as the compared string would run on into z's.
    std::memset(text, 'z', sizeof text);
    name_for_line(name.c_str(), text);
    EXPECT_EQ(std::string(text), shown) << name;
  }
}

TEST_F(ReportTest, AHeldLogIsTriedTenTimesOneSecondApart) {
  configure_log();
  Stream* holder = open_stream(log_path_.c_str(), "at", kDenyWrite);
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(open_log("01-01-26", "00:00:00"));
  // The tenth failure sleeps as well, so there are ten pauses, not nine.
  EXPECT_EQ(fake_sleeps(), std::vector<int>(10, 1));
  close_stream(holder);
  EXPECT_EQ(slurp(log_path_), "") << "nothing written to a log that was not opened";
}

}  // namespace
