// purgex scan seen from outside: the real program on scratch directories
// with byte-built configurations, databases and name lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "likely_texts.h"

namespace {

// The five words and four spaces make 28 bytes, the least that a file of keyword_text can hold.
const std::string kKeywords = "alpha beta gamma delta omega";

// Text with the five keywords of the configuration, padded with 'x' to size.
std::string keyword_text(size_t size) { return kKeywords + std::string(size - kKeywords.size(), 'x'); }

// Content of 20 to 65535 bytes that no keyword set matches.
std::string plain(size_t size, char fill = 'p') { return std::string(size, fill); }

// Its entry is the only one in the fixture's database. Runs of 'p' or 'q' from plain give other
// content, so they stay unmatched even at similar sizes.
const std::string kFingerprinted = plain(300, 'f');

// A scratch tree for one test: the uploads in up, and beside them a database, a name list and the
// configuration that ties them together. The configuration spells the list Names.lst while the
// file is names.lst, and the list mixes cases and line endings, so each filename match expected
// below also shows that these differences do not matter.
struct ScanDir {
  ScratchDir dir;
  // The extra lines go after the fixture's own, so its keywords stay set 1 and a KEYWORDS line
  // passed in here becomes set 2.
  explicit ScanDir(const std::string& extra_config = "") {
    make_dir(dir / "up");
    put_file(dir / "ads.db", database_of({kFingerprinted}));
    put_file(dir / "names.lst", "file_id.ad\r\nADVERT.TXT\n");
    put_file(dir / "p.cfg",
             "ADS_DB ads.db\nNAME_LIST Names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n" + extra_config);
  }
  // Runs the program from inside the scratch directory. The operand "up" and the names in the
  // configuration are therefore relative, and expected output can say "up/..." without knowing
  // where the directory lies.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  std::string up(const std::string& name) const { return dir / ("up/" + name); }
};

// The output with the summary's seconds set to 0.
std::string without_seconds(const std::string& out) {
  // Handles both output forms. In JSON the key goes along with the value, so an expected summary
  // there ends in ",0 seconds}" and is no longer valid JSON.
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+"), "0 seconds");
}

// The summary's figures follow from the files made here: seven regular files count, big.bin among
// them although it is over the size limit, while the link and the pipe do not. The bytes freed are
// those of the five ads: 100 + 300 + 40 + 5 + 64 = 509.
TEST(NativeScan, EveryRegularFileIsExaminedWhateverItsName) {
  // Entries come in the order of their name bytes.
  ScanDir s;
  put_file(s.up(".ad.txt"), keyword_text(100));             // a dot-file
  put_file(s.up("Darkcast.txt"), kFingerprinted);           // twins by case
  put_file(s.up("darkcast.txt"), keyword_text(40));
  put_file(s.up("file_ID.ad"), "short");                    // by name, any case
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the 'a' and 'd' of "ad" would become part of the second escape.
  put_file(s.up("\xFF\xFE" "ad.txt"), keyword_text(64));    // not UTF-8
  put_file(s.up("clean.txt"), plain(500));
  // It holds the keywords, so that only its size can be what saves it.
  put_file(s.up("big.bin"), keyword_text(70000));           // never examined
  put_file(s.dir / "outside.txt", keyword_text(80));
  // The target is resolved from the link's own directory, up, and so names the outside.txt made
  // one level above. That file is an ad by content and would be matched if the link were followed.
  ASSERT_EQ(symlink("../outside.txt", s.up("link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(s.up("pipe").c_str(), 0644), 0);
  const RunResult r = s.run({"up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/.ad.txt: keyword match (set 1), deleted\n"
            "up/Darkcast.txt: fingerprint match, deleted\n"
            "up/darkcast.txt: keyword match (set 1), deleted\n"
            "up/file_ID.ad: filename match, deleted\n"
            "up/\\xFF\\xFEad.txt: keyword match (set 1), deleted\n"
            "7 files examined, 5 ads, 509 bytes freed, 0 seconds\n");
  EXPECT_EQ(r.err, "");
  for (const char* gone : {".ad.txt", "Darkcast.txt", "darkcast.txt", "file_ID.ad", "\xFF\xFE" "ad.txt"})
    EXPECT_FALSE(file_exists(s.up(gone))) << gone;
  for (const char* kept : {"clean.txt", "big.bin", "pipe"}) EXPECT_TRUE(file_exists(s.up(kept))) << kept;
  struct stat st {};
  // Asks about the link itself; the next check, that the target still has its content, covers the
  // other half.
  EXPECT_EQ(lstat(s.up("link.txt").c_str(), &st), 0);
  EXPECT_EQ(get_file(s.dir / "outside.txt"), keyword_text(80));
}

// Without -v neither clean files nor skipped entries get a line. The oversized file is still one
// of the "2 files examined", since the scan counts a file before it looks at its size.
TEST(NativeScan, VerboseShowsFilesAndSkippedEntries) {
  ScanDir s;
  put_file(s.up("clean.txt"), plain(500));
  put_file(s.up("big.bin"), plain(70000));
  make_dir(s.up("sub"));
  ASSERT_EQ(symlink("clean.txt", s.up("link").c_str()), 0);
  const RunResult r = s.run({"-v", "up"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/big.bin: larger than 65535 bytes, not examined\n"
            "up/clean.txt: no ad\n"
            "up/link: skipped, symbolic link\n"
            "up/sub: skipped, directory (use -r)\n"
            "2 files examined, 0 ads, 0 bytes freed, 0 seconds\n");
  // The first run found no ad and so changed nothing; this one sees the same tree and must leave
  // out even the summary.
  const RunResult quiet = s.run({"-q", "up"});
  EXPECT_EQ(quiet.out, "");
}

// The file behind the link is an ad by content, so following the link would show up twice: as a
// deletion in elsewhere and as a second examined file in the summary.
TEST(NativeScan, RecursionStaysOffLinks) {
  ScanDir s;
  make_dir(s.up("a"));
  make_dir(s.up("a/b"));
  put_file(s.up("a/b/deep.txt"), keyword_text(50));
  make_dir(s.dir / "elsewhere");
  put_file(s.dir / "elsewhere/ad.txt", keyword_text(50));
  ASSERT_EQ(symlink("../elsewhere", s.up("linked").c_str()), 0);
  const RunResult flat = s.run({"up"});
  EXPECT_EQ(flat.status, 0);
  EXPECT_TRUE(file_exists(s.up("a/b/deep.txt")));
  // The trailing slash must not be doubled in the printed paths, which still begin "up/a/b".
  const RunResult deep = s.run({"-r", "up/"});
  EXPECT_EQ(deep.status, 1) << deep.err;
  EXPECT_EQ(without_seconds(deep.out),
            "up/a/b/deep.txt: keyword match (set 1), deleted\n1 files examined, 1 ads, 50 bytes freed, 0 seconds\n");
  EXPECT_TRUE(file_exists(s.dir / "elsewhere/ad.txt"));
}

// A dry run still counts up the storage numbers it would use, without creating a copy. The highest
// number present is 7, in a lower-case name, so the two ads are announced as 008 and 009. DB_DISP
// Store is what gives the fingerprint match a number at all. The bytes are 300 + 30 = 330.
TEST(NativeScan, DryRunTouchesNothing) {
  ScanDir s("STORAGE_DIR store/\nLOG_FILE scan.log\nDB_DISP Store\n");
  make_dir(s.dir / "store");
  put_file(s.dir / "store/bbs_ad.007", "earlier");
  put_file(s.up("one.txt"), kFingerprinted);
  put_file(s.up("two.txt"), keyword_text(30));
  const RunResult r = s.run({"-n", "up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/one.txt: fingerprint match, would delete (would store as BBS_AD.008)\n"
            "up/two.txt: keyword match (set 1), would delete (would store as BBS_AD.009)\n"
            "2 files examined, 2 ads, 330 bytes would be freed, 0 seconds\n");
  EXPECT_TRUE(file_exists(s.up("one.txt")) && file_exists(s.up("two.txt")));
  EXPECT_FALSE(file_exists(s.dir / "store/BBS_AD.008"));
  EXPECT_FALSE(file_exists(s.dir / "scan.log"));
}

// Only the keyword match is stored, under the number after the highest one present: 002 gives 003.
// The bytes freed count stored and unstored ads alike: 30 + 4 + 300 = 334. The configuration says
// STORE/ while the directory is store, so the path must be found whatever its case.
TEST(NativeScan, StoredCopiesAndTheLogBlock) {
  ScanDir s("STORAGE_DIR STORE/\nLOG_FILE scan.log\nNAME_DISP Delete\n");
  make_dir(s.dir / "store");
  put_file(s.dir / "store/BBS_AD.002", "earlier");
  put_file(s.up("a.txt"), keyword_text(30));
  put_file(s.up("b.txt"), kFingerprinted);     // database matches are not stored by default
  put_file(s.up("advert.txt"), "tiny");        // nor, with NAME_DISP Delete, name matches
  const RunResult r = s.run({"up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/a.txt: keyword match (set 1), deleted (stored as BBS_AD.003)\n"
            "up/advert.txt: filename match, deleted\n"
            "up/b.txt: fingerprint match, deleted\n"
            "3 files examined, 3 ads, 334 bytes freed, 0 seconds\n");
  EXPECT_EQ(get_file(s.dir / "store/BBS_AD.003"), keyword_text(30));
  const std::string log = get_file(s.dir / "scan.log");
  // Guards the fixed offsets below: 39 bytes of title, date and time, then 41 bytes of rule (1 +
  // 38 and the line end), which puts the first line of the body at 80.
  ASSERT_GE(log.size(), 80u);
  // The date and time change from run to run, so this part is matched by shape only; the rest of
  // the block is compared byte for byte.
  EXPECT_TRUE(std::regex_match(log.substr(0, 39), std::regex("Purgex 1\\.30 Session: \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ")));
  EXPECT_EQ(log.substr(39, 41), "\xC3" + std::string(38, '\xC4') + "\r\n");
  EXPECT_EQ(log.substr(80),
            "   Processing 'up' for BBS ads...\r\n"
            "      Keyword set #1 match:  up/a.txt stored as BBS_AD.003\r\n"
            "      Filename match:  up/advert.txt deleted\r\n"
            "      Database match:  up/b.txt deleted\r\n"
            "   Total files checked:  3  BBS ads found:  3\r\n");
  // A second run appends its own block.
  put_file(s.up("c.txt"), keyword_text(31));
  // The first run removed its three ads, so c.txt is the only file left to find. Its 31 bytes tell
  // its copy, 004, from the 30-byte copy stored as 003.
  EXPECT_EQ(s.run({"up"}).status, 1);
  EXPECT_EQ(get_file(s.dir / "scan.log").substr(0, log.size()), log);
  EXPECT_EQ(get_file(s.dir / "store/BBS_AD.004"), keyword_text(31));
}

// With --list the ads are neither deleted nor copied, even though a storage directory is
// configured and a keyword match would otherwise be stored. The list holds the paths alone, each
// followed by its terminator.
TEST(NativeScan, ListLeavesAdsInPlace) {
  struct Case {
    std::vector<std::string> flags;
    std::string list;
  };
  // The second list needs its length spelled out, as a plain literal would end at the first zero
  // byte: 10 bytes of path, 1 zero, 8 bytes of path and 1 zero make 20.
  const Case cases[] = {{{"--list", "ads.lst"}, "up/a b.txt\nup/c.txt\n"},
                        {{"--list", "ads.lst", "-0"}, std::string("up/a b.txt\0up/c.txt\0", 20)}};
  for (const Case& c : cases) {
    ScanDir s("STORAGE_DIR store/\n");
    make_dir(s.dir / "store");
    put_file(s.up("a b.txt"), keyword_text(30));
    put_file(s.up("c.txt"), kFingerprinted);
    std::vector<std::string> args = c.flags;
    args.push_back("up");
    const RunResult r = s.run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(get_file(s.dir / "ads.lst"), c.list);
    EXPECT_TRUE(file_exists(s.up("a b.txt")) && file_exists(s.up("c.txt")));
    EXPECT_FALSE(file_exists(s.dir / "store/BBS_AD.001"));
  }
}

TEST(NativeScan, TheListFileAmongTheUploadsIsNotExamined) {
  ScanDir s;
  put_file(s.up("ad.txt"), keyword_text(30));
  // The list is up/alpha.lst, inside the directory being scanned. It is opened before the walk
  // begins, so the walk is sure to meet it; it must come out as skipped and stay out of the file
  // count.
  const RunResult r = s.run({"-v", "--list", "up/" + kKeywords.substr(0, 5) + ".lst", "up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/ad.txt: keyword match (set 1), listed\n"
            "up/alpha.lst: skipped, the run's own list file\n"
            "1 files examined, 1 ads, 0 bytes freed, 0 seconds\n");
}

TEST(NativeScan, JsonLines) {
  ScanDir s;
  put_file(s.up("ad\xFF.txt"), keyword_text(30));
  put_file(s.up("clean.txt"), plain(40));
  ASSERT_EQ(symlink("clean.txt", s.up("q\"link").c_str()), 0);
  const RunResult r = s.run({"--json", "-v", "up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "{\"type\":\"ad\",\"path\":\"up/ad\\udcFF.txt\",\"size\":30,\"match\":\"keyword\",\"keyword_set\":1,"
            "\"action\":\"deleted\"}\n"
            "{\"type\":\"file\",\"path\":\"up/clean.txt\",\"size\":40}\n"
            "{\"type\":\"skipped\",\"path\":\"up/q\\\"link\",\"reason\":\"symbolic link\"}\n"
            "{\"type\":\"summary\",\"files\":2,\"ads\":1,\"errors\":0,\"bytes_freed\":30,\"dry_run\":false,0 seconds}\n");
}

// Ads take precedence over errors: a run that finds an ad and also meets a missing path exits with
// 1, and 2 is left for errors without any ad. The missing path comes after "up", and the ad in
// "up" is still found.
TEST(NativeScan, ExitCodesAndErrors) {
  struct Case {
    bool ad;
    bool missing_path;
    bool unreadable;
    int status;
  };
  const Case cases[] = {{false, false, false, 0}, {true, false, false, 1}, {false, true, false, 2},
                        {true, true, false, 1},  {false, false, true, 2}};
  for (const Case& c : cases) {
    ScanDir s;
    put_file(s.up("clean.txt"), plain(40));
    if (c.ad) put_file(s.up("ad.txt"), keyword_text(30));
    if (c.unreadable) put_file(s.up("locked.txt"), plain(50), 0000);
    std::vector<std::string> args = {"up"};
    if (c.missing_path) args.push_back("nowhere");
    const RunResult r = s.run(args);
    if (c.unreadable && geteuid() == 0) continue;  // root reads every file
    EXPECT_EQ(r.status, c.status) << c.ad << c.missing_path << c.unreadable << r.err;
    if (c.missing_path) {
      EXPECT_EQ(r.err, "purgex: nowhere: cannot open: No such file or directory\n");
    }
    if (c.unreadable) {
      EXPECT_EQ(r.err, "purgex: up/locked.txt: cannot read: Permission denied\n");
    }
  }
}

// Each case must stop before any file is examined: nothing on standard output, one exact message
// on standard error, and the ad still in place.
TEST(NativeScan, WrongCallsAndConfigurationsExitThree) {
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"ADS_DB ads.db\nKEYWORDS a,b,c\n", {"scan", "-c", "p.cfg", "up"},
       "purgex: p.cfg:2: fewer than 5 keywords in a KEYWORDS set\n"},
      {"ADS_DB missing.db\n", {"scan", "-c", "p.cfg", "up"},
       "purgex: p.cfg: ADS_DB 'missing.db': No such file or directory\n"},
      {"NAME_LIST names.lst\n", {"scan", "-c", "p.cfg", "up"}, "purgex: p.cfg: ADS_DB '': not set\n"},
      {"", {"scan", "-c", "none.cfg", "up"},
       "purgex: none.cfg: cannot read the configuration: No such file or directory\n"},
      {"", {"scan"}, "purgex: scan needs at least one PATH\nTry 'purgex --help'.\n"},
  };
  for (const Case& c : cases) {
    ScanDir s;
    put_file(s.dir / "p.cfg", c.config);
    put_file(s.up("ad.txt"), keyword_text(30));
    // Called directly rather than through the fixture's run, which would put "-c p.cfg" into every
    // call; two of the cases need a different configuration argument or none.
    const RunResult r = run_program_in(native_binary(), c.args, s.dir.path);
    EXPECT_EQ(r.status, 3) << c.config;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(file_exists(s.up("ad.txt")));
  }
}

// No -c is given, so the ad can only be found through the configuration that the variable names,
// here relative to the working directory.
TEST(NativeScan, ConfigurationFromTheEnvironment) {
  ScanDir s;
  put_file(s.up("ad.txt"), keyword_text(30));
  const RunResult r = run_program_in(native_binary(), {"scan", "-q", "up"}, s.dir.path, {{"PURGEX_CFG", "p.cfg"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(file_exists(s.up("ad.txt")));
}

TEST(NativeScan, HelpAndVersion) {
  ScratchDir dir;
  const RunResult version = run_program_in(native_binary(), {"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "purgex 1.30\n");
  // The directory is empty and no PATH is given, so help has to be answered before either a
  // configuration or an operand is asked for.
  const RunResult help = run_program_in(native_binary(), {"scan", "--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  // A search backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  EXPECT_EQ(help.out.rfind("Usage: purgex scan ", 0), 0u);
}

// ---- --likely and --ignore-case -------------------------------------------

TEST(NativeScan, LikelyAdsAreTakenOnlyWithLikelyAndDescriptionsStay) {
  // A likely ad is disposed of as a keyword match, so KEYWORD_DISP Store applies to it and ad.txt
  // is stored before it goes. FILE_ID.DIZ counts as the second ad but adds nothing to the bytes
  // freed. The run without --likely comes first and leaves the files for the second; both append
  // to the log, so the log is searched rather than compared whole.
  ScanDir s("STORAGE_DIR store/\nLOG_FILE scan.log\nKEYWORD_DISP Store\n");
  make_dir(s.dir / "store");
  put_file(s.up("ad.txt"), kLikelyAd);
  put_file(s.up("FILE_ID.DIZ"), kLikelyAd);
  put_file(s.up("README"), kReadme);
  const RunResult without = s.run({"up"});
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without_seconds(without.out), "3 files examined, 0 ads, 0 bytes freed, 0 seconds\n");
  const RunResult r = s.run({"--likely", "up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_scores(without_seconds(r.out)),
            "up/FILE_ID.DIZ: likely ad (score N), kept (a description file: never removed for a likely ad)\n"
            "up/ad.txt: likely ad (score N), deleted (stored as BBS_AD.001)\n"
            "3 files examined, 2 ads, " + std::to_string(kLikelyAd.size()) + " bytes freed, 0 seconds\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(s.up("ad.txt")));
  EXPECT_EQ(get_file(s.dir / "store/BBS_AD.001"), kLikelyAd);
  EXPECT_EQ(get_file(s.up("FILE_ID.DIZ")), kLikelyAd);
  EXPECT_EQ(get_file(s.up("README")), kReadme);
  const std::string log = get_file(s.dir / "scan.log");
  EXPECT_NE(without_scores(log).find("      Likely ad (score N) match:  up/FILE_ID.DIZ kept, a description file: "
                                     "never removed for a likely ad\r\n"
                                     "      Likely ad (score N) match:  up/ad.txt stored as BBS_AD.001\r\n"),
            std::string::npos)
      << log;
}

TEST(NativeScan, LikelyAdsInJsonCarryTheirScore) {
  ScanDir s;
  put_file(s.up("ad.txt"), kLikelyAd);
  put_file(s.up("README"), kReadme);
  // Past the keyword band no detector reads it: it is read for the score.
  put_file(s.up("big.txt"), kLikelyAd + std::string(9000, '\n'));
  const RunResult r = s.run({"-n", "--json", "--likely", "up"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Kept in a named string because the match results below point into it. README sorts before
  // ad.txt but gets no line without -v, so the first line is that of ad.txt.
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(without_scores(first),
            "{\"type\":\"ad\",\"path\":\"up/ad.txt\",\"size\":" + std::to_string(kLikelyAd.size()) +
                ",\"match\":\"likely\",\"score\":N,\"action\":\"would delete\"}");
  std::smatch score;
  ASSERT_TRUE(std::regex_search(first, score, std::regex("\"score\":([0-9]+)")));
  // Zero is what the scan uses for a file that is no likely ad, so a reported score has to be
  // above it.
  EXPECT_GT(std::stoi(score[1]), 0);
  EXPECT_NE(r.out.find("{\"type\":\"ad\",\"path\":\"up/big.txt\",\"size\":" + std::to_string(kLikelyAd.size() + 9000) +
                       ",\"match\":\"likely\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("README"), std::string::npos) << r.out;
}

// Many files in several directories, more than the threads that score take
// at once: every event comes in the walk's order, the likely ads among the
// others, and deletions and stored copies go by that order too.
TEST(NativeScan, LikelyAdsAmongManyFilesKeepTheWalksOrder) {
  // Compares two dry runs over the same tree, one without --likely and one with it, and then
  // deletes for real. Each directory gets 11 likely ads, 8 keyword ads, 5 links and 3 oversized
  // files among its 400 entries, so every kind of event has to wait its turn behind files still
  // being scored.
  ScanDir s("STORAGE_DIR store/\nKEYWORD_DISP Store\n");
  make_dir(s.dir / "store");
  std::vector<std::string> likely;
  for (const char* sub : {"a", "b", "c"}) {
    make_dir(s.up(sub));
    for (int i = 0; i < 400; ++i) {
      // Starting at 1000 keeps all the numbers at four digits, so that the byte order of the names
      // is also their numeric order.
      const std::string name = std::string(sub) + "/f" + std::to_string(1000 + i);
      if (i % 37 == 5) {
        // The even ones are the bare text; the odd ones are padded with 9000 line ends, which
        // takes them past what the detectors read and makes the scorer read the file itself.
        put_file(s.up(name), i % 2 == 0 ? kLikelyAd : kLikelyAd + std::string(9000, '\n'));
        // Filled in the walk's order, a to c and rising within each; the check of the storage
        // numbers at the end depends on it.
        likely.push_back("up/" + name);
      } else if (i % 50 == 7) {
        put_file(s.up(name), keyword_text(60));
      } else if (i % 90 == 11) {
        // Entry f1000 is always there as a target: index 0 falls through to the last branch and
        // becomes a readme.
        ASSERT_EQ(symlink("f1000", s.up(name).c_str()), 0);
      } else if (i % 150 == 13) {
        put_file(s.up(name), plain(70000));
      } else {
        put_file(s.up(name), i % 3 == 0 ? kReadme : plain(100 + i * 20, 'q'));
      }
    }
  }
  // What --likely must say: the walk's lines, each likely ad's "no ad" line
  // as a likely ad, and their number in the summary (stored copies' numbers
  // and the bytes freed aside).
  auto lines_of = [](const std::string& out) {
    // Both removed parts differ between the runs for a good reason: each likely ad takes a storage
    // number, which shifts those of the keyword ads after it, and adds its bytes to the total.
    const std::string bare =
        std::regex_replace(without_scores(without_seconds(out)),
                           std::regex(" \\(would store as BBS_AD\\.[0-9]+\\)|[0-9]+ bytes would be freed"), "");
    std::vector<std::string> lines;
    // The output ends with a line end, so the last step lands exactly on the size and stops the
    // loop.
    for (size_t at = 0; at < bare.size(); at = bare.find('\n', at) + 1)
      lines.push_back(bare.substr(at, bare.find('\n', at) - at));
    return lines;
  };
  const RunResult plain_run = s.run({"-v", "-n", "-r", "up"});
  ASSERT_EQ(plain_run.status, 1) << plain_run.err;
  std::vector<std::string> expected = lines_of(plain_run.out);
  for (const std::string& path : likely) {
    const auto at = std::find(expected.begin(), expected.end(), path + ": no ad");
    // A missing line means that the plain run did not call this file clean, and the iterator could
    // not be written through.
    ASSERT_NE(at, expected.end()) << path;
    *at = path + ": likely ad (score N), would delete";
  }
  std::smatch ads;
  ASSERT_TRUE(std::regex_search(expected.back(), ads, std::regex("([0-9]+) ads")));
  // The old count is read out of the match before the assignment replaces the string it points
  // into. Here 24 keyword ads and 33 likely ones give 57.
  expected.back() = std::regex_replace(expected.back(), std::regex("[0-9]+ ads"),
                                       std::to_string(std::stoi(ads[1]) + static_cast<int>(likely.size())) + " ads");
  const RunResult r = s.run({"-v", "-n", "-r", "--likely", "up"});
  ASSERT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "line " << i + 1;
  // Deleting for real: each likely ad stored under the next number in the
  // walk's order, and gone.
  const RunResult deleted = s.run({"-r", "--likely", "up"});
  ASSERT_EQ(deleted.status, 1) << deleted.err;
  int last = 0;
  for (const std::string& path : likely) {
    const size_t at = deleted.out.find(path + ": likely ad");
    ASSERT_NE(at, std::string::npos) << path << deleted.out;
    std::smatch stored;
    const std::string line = deleted.out.substr(at, deleted.out.find('\n', at) - at);
    ASSERT_TRUE(std::regex_search(line, stored, std::regex("BBS_AD\\.([0-9]+)"))) << line;
    // Rising, not consecutive: keyword ads are stored too and take numbers in between. In the
    // first directory f1005 gets 001, the keyword ad f1007 gets 002 and f1042 gets 003.
    EXPECT_GT(std::stoi(stored[1]), last) << line;
    last = std::stoi(stored[1]);
    EXPECT_FALSE(file_exists(s.dir / path)) << path;
  }
}

// All five words are needed in either mode. The third text has "bps" for "baud" and so only four
// of them, which folding the case cannot mend. The set is reported as number 2 because the
// fixture's own set comes first.
TEST(NativeScan, IgnoreCaseFindsAKeywordSetInAnyCase) {
  struct Case {
    const char* content;
    bool found;          // without --ignore-case
    bool found_folded;   // with it
  } cases[] = {
      {"the SYSOP of this Node calls at 2400 baud", true, true},
      {"the sYsOp of this NODE calls at 2400 BAUD", false, true},
      {"the sysop of this node calls at 2400 bps", false, false},
  };
  for (const Case& c : cases) {
    ScanDir s("KEYWORDS SYSOP,Node,baud,of,this\n");
    put_file(s.up("up.txt"), c.content);
    // Both runs are dry, so the second finds the file still there.
    const RunResult plain_run = s.run({"-n", "up"});
    EXPECT_EQ(plain_run.status, c.found ? 1 : 0) << c.content << plain_run.err;
    const RunResult folded = s.run({"-n", "--ignore-case", "up"});
    EXPECT_EQ(folded.status, c.found_folded ? 1 : 0) << c.content << folded.err;
    if (c.found_folded) {
      EXPECT_EQ(folded.out.substr(0, folded.out.find('\n')), "up/up.txt: keyword match (set 2), would delete");
    }
  }
}

}  // namespace
