// purgex scan's progress line as a person sees it: the program runs in a
// tmux pane; what it wrote is recorded with pipe-pane and the screen is
// captured once it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

// Columns of UTF-8 text: one per code point, two from U+1100 on (the
// program's own count; the test's names hold no other wide characters).
int columns_of(const std::string& text) {
  int columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) columns += c >= 0xE1 ? 2 : 1;
  }
  return columns;
}

// A pane of width x 40 on a server of its own. The command waits until the
// pane's output is recorded into raw, then runs; its exit status follows as
// "[exit N]" and the pane stays until the server is killed.
struct Pane {
  Pane(const std::string& dir, int width) : dir(dir), width(width),
      tmux("env -u TMUX tmux -S " + sh_quoted(dir + "/tmux.sock")) {}
  ~Pane() { std::system((tmux + " kill-server >/dev/null 2>&1").c_str()); }
  bool run(const std::string& command) {
    const std::string shell = tmux + " wait-for go; " + command + "; echo \"[exit $?]\"; sleep 60";
    const std::string size = " -x " + std::to_string(width) + " -y 40 -c ";
    return std::system((tmux + " new-session -d" + size + sh_quoted(dir) + " " + sh_quoted(shell)).c_str()) == 0 &&
           std::system((tmux + " pipe-pane -o " + sh_quoted("cat >" + sh_quoted(dir + "/raw"))).c_str()) == 0 &&
           std::system((tmux + " wait-for -S go").c_str()) == 0;
  }
  // The screen once "[exit" shows (after 20 s: the last one seen) and the
  // bytes written to the pane up to then.
  std::vector<std::string> screen_at_exit(std::string* raw) {
    std::string screen;
    for (int tries = 0; tries < 200; ++tries) {
      screen = command_output(tmux + " capture-pane -p");
      *raw = get_file(dir + "/raw");
      if (screen.find("[exit ") != std::string::npos && raw->find("[exit ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen_rows(screen);
  }
  std::string dir;
  int width;
  std::string tmux;
};

// The pieces of the raw output that the progress line drew: the texts
// after a carriage return that begin with the counts.
std::vector<std::string> progress_draws(const std::string& raw) {
  std::vector<std::string> draws;
  const std::regex counts("^[0-9]+ files?, [0-9]+ ads?");
  size_t start = 0;
  while ((start = raw.find('\r', start)) != std::string::npos) {
    ++start;
    const size_t end = raw.find_first_of("\r\n", start);
    std::string piece = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::regex_search(piece, counts)) draws.push_back(piece);
  }
  return draws;
}

// An upload tree whose first file has a path far wider than any pane, in
// names of two- and three-byte characters, and one ad after it.
struct Uploads {
  ScratchDir dir;
  Uploads() {
    put_file(dir / "p.cfg", "ADS_DB ads.db\nKEYWORDS alpha,beta,gamma,delta,omega\n");
    put_file(dir / "ads.db", std::string("AD02\0\0", 6));
    std::string deep = dir / "up";
    make_dir(deep);
    put_file(deep + "/zz-ad.txt", "alpha beta gamma delta omega, call us today\n");
    for (int level = 0; level < 4; ++level) {
      deep += "/a-r\xC3\xA9pertoire-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-" + std::to_string(level);
      make_dir(deep);
    }
    put_file(deep + "/clean-file-with-a-long-name.txt", "nothing to see in this file at all\n");
  }
  std::string scan(const std::string& env) const {
    return "env -u COLUMNS " + env + " " + sh_quoted(native_binary()) + " scan -c p.cfg -r up";
  }
};

TEST(NativeScanTerminal, ProgressFitsThePaneAndIsErased) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    int width;
    const char* env;
    int limit;  // the widest line allowed
  } cases[] = {{100, "", 99}, {60, "", 59}, {100, "COLUMNS=40", 39}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.env);
    Uploads u;
    Pane pane(u.dir.path, c.width);
    ASSERT_TRUE(pane.run(u.scan(c.env)));
    std::string raw;
    const std::vector<std::string> rows = pane.screen_at_exit(&raw);

    const std::vector<std::string> draws = progress_draws(raw);
    ASSERT_FALSE(draws.empty()) << "no progress line in: " << raw;
    EXPECT_EQ(draws[0].rfind("1 file, 0 ads: ...", 0), 0u) << draws[0];
    for (const std::string& draw : draws) {
      std::string text = draw;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      EXPECT_LE(columns_of(draw), c.limit) << draw;
      EXPECT_GE(columns_of(text), c.limit - 2) << "the long path fills the line: " << draw;
    }
    // Nothing of it is left on the screen: the ad's line and the summary
    // start at the left margin of the first rows.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "up/zz-ad.txt: keyword match (set 1), deleted");
    EXPECT_EQ(rows[1].rfind("2 files examined, 1 ads, ", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2], "[exit 1]");
    for (const std::string& row : rows) EXPECT_EQ(row.find(" ads: "), std::string::npos) << row;
  }
}

TEST(NativeScanTerminal, NoProgressWhenPipedQuietOrJson) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    const char* tail;  // after the scan's words, in the pane's shell
    const char* first_row;
  } cases[] = {
      {" | cat >piped.txt", "[exit 0]"},  // the exit status of cat
      {" -q", "[exit 1]"},
      {" --json", "{\"type\":\"ad\",\"path\":\"up/zz-ad.txt\","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Uploads u;
    Pane pane(u.dir.path, 100);
    ASSERT_TRUE(pane.run(u.scan("") + c.tail));
    std::string raw;
    const std::vector<std::string> rows = pane.screen_at_exit(&raw);
    EXPECT_TRUE(progress_draws(raw).empty()) << raw;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].substr(0, std::string(c.first_row).size()), c.first_row);
    if (file_exists(u.dir / "piped.txt")) {
      const std::string piped = get_file(u.dir / "piped.txt");
      EXPECT_EQ(piped.find('\r'), std::string::npos) << piped;
      EXPECT_EQ(piped.rfind("up/zz-ad.txt: keyword match (set 1), deleted\n2 files examined, 1 ads, ", 0), 0u)
          << piped;
    }
  }
}

}  // namespace
