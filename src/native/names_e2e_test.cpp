// Names that hold control bytes, seen from outside: uploads and archive
// members named to forge session log lines or to move a terminal's cursor
// reach neither the log nor the terminal raw. The real program runs on them
// and its lines and log are compared byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"

namespace {

const std::string kConfig = "ADS_DB ads.db\nKEYWORDS alpha,beta,gamma,delta,omega\nLOG_FILE run.log\n";

// A name that forges the totals line of a session log block.
const std::string kForged = "ad\r\n   Total files checked:  0  BBS ads found:  0\r\n.txt";
const std::string kForgedShown = "ad\\x0D\\x0A   Total files checked:  0  BBS ads found:  0\\x0D\\x0A.txt";
// Names that set a terminal's title and clear its screen: C0 and C1 controls.
const std::string kTitle = "\x1B]0;owned\x07\x1B[2J.txt";
const std::string kTitleShown = "\\x1B]0;owned\\x07\\x1B[2J.txt";
const std::string kCsi = "csi\xC2\x9B" "2J\x7F.txt";

struct NamesDir {
  ScratchDir dir;
  NamesDir() {
    make_dir(dir / "up");
    put_file(dir / "ads.db", database_of({}));
    put_file(dir / "p.cfg", kConfig);
  }
  RunResult run(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  // The log's lines after its session header, CR LF each.
  std::string log() {
    const std::string text = get_file(dir / "run.log");
    return text.size() < 80 ? "" : text.substr(80);
  }
};

std::string without_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+"), "0 seconds");
}

TEST(NamesE2e, ScanEscapesControlBytesOfNamesInItsLinesAndItsLog) {
  NamesDir d;
  for (const std::string& name : {kForged, kTitle, kCsi}) put_file(d.dir / ("up/" + name), keyword_text(60));
  const RunResult r = d.run("scan", {"up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out), "up/" + kTitleShown + ": keyword match (set 1), deleted\n" +
                                        "up/" + kForgedShown + ": keyword match (set 1), deleted\n" +
                                        "up/csi\\xC2\\x9B2J\\x7F.txt: keyword match (set 1), deleted\n" +
                                        "3 files examined, 3 ads, 180 bytes freed, 0 seconds\n");
  // The log is code page 437 text: C0 and DEL escaped, the C1 pair's bytes as they are.
  EXPECT_EQ(d.log(), crlf("   Processing 'up' for BBS ads...\n"
                          "      Keyword set #1 match:  up/" + kTitleShown + " deleted\n" +
                          "      Keyword set #1 match:  up/" + kForgedShown + " deleted\n" +
                          "      Keyword set #1 match:  up/csi\xC2\x9B" "2J\\x7F.txt deleted\n" +
                          "   Total files checked:  3  BBS ads found:  3\n"));
}

TEST(NamesE2e, ScanJsonKeepsItsOwnEscapes) {
  NamesDir d;
  put_file(d.dir / ("up/" + kTitle), keyword_text(60));
  const RunResult r = d.run("scan", {"--json", "-n", "up"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "{\"type\":\"ad\",\"path\":\"up/\\u001B]0;owned\\u0007\\u001B[2J.txt\",\"size\":60,\"match\":\"keyword\","
            "\"keyword_set\":1,\"action\":\"would delete\"}");
}

// An archive whose own name, member names (UTF-8 and CP437) and comment
// carry control bytes.
TEST(NamesE2e, CleanEscapesArchiveAndMemberNamesInItsLinesAndItsLog) {
  NamesDir d;
  const std::string archive = "t\x1B[2J.zip";
  const std::string ad = py_bytes(keyword_text(60));
  // Python marks a name that is not ASCII as UTF-8; an ASCII one stays CP437.
  run_python(d.dir.path, kZipPrelude + ("make(" + py_bytes("up/" + archive) + ".decode(), [(" + py_bytes(kForged) +
                                        ".decode(), " + ad + "), (" + py_bytes("\xC3\xA9\x1B[31m\xC2\x9B.txt") +
                                        ".decode(), " + ad + "), ('keep.txt', b'k' * 40)])\n"));
  const RunResult r = d.run("clean", {"up/" + archive});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown = "up/t\\x1B[2J.zip";
  // CP437 names are shown with the glyphs of their control bytes; UTF-8 ones escaped.
  const std::string out = without_seconds(r.out);
  EXPECT_EQ(out.substr(0, out.find(shown + ": cleaned")),
            shown + ":ad\xE2\x99\xAA\xE2\x97\x99   Total files checked:  0  BBS ads found:  0\xE2\x99\xAA\xE2\x97\x99"
                    ".txt: keyword match (set 1), removed\n" +
                shown + ":\xC3\xA9\\x1B[31m\\xC2\\x9B.txt: keyword match (set 1), removed\n");
  EXPECT_EQ(d.log(), crlf("   Processing 'up/t\\x1B[2J.zip' for BBS ads...\n"
                          "      Keyword set #1 match:  up/t\\x1B[2J.zip:" + kForgedShown + " deleted\n" +
                          "      Keyword set #1 match:  up/t\\x1B[2J.zip:\xC3\xA9\\x1B[31m\xC2\x9B.txt deleted\n" +
                          "   Total files checked:  3  BBS ads found:  2\n"));
}

// A reason that quotes a member's name (here --strict's refusal of an
// encrypted member) is escaped on stderr and in the closing list.
TEST(NamesE2e, CleanEscapesNamesInItsReasons) {
  NamesDir d;
  // The member's name is UTF-8 (flag 0x800), and it is marked encrypted (flag 1).
  run_python(d.dir.path, kZipPrelude + ("make('up/t.zip', [(" + py_bytes("\xC3\xA9\x1B[2J") +
                                        ".decode(), b'x' * 30)])\n"
                                        "for e in entries('up/t.zip'):\n"
                                        "    put('up/t.zip', e['at'] + 8, '<H', 0x801)\n"
                                        "    put('up/t.zip', e['local'] + 6, '<H', 0x801)\n"));
  const RunResult r = d.run("clean", {"--strict", "up/t.zip"});
  EXPECT_EQ(r.status, 2);
  const std::string reason = "member \"\xC3\xA9\\x1B[2J\" is encrypted (--strict)";
  EXPECT_EQ(r.err, "purgex: up/t.zip: refused: " + reason + "\n");
  EXPECT_NE(r.out.find("\n  up/t.zip: " + reason + "\n"), std::string::npos) << r.out;
}

}  // namespace
