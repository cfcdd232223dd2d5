// purgex clean and db discover on ARC archives, seen from outside: archives
// that Debian's arc writes, ads removed in place, what is left tested and
// unpacked by nomarch and listed by arc, every other member byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clean_content.h"
#include "stored_zip.h"
#include "e2e_support.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

bool have(const char* tool) { return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// Files that compress, so that arc crunches, squeezes or packs them.
std::string text(size_t n, char c) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 41) + " of file " + c + "\r\n";
  return s.substr(0, n);
}

const Members kMembers = {
    {"AD.TXT", keyword_text(120) + text(3000, 'a')},  // keyword set
    {"BIG.BIN", kBigKnown},                           // fingerprint past the keyword band
    {"GOLDBBS.NFO", "short ad"},                      // name list
    {"KEEP.TXT", text(20000, 'k')},
    {"KNOWN.BIN", kFingerprinted},                    // fingerprint
    {"README.TXT", text(900, 'r')},
};

struct ArcDir {
  ScratchDir dir;
  ArcDir() {
    make_dir(dir / "up");
    make_dir(dir / "src");
    make_dir(dir / "store");
    put_file(dir / "ads.db", database_of({kFingerprinted, kBigKnown}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n"
                            "STORAGE_DIR store/\nDB_DISP Store\n");
  }
  // arc's archive (arc COMMAND, "a" or "aq") of the members at up/NAME.
  void build(const std::string& name, const std::string& command, const Members& members) {
    std::string list, out;
    for (const auto& [member, bytes] : members) put_file(dir / ("src/" + member), bytes), list += " " + member;
    ASSERT_EQ(run_command("cd " + dir / "src" + " && rm -f ../up/" + name + " && arc " + command + " ../up/" + name +
                              list + " 2>&1",
                          &out),
              0)
        << out;
    ASSERT_EQ(run_command("cd " + dir / "src" + " && rm -f" + list), 0);
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  // A member as nomarch unpacks it.
  std::string unpacked(const std::string& archive, const std::string& member) {
    std::string out;
    run_command("nomarch -pU " + dir / ("up/" + archive) + " " + member + " 2>/dev/null", &out);
    return out;
  }
};

TEST(CleanArcE2e, AdsAreRemovedInPlaceAndEveryOtherMemberKeptByteForByte) {
  if (!have("arc") || !have("nomarch")) GTEST_SKIP() << "arc and nomarch (Debian arc, nomarch) are not installed";
  for (const char* command : {"a", "aq"}) {
    ArcDir c;
    c.build("T.ARC", command, kMembers);
    const std::string original = get_file(c.dir / "up/T.ARC");
    const RunResult dry = c.run({"-n", "up/T.ARC"});
    EXPECT_EQ(dry.status, 0) << command << dry.err;
    EXPECT_EQ(get_file(c.dir / "up/T.ARC"), original) << command;
    const RunResult r = c.run({"up/T.ARC"});
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_EQ(r.err, "") << command;
    for (const std::string line :
         {"up/T.ARC:AD.TXT: keyword match (set 1), removed (stored as BBS_AD.001)\n",
          "up/T.ARC:BIG.BIN: fingerprint match, removed (stored as BBS_AD.002)\n",
          "up/T.ARC:GOLDBBS.NFO: filename match, removed (stored as BBS_AD.003)\n",
          "up/T.ARC:KNOWN.BIN: fingerprint match, removed (stored as BBS_AD.004)\n", "up/T.ARC: cleaned, 4 ads removed"})
      EXPECT_NE(r.out.find(line), std::string::npos) << command << ": " << line << "\n" << r.out;
    // The stored copies are the members' bytes as decoded.
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(get_file(c.dir / ("store/BBS_AD.00" + std::to_string(i + 1))) == kMembers[i < 3 ? i : 4].second)
          << command << " " << kMembers[i < 3 ? i : 4].first;
    std::string out;
    EXPECT_EQ(run_command("nomarch -t " + c.dir / "up/T.ARC" + " 2>&1", &out), 0) << out;
    EXPECT_EQ(run_command("arc l " + c.dir / "up/T.ARC" + " 2>&1", &out), 0) << out;
    for (const auto& [member, bytes] : kMembers) {
      const bool kept = member == "KEEP.TXT" || member == "README.TXT";
      EXPECT_EQ(out.find(member) != std::string::npos, kept) << command << " " << member << "\n" << out;
      EXPECT_TRUE(c.unpacked("T.ARC", member) == (kept ? bytes : "")) << command << " " << member;
    }
    // Cleaned once, nothing is left to remove.
    const RunResult again = c.run({"-v", "up/T.ARC"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("up/T.ARC: no ad"), std::string::npos) << again.out;
  }
}

// A self-extractor (a DOS stub before the first header) is cleaned as the
// archive behind its stub is, the stub kept byte for byte; so are bytes
// after the end marker.
TEST(CleanArcE2e, ASelfExtractorKeepsItsStubAndTrailingBytes) {
  if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  ArcDir c;
  c.build("T.ARC", "a", kMembers);
  const std::string archive = get_file(c.dir / "up/T.ARC");
  std::string stub = "MZ";
  for (int i = 0; i < 3000; ++i) stub += static_cast<char>(i * 7 % 251);
  const std::string tail(300, '\x1A');  // a transfer's padding
  put_file(c.dir / "up/T.EXE", stub + archive + tail);
  const RunResult r = c.run({"-q", "up/T.ARC", "up/T.EXE"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string cleaned = get_file(c.dir / "up/T.ARC");
  EXPECT_LT(cleaned.size(), archive.size());
  EXPECT_TRUE(get_file(c.dir / "up/T.EXE") == stub + cleaned + tail);
}

// A damaged ARC archive, cut, or with a member that clean reads (one of the
// keyword band) whose data no longer matches its CRC-16, is refused with
// exit 2 and left as it was.
TEST(CleanArcE2e, ADamagedArchiveIsRefusedUnchanged) {
  if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  ArcDir c;
  c.build("T.ARC", "a", kMembers);
  const std::string whole = get_file(c.dir / "up/T.ARC");
  std::string changed = whole;
  changed[whole.find("README.TXT") - 2 + 29 + 40] ^= 0x21;  // in README.TXT's data
  for (const std::string& bytes : {whole.substr(0, whole.size() * 2 / 3), whole.substr(0, whole.size() - 2), changed}) {
    put_file(c.dir / "up/T.ARC", bytes);
    const RunResult r = c.run({"up/T.ARC"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("purgex: up/T.ARC: refused: damaged: ", 0), 0u) << r.err;
    EXPECT_EQ(get_file(c.dir / "up/T.ARC"), bytes);
  }
}

// discover counts an ad file that stands in several ARC archives beside
// files that vary.
TEST(CleanArcE2e, DiscoverCountsTheMembersOfArcArchives) {
  if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  ArcDir c;
  const std::string ad = "\r\n  Call The ARC Angels BBS - 4 nodes, 24h\r\n" + std::string(200, '=');
  for (int i = 0; i < 3; ++i)
    c.build("U" + std::to_string(i) + ".ARC", "a", {{"ANGELS.TXT", ad}, {"OWN.DAT", text(400 + 100 * i, 'o')}});
  const RunResult r =
      run_program_in(native_binary(), {"db", "discover", "-c", "p.cfg", "--json", "--min-archives", "3", "up"},
                     c.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"ANGELS.TXT\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"archives\":3,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("OWN.DAT"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Bytes that do not compress, so that arc stores them.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

// An inner ZIP cleaned and put back stored as the last member of an ARC
// would put its end record at the upload's end, where unzip finds it: the
// upload is refused as it was, and one whose inner ZIP lies well before
// the end is cleaned and reads as an ARC alone.
TEST(CleanArcE2e, AnInnerZipPutBackAtTheEndWouldMakeAZipAndIsRefused) {
  if (!have("arc") || !have("nomarch")) GTEST_SKIP() << "arc and nomarch (Debian arc, nomarch) are not installed";
  const std::string inner = stored_zip({{"GOLDBBS.NFO", "short ad"}, {"GAME.DOC", text(3000, 'g')}});
  for (const bool last : {true, false}) {
    ArcDir c;
    const Members members = last ? Members{{"A.TXT", text(500, 'a')}, {"INNER.ZIP", inner}}
                                 : Members{{"INNER.ZIP", inner}, {"ZZ.BIN", noise(9000)}};
    c.build("T.ARC", "a", members);
    const std::string original = get_file(c.dir / "up/T.ARC");
    const RunResult r = c.run({"up/T.ARC"});
    std::string out;
    if (last) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.out.find("its ads cannot be removed"), std::string::npos) << r.out;
      EXPECT_EQ(get_file(c.dir / "up/T.ARC"), original);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("up/T.ARC:INNER.ZIP:GOLDBBS.NFO: filename match, removed"), std::string::npos) << r.out;
      EXPECT_EQ(run_command("nomarch -t " + c.dir / "up/T.ARC" + " 2>&1", &out), 0) << out;
      EXPECT_NE(run_command("unzip -l " + c.dir / "up/T.ARC" + " >/dev/null 2>&1"), 0);
    }
  }
}

}  // namespace
