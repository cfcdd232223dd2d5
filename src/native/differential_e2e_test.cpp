// purgex against the target build on the same uploads: on directories of
// 8.3 upper-case names without twins both find the same ads, list the same
// ones, and delete and store the same ones.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

const std::string kKeywords = "alpha beta gamma delta omega";

std::string with_keywords(size_t size) { return kKeywords + std::string(size - kKeywords.size(), 'k'); }

// Uploads of every size band and detector, and ones that are no ads.
const std::vector<std::pair<std::string, std::string>> kUploads = {
    {"KEYWORD.TXT", with_keywords(200)},
    {"KEYWORD2.TXT", with_keywords(5120)},
    {"NOTKEY.TXT", with_keywords(5121)},                          // past the keyword band
    {"AFTERNUL.TXT", std::string("x\0", 2) + with_keywords(100)},  // text search stops at NUL
    {"PROGRAM.EXE", std::string("x\0", 2) + with_keywords(100)},   // byte search goes on
    {"KNOWN.BIN", std::string(3000, 'd')},
    {"KNOWNBIG.BIN", std::string(60000, 'e')},
    {"SAMESIZE.BIN", std::string(3000, 'n')},                     // a known size, another content
    {"ADNAME.TXT", "short ad"},
    {"OTHER.TXT", "short file"},
    {"CLEAN.TXT", std::string(400, 'c')},
    {"HUGE.BIN", std::string(70000, 'h')},
};

const std::string kConfig =
    "ADS_DB ADS.DB\nNAME_LIST NAMES.LST\nSTORAGE_DIR STORE\\\nDB_DISP Store\n"
    "KEYWORDS alpha,beta,gamma,delta,omega\n";

struct Side {
  ScratchDir dir;
  Side() {
    make_dir(dir / "UP");
    make_dir(dir / "STORE");
    put_file(dir / "ADS.DB", database_of({std::string(3000, 'd'), std::string(60000, 'e')}));
    put_file(dir / "NAMES.LST", "ADNAME.TXT\r\n");
    put_file(dir / "P.CFG", kConfig);
    for (const auto& [name, bytes] : kUploads) put_file(dir / ("UP/" + name), bytes);
  }
};

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d == nullptr ? nullptr : readdir(d)) {
    if (e->d_name[0] != '.') names.insert(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

// Each line of text, without its end (CR LF or LF) and without any prefix
// up to its last '/'.
std::set<std::string> listed_names(const std::string& text) {
  std::set<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    names.insert(line.substr(line.find_last_of('/') + 1));
    start = end + 1;
  }
  return names;
}

std::multiset<std::string> contents_in(const std::string& dir) {
  std::multiset<std::string> contents;
  for (const std::string& name : names_in(dir)) contents.insert(get_file(dir + "/" + name));
  return contents;
}

TEST(NativeDifferential, ListsTheAdsTheTargetBuildLists) {
  Side native;
  Side target;
  const RunResult t = run_program_in(os2_build().binary, {"-CP.CFG", "-PUP\\", "-LADS.LST"}, target.dir.path);
  const RunResult n = run_program_in(native_binary(), {"scan", "-c", "P.CFG", "--list", "ADS.LST", "UP"},
                                     native.dir.path);
  ASSERT_EQ(n.status, 1) << n.err;
  const std::set<std::string> expected = {"KEYWORD.TXT", "KEYWORD2.TXT", "PROGRAM.EXE", "KNOWN.BIN", "KNOWNBIG.BIN",
                                          "ADNAME.TXT"};
  EXPECT_EQ(listed_names(get_file(target.dir / "ADS.LST")), expected) << t.out;
  EXPECT_EQ(listed_names(get_file(native.dir / "ADS.LST")), expected);
  EXPECT_EQ(names_in(native.dir / "UP"), names_in(target.dir / "UP"));
}

TEST(NativeDifferential, DeletesAndStoresWhatTheTargetBuildDoes) {
  Side native;
  Side target;
  put_file(native.dir / "STORE/BBS_AD.004", "earlier");
  put_file(target.dir / "STORE/BBS_AD.004", "earlier");
  run_program_in(os2_build().binary, {"-CP.CFG", "-PUP\\"}, target.dir.path);
  const RunResult n = run_program_in(native_binary(), {"scan", "-c", "P.CFG", "UP"}, native.dir.path);
  ASSERT_EQ(n.status, 1) << n.err;
  EXPECT_EQ(names_in(native.dir / "UP"), names_in(target.dir / "UP"));
  EXPECT_EQ(names_in(native.dir / "UP"),
            (std::set<std::string>{"NOTKEY.TXT", "AFTERNUL.TXT", "SAMESIZE.BIN", "OTHER.TXT", "CLEAN.TXT", "HUGE.BIN"}));
  // The same numbers after the highest one there, holding the same copies.
  EXPECT_EQ(names_in(native.dir / "STORE"), names_in(target.dir / "STORE"));
  EXPECT_EQ(names_in(native.dir / "STORE").size(), 7u);
  EXPECT_EQ(contents_in(native.dir / "STORE"), contents_in(target.dir / "STORE"));
}

TEST(NativeDifferential, OneLogHoldsTheRunsOfBothPrograms) {
  Side side;
  put_file(side.dir / "P.CFG", kConfig + "LOG_FILE SCAN.LOG\n");
  run_program_in(os2_build().binary, {"-CP.CFG", "-PUP\\"}, side.dir.path);
  const std::string target_log = get_file(side.dir / "SCAN.LOG");
  ASSERT_GT(target_log.size(), 80u);
  put_file(side.dir / "UP/LATER.TXT", with_keywords(60));
  const RunResult n = run_program_in(native_binary(), {"scan", "-c", "P.CFG", "-q", "UP"}, side.dir.path);
  EXPECT_EQ(n.status, 1) << n.err;
  const std::string log = get_file(side.dir / "SCAN.LOG");
  ASSERT_EQ(log.substr(0, target_log.size()), target_log);
  const std::string block = log.substr(target_log.size());
  // The same header bytes but for the time, then the run's lines.
  ASSERT_GT(block.size(), 80u);
  EXPECT_EQ(block.substr(0, 21), target_log.substr(0, 21));
  EXPECT_EQ(block.substr(38, 42), target_log.substr(38, 42));
  EXPECT_EQ(block.substr(80),
            "   Processing 'UP' for BBS ads...\r\n"
            "      Keyword set #1 match:  UP/LATER.TXT stored as BBS_AD.007\r\n"
            "   Total files checked:  7  BBS ads found:  1\r\n");
}

}  // namespace
