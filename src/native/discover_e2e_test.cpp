// purgex db discover seen from outside: a generated file base of hundreds of
// archives of random members, with planted ads and common files, through the
// real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "likely_texts.h"

namespace {

using Member = std::pair<std::string, std::string>;  // name, content

// A ZIP of stored members, built from the format: local headers and data,
// the central directory, the end record.
std::string zip_of(const std::vector<Member>& members) {
  // Local headers with their data gather in out and directory entries in central, so one pass over
  // the members fills both. They are joined only at the end, where the length of out is also the
  // offset at which the directory starts.
  std::string out;
  std::string central;
  for (const Member& m : members) {
    const uint32_t crc = crc32_of(m.second);
    const uint32_t size = static_cast<uint32_t>(m.second.size());
    // The run of fields that a local header and a directory entry share, in the format's order:
    // flags, method 0 (stored), time, date, CRC-32, packed size, plain size, name length, extra
    // length. The date 0x21 is 1 January 1980, the lowest a DOS date can hold (month 1 in bits
    // 5-8, day 1 in bits 0-4). Both sizes are the same since nothing is compressed.
    const std::string common = little_endian(0, 2) + little_endian(0, 2) + little_endian(0, 2) +
                               little_endian(0x21, 2) + little_endian(crc, 4) + little_endian(size, 4) +
                               little_endian(size, 4) + little_endian(static_cast<uint32_t>(m.first.size()), 2) +
                               little_endian(0, 2);
    // The directory entry has to be made before the member is appended to out, because out.size()
    // is at this moment the offset of the member's local header. A first member with a name of 5
    // bytes and 40 bytes of data takes 30 + 5 + 40 = 75 bytes, so the second entry points to 75.
    central += little_endian(0x02014b50, 4) + little_endian(20, 2) + little_endian(20, 2) + common +
               little_endian(0, 2) + little_endian(0, 2) + little_endian(0, 2) + little_endian(0, 4) +
               little_endian(static_cast<uint32_t>(out.size()), 4) + m.first;
    out += little_endian(0x04034b50, 4) + little_endian(20, 2) + common + m.first + m.second;
  }
  // The end record has no comment and so is 22 bytes long: signature, two disk numbers of zero,
  // the member count twice, the directory's size and offset, and a comment length of 0. The count
  // is written in 2 bytes, which limits an archive to 65535 members.
  const uint32_t count = static_cast<uint32_t>(members.size());
  return out + central + little_endian(0x06054b50, 4) + little_endian(0, 4) + little_endian(count, 2) +
         little_endian(count, 2) + little_endian(static_cast<uint32_t>(central.size()), 4) +
         little_endian(static_cast<uint32_t>(out.size()), 4) + little_endian(0, 2);
}

std::string hex8(uint32_t crc) {
  // Eight digits and the closing zero byte need 9 bytes. The digits are upper case and padded with
  // zeros, as the program prints them, since the results are compared as text.
  char text[16];
  std::snprintf(text, sizeof text, "%08X", crc);
  return text;
}

// A planted file: its content, the names it goes by and in how many
// distinct archives it is put.
struct Planted {
  std::string content;
  // Taken in turn: copy i goes by names[i % names.size()], so the number of archives should be at
  // least the number of names for each of them to occur.
  std::vector<std::string> names;
  // Must not exceed 300, the number of archives in FileBase, or a second copy would land in an
  // archive that already holds one and the expected counts would be too high.
  int archives;
};

// The first line holds nothing but an ANSI colour sequence, whose own digits and letter must not
// make it the first printable line. The second has two code page 437 blocks (0xDB) on each side,
// which the expected row gives as U+2588, three bytes each in UTF-8.
const std::string kDarkRealm = "\x1b[1;33m\r\n   \xDB\xDB Call THE DARK REALM BBS \xDB\xDB\r\n  Node 1-4  SysOp Vex\r\n";
// 35 bytes of text and 301 of filler, 336 in all. The contents differ in length, and FileBase uses
// that length to choose the first archive each goes into, so a change of text or filler moves the
// file and may change the sibling shares in the expected rows.
const std::string kStarPort = "StarPort BBS - 10 nodes - call now\n" + std::string(301, '*');
// Two empty lines and leading blanks come before the text, so its expected first line depends on
// both being passed over.
const std::string kEdge = "\n\n  The Edge of Night BBS\n" + std::string(600, '-');
// Put into 3 archives, and once more in COPY.ZIP, it reaches 4, one less than the 5 archives of
// kEdge, which is still listed without --min-archives.
const std::string kBelow = "Below Threshold BBS, one archive short\n" + std::string(90, '=');
const std::string kKnown = "An ad already recorded in the master\n" + std::string(77, '#');
const std::string kDiz = "Some Tool v1.0 - a program for sysops\r\n(c) its author\r\n";
// 2545 bytes, so that --max-size 2000 leaves it out.
const std::string kLicence = "Permission is hereby granted, free of charge\n" + std::string(2500, 'L');

// The file base: 6 areas of 50 archives with 2 to 7 random members each
// (one in eight also a member of 70,000 bytes), the planted files spread
// over them, one archive copied into three areas, loose ads beside them.
struct FileBase {
  ScratchDir dir;
  std::vector<Planted> planted;
  // A set, because a planted file is noted once for each archive it is in but is one fingerprint.
  // Its size is the number the summary has to report.
  std::set<std::pair<uint32_t, size_t>> fingerprints;  // of the members of 20 to 65535 bytes
  void note(const std::vector<Member>& members) {
    for (const Member& m : members)
      if (m.second.size() >= 20 && m.second.size() <= 65535) fingerprints.emplace(crc32_of(m.second), m.second.size());
  }
  FileBase() {
    // The counts fix the order of the rows, 60, 40, 25, 12 and 5 archives, with no ties, so that
    // the CRC-32 does not matter here. kKnown with 20 would stand among them if the master did not
    // hold it.
    planted = {{kDarkRealm, {"DARK.NFO", "dark.nfo", "DARKREALM.TXT"}, 40},
               {kStarPort, {"STARPORT.TXT"}, 12},
               {kEdge, {"EDGE.ANS"}, 5},
               {kBelow, {"BELOW.TXT"}, 3},
               {kKnown, {"KNOWN.TXT"}, 20},
               {kDiz, {"FILE_ID.DIZ"}, 60},
               {kLicence, {"LICENSE.TXT"}, 25}};
    // A fixed seed: mt19937 gives the same sequence for it everywhere, so each FileBase has the
    // same members and the expected rows can be constants.
    std::mt19937 random(19);
    std::vector<std::vector<Member>> archives(300);
    for (auto& members : archives) {
      const int count = 2 + static_cast<int>(random() % 6);
      for (int k = 0; k < count; ++k) {
        // 20 to 4019 bytes, from the lower bound of a counted fingerprint upwards.
        std::string data(20 + random() % 4000, '\0');
        // Resized before the loop below fills it, so the large member is random throughout as
        // well. At 70,000 bytes it is above the 65535 that note() takes and adds nothing to
        // fingerprints.
        if (random() % 8 == 0) data.resize(70000);
        for (char& c : data) c = static_cast<char>(random());
        members.emplace_back("FILE" + std::to_string(k) + ".DAT", data);
      }
    }
    // Copy i goes into archive (7i + size) mod 300. As 7 and 300 have no common factor, no archive
    // repeats below 300 copies. kEdge, 626 bytes, goes into 26, 33, 40, 47 and 54. kDarkRealm, 66
    // bytes, starts at 66 and passes 129, 136 and 143, the three archives of kBelow: that is its
    // most common co-member, in 3 of 40 archives, a share of 0.075 that the expected row shows as
    // 0.07.
    for (const Planted& p : planted)
      for (int i = 0; i < p.archives; ++i) {
        // Spread over the archives, each planted file in distinct ones.
        auto& members = archives[(static_cast<size_t>(i) * 7 + p.content.size()) % archives.size()];
        // The step of 7 moves the copies of a file one area on each time, so kDarkRealm's three
        // names fall into areas by turn: area0 gets DARK.NFO, area1 dark.nfo, area2 DARKREALM.TXT.
        // The expected row lists them in that order, which is the order a single reader going
        // through the areas meets them in.
        members.emplace_back(p.names[static_cast<size_t>(i) % p.names.size()], p.content);
      }
    make_dir(dir / "areas");
    for (size_t i = 0; i < archives.size(); ++i) {
      const std::string area = dir / ("areas/area" + std::to_string(i % 6));
      // The first six archives go to six different areas, so each directory exists before its
      // first file is written.
      if (i < 6) make_dir(area);
      put_file(area + "/UP" + std::to_string(i) + ".ZIP", zip_of(archives[i]));
      note(archives[i]);
    }
    // One upload in three areas counts once: the fourth archive of kBelow.
    const std::vector<Member> copied_members = {{"COPIED.TXT", kBelow}, {"README", "read me, read me, read me"}};
    // Noted once although three files are written. README has 25 bytes and is therefore a
    // fingerprint of its own; kBelow is in the set already.
    note(copied_members);
    const std::string copied = zip_of(copied_members);
    for (int area = 0; area < 3; ++area) put_file(dir / ("areas/area" + std::to_string(area) + "/COPY.ZIP"), copied);
    // kKnown is in 20 archives, more than kStarPort and kEdge, and is still missing from the
    // expected rows because the master holds it.
    put_file(dir / "ads.db", database_of({kKnown}));
    // kDarkRealm is the one planted content with all five words in this spelling. kStarPort has
    // BBS but "call" in lower case and no SysOp, and its row expects no match.
    put_file(dir / "p.cfg", "ADS_DB ads.db\nKEYWORDS Call,BBS,Node,SysOp,DARK\n");
  }
};

RunResult discover(const FileBase& base, std::vector<std::string> args) {
  // args is a copy, so the caller's list stays as it was. The command runs in the scratch
  // directory, which is why p.cfg, ads.db and areas can be given as relative names.
  args.insert(args.begin(), {"db", "discover", "-c", "p.cfg"});
  return run_program_in(native_binary(), args, base.dir.path);
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // end is set in the condition before its first use. Text after the last newline is dropped:
  // "a\nb" gives only "a", so output that breaks off without a newline comes out one line short.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  return lines;
}

// The fields a row's verdict adds: its sibling share, its distinct names,
// the verdict and its reason.
std::string judged(int likely_score, const std::string& share, int names, const std::string& verdict,
                   const std::string& reason) {
  // A fragment that begins with a comma and has no closing brace: json_row puts it between its own
  // fields and the brace. The share is passed as text because the program's two decimals are
  // compared character by character.
  return ",\"likely_score\":" + std::to_string(likely_score) + ",\"sibling_share\":" + share +
         ",\"distinct_names\":" + std::to_string(names) + ",\"verdict\":\"" + verdict + "\",\"reason\":\"" + reason +
         "\"";
}

std::string json_row(const std::string& content, int archives, const std::string& names, const std::string& line,
                     int keyword_set, const std::string& verdict) {
  // names comes with its quotes and commas, and line already in UTF-8, as nothing is escaped here.
  // A keyword_set of 0 stands for no match and leaves the keyword_set field out; any other number
  // writes true and the number.
  std::string row = "{\"type\":\"fingerprint\",\"crc32\":\"" + hex8(crc32_of(content)) +
                    "\",\"size\":" + std::to_string(content.size()) + ",\"archives\":" + std::to_string(archives) +
                    ",\"names\":[" + names + "],\"first_line\":\"" + line + "\",\"keyword_match\":" +
                    (keyword_set != 0 ? "true,\"keyword_set\":" + std::to_string(keyword_set) : "false");
  return row + verdict + "}";
}

// The rows without the summary line.
std::vector<std::string> rows_of(const RunResult& r) {
  std::vector<std::string> lines = lines_of(r.out);
  // The summary is the last line of a --json run. The check keeps pop_back from an empty vector,
  // which would be undefined, when the program printed nothing.
  if (!lines.empty()) lines.pop_back();
  return lines;
}

// The row with the strings of its names array in byte order.
std::string with_names_sorted(const std::string& row) {
  // 9 is the length of "names":[ with its quotes, so start is at the first name's opening quote.
  // The row must have a names array, and no name in it may hold a closing bracket, since the first
  // one found is taken as the end.
  const size_t start = row.find("\"names\":[") + 9;
  const size_t end = row.find(']', start);
  std::vector<std::string> names;
  for (size_t at = start; at < end;) {
    // Split at quote, comma, quote, so a comma inside a name does no harm. The minimum with end is
    // needed for the last name: the next such separator lies further on in the row, between
    // first_line and keyword_match, or nowhere.
    const size_t comma = std::min(row.find("\",\"", at), end);
    // Each name keeps both its quotes. In "B","A" the separator is at 2, so 3 characters from 0
    // are taken and the next name starts at 4, its opening quote.
    names.push_back(row.substr(at, comma == end ? end - at : comma + 1 - at));
    at = comma == end ? end : comma + 2;
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
  return row.substr(0, start) + joined + row.substr(end);
}

// The planted files stand beside random members and, now and then, beside
// each other: ads all but the licence, which its text tells.
const std::string kDarkRow = json_row(kDarkRealm, 40, "\"DARK.NFO\",\"dark.nfo\",\"DARKREALM.TXT\"",
                                      "\xE2\x96\x88\xE2\x96\x88 Call THE DARK REALM BBS \xE2\x96\x88\xE2\x96\x88", 1,
                                      judged(105, "0.07", 3, "ad", "beside varying files"));
// No other file is in more than one of its 60 archives: 1/60 gives 0.02. The score of 45 goes with
// the verdict ad, which comes from the low share.
const std::string kDizRow = json_row(kDiz, 60, "\"FILE_ID.DIZ\"", "Some Tool v1.0 - a program for sysops", 0,
                                     judged(45, "0.02", 1, "ad", "beside varying files"));
// By its share of 1/25 this would be an ad; what its text says comes first.
const std::string kLicenceRow = json_row(kLicence, 25, "\"LICENSE.TXT\"", "Permission is hereby granted, free of charge",
                                         0, judged(-3, "0.04", 1, "common text", "licence"));
// 1/12 gives 0.08.
const std::string kStarRow = json_row(kStarPort, 12, "\"STARPORT.TXT\"", "StarPort BBS - 10 nodes - call now", 0,
                                      judged(90, "0.08", 1, "ad", "beside varying files"));
const std::string kEdgeRow =
    json_row(kEdge, 5, "\"EDGE.ANS\"", "The Edge of Night BBS", 0, judged(30, "0.20", 1, "ad", "beside varying files"));

// One file base serves all cases, which is possible because none of them uses --add and the master
// stays the same.
TEST(NativeDiscover, FindsExactlyThePlantedFilesAboveTheThreshold) {
  FileBase base;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rows;
  };
  // Rows are expected with the most archives first. The licence appears with --all alone, as
  // common text is otherwise left out of the listing. A minimum of 13 cuts off kStarPort with 12
  // and kEdge with 5. file_id.* takes out FILE_ID.DIZ although the case differs.
  const std::vector<Case> cases = {
      {{"-r", "areas"}, {kDizRow, kDarkRow, kStarRow, kEdgeRow}},
      {{"-r", "--all", "areas"}, {kDizRow, kDarkRow, kLicenceRow, kStarRow, kEdgeRow}},
      {{"-r", "-j", "4", "--all", "areas"}, {kDizRow, kDarkRow, kLicenceRow, kStarRow, kEdgeRow}},
      {{"-r", "--min-archives", "13", "areas"}, {kDizRow, kDarkRow}},
      {{"-r", "--exclude", "file_id.*", "--max-size", "2000", "areas"}, {kDarkRow, kStarRow, kEdgeRow}},
      // Without -r no area is entered.
      {{"areas"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const RunResult r = discover(base, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> rows = rows_of(r);
    std::vector<std::string> expected = c.rows;
    // With one reader the order of the names is part of what is checked, so they are sorted on
    // both sides only for the -j case. The order of the rows must be the same with any number of
    // readers.
    if (std::find(c.args.begin(), c.args.end(), "-j") != c.args.end()) {
      // Several readers meet the names in another order.
      for (std::string& row : rows) row = with_names_sorted(row);
      for (std::string& row : expected) row = with_names_sorted(row);
    }
    EXPECT_EQ(rows, expected) << r.out;
  }
}

// The 300 generated archives and one COPY.ZIP make 301; the other two copies are same_content. The
// five reported include the licence, which is counted here although no row is printed for it
// without --all.
TEST(NativeDiscover, SummaryCountsArchivesAndCopiesOnce) {
  FileBase base;
  const RunResult r = discover(base, {"-r", "--json", "areas"});
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  const std::string& summary = lines.back();
  // Compared up to the seconds field, whose value differs from run to run.
  EXPECT_EQ(summary.substr(0, summary.find(",\"seconds\":")),
            "{\"type\":\"summary\",\"archives\":301,\"same_content\":2,\"loose_files\":0,\"skipped\":0,\"errors\":0,"
            "\"fingerprints\":" + std::to_string(base.fingerprints.size()) + ",\"reported\":5,\"added\":0");
}

TEST(NativeDiscover, AddRecordsTheAdRowsInOneRewrite) {
  FileBase base;
  const RunResult r = discover(base, {"-r", "--min-archives", "13", "--add", "areas"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Record> records;  // the licence, common text, is not among them
  // At a minimum of 13 archives the new ones are kDiz, kDarkRealm and the licence. kKnown has to
  // stay in the file, as the rewrite must keep what was recorded before.
  for (const std::string* c : {&kKnown, &kDiz, &kDarkRealm})
    records.emplace_back(crc32_of(*c), static_cast<uint16_t>(c->size()));
  std::sort(records.begin(), records.end());
  EXPECT_EQ(get_file(base.dir / "ads.db"), database_of_records(records));
  const std::vector<std::string> lines = lines_of(r.out);
  // Two rows, two "recorded" lines and the summary. An assertion, since lines[2] below would
  // otherwise read past the end; it belongs to kDiz, which is in the most archives.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], hex8(crc32_of(kDiz)) + ":" + std::to_string(kDiz.size()) + ": recorded");
  // A second run finds them recorded.
  const RunResult again = discover(base, {"-r", "--min-archives", "13", "--all", "--json", "areas"});
  EXPECT_EQ(rows_of(again), std::vector<std::string>{kLicenceRow}) << again.out;
}

// No ads.db is written here, and the run is still expected to exit 0 and to treat the ad as new.
// p.cfg lies in the directory that is walked, yet the summary expects 0 loose files.
TEST(NativeDiscover, HumanLines) {
  ScratchDir dir;
  put_file(dir / "p.cfg", "ADS_DB ads.db\n");
  const std::string ad = "Visit Nowhere BBS\n" + std::string(40, '.');
  std::vector<std::string> zips;
  // The own member makes each archive's content different, for equal archives would count once and
  // the ad would miss the minimum of 3. Each is in one archive of three, hence the share of 0.33,
  // and with the ad they make 4 fingerprints. The third archive names the ad with a byte 0xFF,
  // which the listing must show as \xFF.
  for (int i = 0; i < 3; ++i)
    put_file(dir / ("u" + std::to_string(i) + ".zip"),
             zip_of({{i == 2 ? "N\xFF.TXT" : "N.TXT", ad}, {"own" + std::to_string(i), std::string(30, 'a' + i)}}));
  const RunResult r = run_program_in(native_binary(), {"db", "discover", "-c", "p.cfg", "--min-archives", "3", "."},
                                     dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "3 archives  " + hex8(crc32_of(ad)) + ":" + std::to_string(ad.size()) +
                          "  N.TXT, N\\xFF.TXT  \"Visit Nowhere BBS\"  no keyword set matches  likely score 30  "
                          "sibling share 0.33, 2 names  ad (beside varying files)");
  EXPECT_EQ(lines[1].substr(0, lines[1].find(", 0.")),
            "3 archives (0 more with the same content), 0 loose files, 0 skipped, 4 fingerprints, "
            "1 new in at least 3 archives, 0 added");
}

TEST(NativeDiscover, LooseFilesCountOncePerDirectory) {
  ScratchDir dir;
  put_file(dir / "p.cfg", "ADS_DB ads.db\n");
  const std::string ad = "Loose Ends BBS\r\n" + std::string(64, '~');
  for (int d = 0; d < 4; ++d) {
    make_dir(dir / ("d" + std::to_string(d)));
    put_file(dir / ("d" + std::to_string(d) + "/LOOSE.AD"), ad);
  }
  put_file(dir / "d0/AGAIN.AD", ad);  // the same directory: no second count
  put_file(dir / "d1/UP.ZIP", zip_of({{"INSIDE.AD", ad}}));
  const RunResult r = run_program_in(
      native_binary(), {"db", "discover", "-c", "p.cfg", "-r", "--json", "--min-archives", "5", "."}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = rows_of(r);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0], json_row(ad, 5, "\"AGAIN.AD\",\"LOOSE.AD\",\"INSIDE.AD\"", "Loose Ends BBS", 0,
                              judged(30, "0.00", 3, "ad", "beside varying files")));
}

TEST(NativeDiscover, HostileEntriesAreSkippedWithTheReasonAndTheWalkGoesOn) {
  ScratchDir dir;
  put_file(dir / "p.cfg", "ADS_DB ads.db\n");
  const std::string ad = "Skip Me Not BBS\n" + std::string(50, '+');
  make_dir(dir / "base");
  make_dir(dir / "outside");
  // Own members of 20 and 21 bytes keep the two archives distinct.
  for (int i = 0; i < 2; ++i)
    put_file(dir / ("base/u" + std::to_string(i) + ".zip"), zip_of({{"AD.TXT", ad}, {"OWN", std::string(20 + i, 'o')}}));
  const std::string whole = zip_of({{"AD.TXT", ad}, {"X.TXT", std::string(40, 'x')}});
  // Of the 22 bytes of the end record 12 are left. The archive holds the ad too, so the expected
  // count of 2 also shows that nothing was counted from it.
  put_file(dir / "base/cut.zip", whole.substr(0, whole.size() - 10));  // end record cut short
  put_file(dir / "outside/far.zip", zip_of({{"AD.TXT", ad}, {"F", std::string(25, 'f')}}));
  // The target is relative to base, where the link is. Following it would bring the ad to 3
  // archives; the link is passed over without a line on stderr.
  ASSERT_EQ(symlink("../outside/far.zip", (dir / "base/link.zip").c_str()), 0);
  const RunResult r = run_program_in(
      native_binary(), {"db", "discover", "-c", "p.cfg", "--json", "--min-archives", "2", "base"}, dir.path);
  EXPECT_EQ(r.status, 0);
  // Only the beginning is compared, which leaves the wording of the reason open. The line count
  // below makes sure that this is the one message.
  EXPECT_EQ(r.err.substr(0, std::string("purgex: base/cut.zip: skipped, ").size()), "purgex: base/cut.zip: skipped, ");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  const std::vector<std::string> rows = rows_of(r);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  // Each own member is in 1 of the ad's 2 archives: 0.50, still not above kMostAdShare, so the
  // verdict is ad and not unsure.
  EXPECT_EQ(rows[0],
            json_row(ad, 2, "\"AD.TXT\"", "Skip Me Not BBS", 0, judged(30, "0.50", 1, "ad", "beside varying files")));
}

// A file base of three kinds of recurring file, each in 5 uploads: a BBS ad
// beside whatever the upload holds, a program's README always beside its
// GAME.EXE (larger than a fingerprint: known by its stored CRC-32 only), and
// GPL-2's COPYING beside a different tool each time.
struct ThreeKinds {
  ScratchDir dir;
  const std::string ad = "\r\n  -=- The Pit BBS -=- 3 nodes, 33.6k, SysOp Grim -=-\r\n" + std::string(120, '~');
  const std::string readme = "Space Game 2.1\r\nCopy GAME.EXE to a directory and run it.\r\n";
  const std::string copying = "\t\t    GNU GENERAL PUBLIC LICENSE\n\t\t       Version 2, June 1991\n\n" +
                              std::string(900, '.') + "\nEveryone is permitted to copy and distribute\n";
  ThreeKinds() {
    std::mt19937 random(27);
    // Takes the generator by reference, so each call goes on in the one sequence and gives other
    // bytes. The sizes below differ as well, which keeps the own members apart as fingerprints.
    auto noise = [&random](size_t size) {
      std::string data(size, '\0');
      for (char& c : data) c = static_cast<char>(random());
      return data;
    };
    // Made once and put into all five GAME archives: this gives README.TXT its share of 5/5. At
    // 70,000 bytes it gets no row itself but still counts as a co-member and is named in the
    // reason.
    const std::string game = noise(70000);
    make_dir(dir / "base");
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i);
      put_file(dir / ("base/UP" + n + ".ZIP"), zip_of({{"OWN" + n + ".DAT", noise(100 + i)}, {"PIT.NFO", ad}}));
      put_file(dir / ("base/GAME" + n + ".ZIP"),
               zip_of({{"GAME.EXE", game}, {"README.TXT", readme}, {"LEVEL" + n + ".DAT", noise(200 + i)}}));
      put_file(dir / ("base/TOOL" + n + ".ZIP"), zip_of({{"TOOL" + n + ".EXE", noise(300 + i)}, {"COPYING", copying}}));
    }
    put_file(dir / "p.cfg", "ADS_DB ads.db\n");
    put_file(dir / "ads.db", database_of({}));
  }
  // The CRC-32:size form in which the program prints a fingerprint and --add takes one.
  std::string fingerprint(const std::string& content) const {
    return hex8(crc32_of(content)) + ":" + std::to_string(content.size());
  }
  RunResult discover(std::vector<std::string> args) const {
    // base comes last, directly after the case's own arguments. With a bare --add it therefore
    // stands where a fingerprint could, and the expected results need it to be read as the
    // directory.
    args.insert(args.begin(), {"db", "discover", "-c", "p.cfg", "-r"});
    args.push_back("base");
    return run_program_in(native_binary(), args, dir.path);
  }
};

// Rows in the program's order: most archives first, then by CRC-32 and size.
std::vector<std::string> in_row_order(std::vector<std::pair<std::string, std::string>> keyed) {
  // Pairs are compared by key first, so the caller has to build keys whose text order is the order
  // wanted.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> rows;
  for (const auto& k : keyed) rows.push_back(k.second);
  return rows;
}

TEST(NativeDiscover, VerdictsTellAdsFromSoftwareAndCommonTexts) {
  const ThreeKinds base;
  // CRC-32 in 8 digits and the size in 5, both padded with zeros, so that comparing the texts
  // gives the same order as comparing the numbers. The archive count is not in the key because all
  // three files are in 5 archives.
  auto key = [](const std::string& content) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X%05zu", crc32_of(content), content.size());
    return std::string(text);
  };
  const std::string ad_row = json_row(base.ad, 5, "\"PIT.NFO\"", "-=- The Pit BBS -=- 3 nodes, 33.6k, SysOp Grim -=-", 0,
                                      judged(150, "0.20", 1, "ad", "beside varying files"));
  const std::string readme_row = json_row(base.readme, 5, "\"README.TXT\"", "Space Game 2.1", 0,
                                          judged(2, "1.00", 1, "software", "always beside GAME.EXE"));
  const std::string copying_row = json_row(base.copying, 5, "\"COPYING\"", "GNU GENERAL PUBLIC LICENSE", 0,
                                           judged(-6, "0.20", 1, "common text", "licence"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rows;
  };
  // Without --all the README and the licence text are left out and the ad's row remains. With
  // three readers the rows must be the same as with one.
  const std::vector<Case> cases = {
      {{"--json"}, {ad_row}},
      {{"--json", "--all"}, in_row_order({{key(base.ad), ad_row}, {key(base.readme), readme_row},
                                          {key(base.copying), copying_row}})},
      {{"--json", "--all", "-j", "3"}, in_row_order({{key(base.ad), ad_row}, {key(base.readme), readme_row},
                                                     {key(base.copying), copying_row}})},
  };
  for (const Case& c : cases) {
    const RunResult r = base.discover(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows_of(r), c.rows) << r.out;
  }
  const RunResult human = base.discover({"--all"});
  // The human listing must write "1 name" in the singular.
  EXPECT_NE(human.out.find("  sibling share 1.00, 1 name  software (always beside GAME.EXE)\n"), std::string::npos)
      << human.out;
}

// Two ads that a board adds to every upload together stand beside each
// other as a program's files do: their texts, both scoring as ads, make
// them ads. A program's own file that scores as an ad, beside files that do
// not, is left to a person; the program's README stays software.
TEST(NativeDiscover, TwoAdsAlwaysAddedTogetherAreToldByTheirScores) {
  ScratchDir dir;
  const std::string second_ad =
      "\r\n        The Crystal Tower BBS - where the elite meet\r\n"
      "     Sysop: Captain Crunch   (555) 377-0720   33.6k V.34\r\n"
      "        3 nodes online 24 hours, 2 GB online, no ratios\r\n";
  std::mt19937 random(5);
  auto noise = [&random](size_t size) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
  };
  // One program file for all six BBS archives, like README and SAMPLE.ANS, so each of the three
  // has a share of 1.00.
  const std::string bbs_exe = noise(3000);
  make_dir(dir / "base");
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    put_file(dir / ("base/UP" + n + ".ZIP"),
             zip_of({{"OWN" + n + ".DAT", noise(100 + i)}, {"TOWER.NFO", kLikelyAd}, {"TOWER.ANS", second_ad}}));
    // The added line end gives SAMPLE.ANS another fingerprint than TOWER.NFO. With equal content
    // the two would be one ad in 12 archives, beside TOWER.ANS in 6 of them, and its share would
    // fall to 0.50.
    put_file(dir / ("base/BBS" + n + ".ZIP"), zip_of({{"BBS.EXE", bbs_exe},
                                                      {"README", kReadme},
                                                      {"SAMPLE.ANS", kLikelyAd + "\r\n"},
                                                      {"CONFIG" + n + ".DAT", noise(200 + i)}}));
  }
  put_file(dir / "p.cfg", "ADS_DB ads.db\n");
  const RunResult r =
      run_program_in(native_binary(), {"db", "discover", "-c", "p.cfg", "--json", "--all", "-r", "base"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  // Finds the row whose names array holds exactly this one name and returns it from the verdict to
  // the closing brace. A missing row gives a text that no expectation matches, so the check fails
  // readably.
  auto verdict_of_row = [&r](const std::string& name) {
    for (const std::string& row : rows_of(r))
      if (row.find("\"names\":[\"" + name + "\"]") != std::string::npos) return row.substr(row.find(",\"verdict\""));
    return std::string("no row");
  };
  EXPECT_EQ(verdict_of_row("TOWER.NFO"),
            ",\"verdict\":\"ad\",\"reason\":\"always beside TOWER.ANS, both score as ads\"}")
      << r.out;
  EXPECT_EQ(verdict_of_row("TOWER.ANS"),
            ",\"verdict\":\"ad\",\"reason\":\"always beside TOWER.NFO, both score as ads\"}")
      << r.out;
  // BBS.EXE and README are both beside it in all six archives. Which of them the reason names is
  // left open: only its beginning and its end are compared.
  EXPECT_EQ(verdict_of_row("SAMPLE.ANS").find(",\"verdict\":\"unsure\",\"reason\":\"always beside "), 0u) << r.out;
  EXPECT_NE(verdict_of_row("SAMPLE.ANS").find(", scores as an ad\"}"), std::string::npos) << r.out;
  EXPECT_EQ(verdict_of_row("README").find(",\"verdict\":\"software\",\"reason\":\"always beside "), 0u) << r.out;
  // The listing shows the score; --add records the two ads and nothing else.
  const RunResult human =
      run_program_in(native_binary(), {"db", "discover", "-c", "p.cfg", "--add", "-r", "base"}, dir.path);
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("  \"The Crystal Tower BBS - where the elite meet\"  no keyword set matches  likely score "),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find(" (likely ad)  sibling share 1.00, 1 name  ad (always beside TOWER."), std::string::npos)
      << human.out;
  // The master did not exist before this run, so --add has to create it. SAMPLE.ANS, unsure, must
  // not be in it although its text scores as an ad.
  EXPECT_EQ(get_file(dir / "ads.db"),
            database_of_records({{crc32_of(second_ad), static_cast<uint16_t>(second_ad.size())},
                                 {crc32_of(kLikelyAd), static_cast<uint16_t>(kLikelyAd.size())}}));
}

TEST(NativeDiscover, AddRecordsAdsAndNamedFingerprintsButNeverSoftwareOrCommonText) {
  // Supplies the contents and fingerprints for the cases; the runs use a base of their own. The
  // texts are constants, so the fingerprints hold there too.
  const ThreeKinds kinds;
  struct Case {
    std::vector<std::string> args;
    std::vector<const std::string*> recorded;
    int status;
    std::string err;
  };
  // A bare --add records every ad; with a fingerprint it records that one, given as the next
  // argument or after an equals sign. One named fingerprint that is refused makes the status 2,
  // but the others named are still recorded, as the fourth case shows.
  const std::vector<Case> cases = {
      {{"--add"}, {&kinds.ad}, 0, ""},
      {{"--add", kinds.fingerprint(kinds.ad)}, {&kinds.ad}, 0, ""},
      {{"--add=" + kinds.fingerprint(kinds.copying)}, {}, 2,
       "purgex: " + kinds.fingerprint(kinds.copying) + ": not recorded, common text: licence\n"},
      {{"--add", kinds.fingerprint(kinds.readme), "--add", kinds.fingerprint(kinds.ad)}, {&kinds.ad}, 2,
       "purgex: " + kinds.fingerprint(kinds.readme) + ": not recorded, software: always beside GAME.EXE\n"},
      {{"--add", "0BADF00D:99"}, {}, 2, "purgex: 0BADF00D:99: not recorded, not among the new fingerprints found\n"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because a run with --add changes ads.db.
    const ThreeKinds base;
    const RunResult r = base.discover(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    std::vector<Record> records;
    for (const std::string* content : c.recorded)
      records.emplace_back(crc32_of(*content), static_cast<uint16_t>(content->size()));
    // The whole file is compared, so where nothing was to be recorded it must still equal an empty
    // master.
    EXPECT_EQ(get_file(base.dir / "ads.db"), database_of_records(records)) << c.args.back();
    const std::string line = base.fingerprint(base.ad) + ": recorded\n";
    // Holds for all cases because the ad is the only content any of them records.
    EXPECT_EQ(r.out.find(line) != std::string::npos, !c.recorded.empty()) << r.out;
  }
}

// The path of a tool in /usr/bin or /bin, empty when it is not installed.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (file_exists(dir + name)) return dir + name;
  return "";
}

// Writes the members into a fresh directory beside the archive and runs the
// command there (the members' names follow it); true when it exits 0.
bool pack(const std::string& archive, std::vector<std::string> command, const std::vector<Member>& members) {
  // The command runs inside this directory, so the members are stored under their bare names,
  // without a path. The archive's own path must therefore be valid from there.
  const std::string src = archive + ".src";
  make_dir(src);
  for (const Member& m : members) {
    put_file(src + "/" + m.first, m.second);
    command.push_back(m.first);
  }
  return wait_for(spawn_quiet(command, src)) == 0;
}

TEST(NativeDiscover, LhaArjAndTarMembersCountAsZipMembersDo) {
  const std::string lha = tool("jlha"), arj = tool("arj");
  // LHA and ARJ archives are made by the real packers; without them the test is skipped, not
  // failed.
  if (lha.empty()) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  if (arj.empty()) GTEST_SKIP() << "arj is not installed";
  ScratchDir dir;
  put_file(dir / "p.cfg", "ADS_DB ads.db\n");
  const std::string lair = "\r\n  Call The LHA Lair BBS - 2 nodes, 24h\r\n" + std::string(200, '=');
  const std::string arc = "ARC Angels BBS: the archive place\n" + std::string(90, '-');
  std::mt19937 random(7);
  auto own = [&random](size_t size) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
  };
  struct Planned {
    std::string path;  // under areas/
    char kind;         // L LHA, A ARJ, Z ZIP, T tar
    std::vector<Member> members;
  };
  // LAIR.TXT is in 7 archives, BAD.LZH not counted as it is refused, and ARC.NFO in 5. They are
  // together in four: A1, A2, B1 and B2. That is 4/7 or 0.57 for LAIR.TXT, an ad, and 4/5 or 0.80
  // for ARC.NFO, exactly kSoftwareShare, from which on it is software.
  const std::vector<Planned> planned = {
      {"a0/A1.LZH", 'L', {{"LAIR.TXT", lair}, {"ARC.NFO", arc}, {"OWN.DAT", own(900)}}},
      {"a0/A2.LZH", 'L', {{"LAIR.TXT", lair}, {"ARC.NFO", arc}, {"OWN.DAT", own(50)}, {"BIG.DAT", own(70000)}}},
      {"a1/A3.LZH", 'L', {{"ARC.NFO", arc}, {"OWN.DAT", own(3000)}}},
      {"a1/B1.ARJ", 'A', {{"LAIR.TXT", lair}, {"ARC.NFO", arc}, {"OWN.DAT", own(400)}}},
      {"a1/B2.ARJ", 'A', {{"LAIR.TXT", lair}, {"ARC.NFO", arc}, {"OWN.DAT", own(21)}}},
      {"a2/C1.ZIP", 'Z', {{"LAIR.TXT", lair}, {"OWN.DAT", own(100)}}},
      {"a2/C2.ZIP", 'Z', {{"LAIR.TXT", lair}, {"OWN.DAT", own(200)}}},
      {"a2/D1.TAR", 'T', {{"LAIR.TXT", lair}, {"OWN.DAT", own(300)}}},
      {"a3/BAD.LZH", 'L', {{"LAIR.TXT", lair}}},
  };
  for (const char* area : {"areas", "areas/a0", "areas/a1", "areas/a2", "areas/a3", "packing"}) make_dir(dir / area);
  for (size_t i = 0; i < planned.size(); ++i) {
    const Planned& p = planned[i];
    // Packed outside areas, so the source directories with the loose members are not walked.
    const std::string made = dir / ("packing/" + std::to_string(i));
    bool ok = true;
    if (p.kind == 'L') ok = pack(made, {lha, "-c", made}, p.members);
    // The name is given with .arj already, and the copy below reads it under that name.
    if (p.kind == 'A') ok = pack(made, {arj, "a", "-y", made + ".arj"}, p.members);
    if (p.kind == 'T') ok = pack(made, {tool("python3"), "-c", "import sys, tarfile\nwith tarfile.open('" + made +
                                        "', 'w') as t:\n    for n in sys.argv[1:]: t.add(n)"}, p.members);
    if (p.kind == 'Z') put_file(made, zip_of(p.members));
    ASSERT_TRUE(ok) << p.path;
    put_file(dir / ("areas/" + p.path), get_file(p.kind == 'A' ? made + ".arj" : made));
  }
  // One upload in two areas counts once; BAD.LZH's data is damaged (its CRC-16 no longer holds).
  put_file(dir / "areas/a3/A1.LZH", get_file(dir / "areas/a0/A1.LZH"));
  std::string bad = get_file(dir / "areas/a3/BAD.LZH");
  // XOR with a value other than zero changes the byte whatever it was, and the archive keeps its
  // length.
  bad[bad.size() - 3] = static_cast<char>(bad[bad.size() - 3] ^ 0x55);
  put_file(dir / "areas/a3/BAD.LZH", bad);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rows;
    bool bad_inflated;  // BAD.LZH's member is of a counted size, so it is inflated and refused
  };
  // ARC.NFO stands beside LAIR.TXT in 4 of its 5 archives: by its siblings, a program's file.
  const std::string lair_row = json_row(lair, 7, "\"LAIR.TXT\"", "Call The LHA Lair BBS - 2 nodes, 24h", 0,
                                        judged(125, "0.57", 1, "ad", "beside varying files"));
  const std::string arc_row = json_row(arc, 5, "\"ARC.NFO\"", "ARC Angels BBS: the archive place", 0,
                                       judged(30, "0.80", 1, "software", "always beside LAIR.TXT"));
  // Under --max-size 200 the LHA archives' LAIR.TXT is not inflated: known there by its name only.
  const std::string arc_alone_row = json_row(arc, 5, "\"ARC.NFO\"", "ARC Angels BBS: the archive place", 0,
                                             judged(30, "0.40", 1, "ad", "beside varying files"));
  // With --max-size 200, LAIR.TXT (242 bytes) is out and ARC.NFO (124) stays. LAIR.TXT is then
  // known as a co-member only in the two ARJ archives, from their stored CRC-32: 2/5 gives the
  // 0.40 that turns ARC.NFO into an ad.
  const std::vector<Case> cases = {
      {{"-r", "areas"}, {lair_row, arc_row}, true},
      {{"-r", "-j", "3", "areas"}, {lair_row, arc_row}, true},
      {{"-r", "--min-archives", "6", "areas"}, {lair_row}, true},
      // LAIR.TXT is larger: BAD.LZH is read as an archive of nothing counted.
      {{"-r", "--max-size", "200", "areas"}, {arc_alone_row}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"db", "discover", "-c", "p.cfg", "--json", "--all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program_in(native_binary(), args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // The text searched for is 9 characters long. When it is missing, npos + 9 wraps round to 8,
    // so the first 8 bytes of stderr are compared with the empty text and any output fails.
    EXPECT_EQ(r.err.substr(0, r.err.find("skipped, ") + 9), c.bad_inflated ? "purgex: areas/a3/BAD.LZH: skipped, " : "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.bad_inflated ? 1 : 0) << r.err;
    EXPECT_EQ(rows_of(r), c.rows) << r.out;
  }
  // The two ads and the eight own members of 20 to 65535 bytes; BIG.DAT is not inflated.
  const std::vector<std::string> lines = lines_of(
      run_program_in(native_binary(), {"db", "discover", "-c", "p.cfg", "--json", "-r", "areas"}, dir.path).out);
  ASSERT_FALSE(lines.empty());
  // Nine archives are planned and BAD.LZH is skipped, which leaves 8; the second A1.LZH is the one
  // with the same content. Both listed fingerprints count as reported, whatever their verdict.
  EXPECT_EQ(lines.back().substr(0, lines.back().find(",\"seconds\":")),
            "{\"type\":\"summary\",\"archives\":8,\"same_content\":1,\"loose_files\":0,\"skipped\":1,\"errors\":0,"
            "\"fingerprints\":10,\"reported\":2,\"added\":0");
}

}  // namespace
