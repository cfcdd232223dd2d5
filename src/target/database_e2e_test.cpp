// Adding and merging seen from outside: the exact console text and the exact
// database bytes of both builds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;

// Each Workspace writes this as P.CFG unless a test passes its own text. It places the master,
// ADS.DB, directly in the run's directory.
const char kConfig[] = "ADS_DB ADS.DB\n";
// The expected-text pieces here and below end in a bare \n. Tests join them first and pass the
// whole through crlf() once, while exit_report() is appended outside that call.
const char kReading[] = "      Reading original BBS ads database into memory...\n";
const char kSorting[] = "      Sorting new BBS ads database file...\n";
const char kWriting[] = "      Writing new BBS ads database to disk...\n";
const char kCalculating[] = "      Calculating CRC-32 and file size...\n";

// Content of a given size that differs with the seed.
std::string ad_content(size_t size, unsigned seed) {
  // The same size and seed always give the same bytes, so a test can compute the expected CRC
  // itself. Unsigned arithmetic wraps modulo 2^32, which the generator relies on; seed 1 starts
  // from state 2654435762.
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat quickly: with an odd
    // factor and an odd increment, the lowest bit merely alternates.
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// Builds the six bytes of one record, both numbers low byte first: record(0x00000010, 300) gives
// 10 00 00 00 2C 01. Only the low 16 bits of size are kept, so callers must stay at or below
// 65535.
std::string record(uint32_t crc, uint32_t size) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((crc >> (8 * i)) & 0xFF);
  bytes += static_cast<char>(size & 0xFF);
  bytes += static_cast<char>((size >> 8) & 0xFF);
  return bytes;
}

// The header is four magic bytes and a 16-bit count, low byte first, so records start at offset 6.
// The count is taken as given and not checked against the records, which lets a test build a file
// whose count is wrong.
std::string database(uint16_t count_field, const std::string& records) {
  std::string bytes = "AD02";
  bytes += static_cast<char>(count_field & 0xFF);
  bytes += static_cast<char>(count_field >> 8);
  return bytes + records;
}

// count records with distinct, ascending crcs from first on.
std::string records_from(uint32_t first, int count) {
  // The step of 3 keeps the values ascending as long as they do not wrap. records_from(1, 32000)
  // ends at 1 + 31999 * 3 = 95998, far below 0x10000000, where the tests start their second file;
  // the two sets therefore never overlap, and joined in that order they are already sorted.
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += record(first + static_cast<uint32_t>(i) * 3, 100);
  return bytes;
}

// The console lines of adding up to the file-size line.
std::string processed(const std::string& name, const std::string& content) {
  // snprintf cuts off whatever does not fit, so a much longer name would silently shorten the
  // expected text. The CRC is printed as eight upper-case hex digits, with leading zeros.
  char lines[256];
  std::snprintf(lines, sizeof lines,
                "   Processing BBS ad file '%s'...\n%s         CRC-32:     %08X\n"
                "         File size:  %zu bytes\n",
                name.c_str(), kCalculating, crc32_of(content), content.size());
  return lines;
}

// The file name must be given in upper case, as the program prints it even when the option was
// typed in lower case. The reading line belongs here because a merge that gets past its opening
// checks prints both together.
std::string merging(const std::string& file) { return "   Merging '" + file + "' into 'ADS.DB'...\n" + kReading; }

// What follows the banner, with the elapsed seconds set to 0.
std::string run_in(const Build& build, const ScratchDir& dir, const std::string& option, int* status = nullptr) {
  // The check on err applies to every test that runs through here: nothing may appear on standard
  // error. It is not fatal, so the caller's own comparisons still run and show what else differs.
  RunResult run = run_program_in(build.binary, {"-CP.CFG", option}, dir.path);
  EXPECT_EQ(run.err, "");
  if (status != nullptr) *status = run.status;
  return strip_elapsed(after_banner(build, run.out));
}

// One is made for each build inside the loops, so that no file left by one build can affect the
// next. The constructor body may use dir although it is declared below, because members are
// constructed before the body runs.
struct Workspace {
  explicit Workspace(const std::string& config = kConfig) { put_file(dir / "P.CFG", config); }
  ScratchDir dir;
};

// The option is typed in lower case while the file and the expected text are in upper case. No
// reading line is expected, since there is no master to read yet.
TEST(DatabaseE2e, AddingToAMissingMasterCreatesItWithTheOneRecord) {
  const std::string ad = ad_content(30, 1);
  for (const Build& build : all_builds()) {
    Workspace w;
    put_file(w.dir / "AD.TXT", ad);
    int status;
    EXPECT_EQ(run_in(build, w.dir, "-Fad.txt", &status),
              crlf(processed("AD.TXT", ad) + kSorting + kWriting) + exit_report(0));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(get_file(w.dir / "ADS.DB"), database(1, record(crc32_of(ad), 30)));
  }
}

// A duplicate is reported only after the sorting and writing lines, so those lines do not prove
// that a record was added. The byte comparison does: the count stays 1 and the record is not
// repeated.
TEST(DatabaseE2e, AddingTheSameFileTwiceReportsItAndKeepsTheRecords) {
  const std::string ad = ad_content(40, 2);
  for (const Build& build : all_builds()) {
    Workspace w;
    put_file(w.dir / "AD.TXT", ad);
    run_in(build, w.dir, "-FAD.TXT");
    const std::string first = get_file(w.dir / "ADS.DB");
    EXPECT_EQ(run_in(build, w.dir, "-FAD.TXT"),
              crlf(processed("AD.TXT", ad) + kReading + kSorting + kWriting +
                   "\n      BBS ad file is already recorded in BBS ads database\n") +
                  exit_report(0));
    EXPECT_EQ(get_file(w.dir / "ADS.DB"), first);
    EXPECT_EQ(first, database(1, record(crc32_of(ad), 40)));
  }
}

// A file of fewer than 20 bytes, or of 65536 or more, is refused with the
// same lines (console and log), code 0, and the master is not touched.
TEST(DatabaseE2e, OnlyFilesOf20To65535BytesAreAdded) {
  // The sizes sit on both sides of each limit. The larger ones also catch a size cut to 16 bits:
  // 65540 would become 4 and be called too small, and 200000 would become 3392 and be added.
  const struct {
    size_t size;
    const char* refusal;  // null: added
  } cases[] = {
      {19, "too small"}, {20, nullptr},          {65535, nullptr},
      {65536, "too large"}, {65540, "too large"}, {200000, "too large"},
  };
  for (const auto& c : cases) {
    const std::string ad = ad_content(c.size, 3);
    for (const Build& build : all_builds()) {
      Workspace w(std::string(kConfig) + "LOG_FILE RUN.LOG\n");
      put_file(w.dir / "AD.TXT", ad);
      const std::string note = c.refusal == nullptr
                                   ? ""
                                   : "      BBS ad file is " + std::string(c.refusal) + "...not added to database\n";
      // A refused file still gets the calculating line, but no CRC or size lines and no sorting or
      // writing, because the run ends at the note.
      const std::string expected = c.refusal != nullptr
                                       ? "   Processing BBS ad file 'AD.TXT'...\n" + std::string(kCalculating) + "\n" + note
                                       : processed("AD.TXT", ad) + kSorting + kWriting;
      int status = -1;
      EXPECT_EQ(run_in(build, w.dir, "-FAD.TXT", &status), crlf(expected) + exit_report(0)) << c.size;
      EXPECT_EQ(status, 0);
      const std::string log = get_file(w.dir / "RUN.LOG");
      // The log is searched, not compared whole, because it holds other lines too. For an added
      // file note is empty, so just the start line is looked for.
      EXPECT_NE(log.find(crlf("   Adding 'AD.TXT' to BBS ads database...\n" + note)), std::string::npos) << c.size;
      if (c.refusal != nullptr)
        EXPECT_FALSE(file_exists(w.dir / "ADS.DB")) << c.size;
      else
        EXPECT_EQ(get_file(w.dir / "ADS.DB"), database(1, record(crc32_of(ad), static_cast<uint32_t>(c.size))))
            << c.size;
    }
  }
}

// The names stand for a directory, a name with a leading dot, a missing file and an empty option
// value. All are refused before the processing line. The dot file holds 30 bytes, a size that
// would be accepted, so its size cannot be the reason.
TEST(DatabaseE2e, OnlyANormalFileCanBeAdded) {
  for (const char* name : {"DIR", ".HIDDEN", "NOTHING.TXT", ""})
    for (const Build& build : all_builds()) {
      Workspace w;
      make_dir(w.dir / "DIR");
      put_file(w.dir / ".HIDDEN", ad_content(30, 11));
      int status;
      EXPECT_EQ(run_in(build, w.dir, std::string("-F") + name, &status),
                crlf("   ERROR: Invalid filename '" + std::string(name) + "'.\n") + exit_report(115));
      EXPECT_EQ(status, 115);
      EXPECT_FALSE(file_exists(w.dir / "ADS.DB"));
    }
}

// The log gets the start line and the reported notes, nothing else.
TEST(DatabaseE2e, TheSessionLogGetsTheStartLineAndTheNotes) {
  const std::string ad = ad_content(30, 12);
  for (const Build& build : all_builds()) {
    Workspace w(std::string(kConfig) + "LOG_FILE RUN.LOG\n");
    put_file(w.dir / "AD.TXT", ad);
    put_file(w.dir / "SMALL.TXT", "tiny");
    put_file(w.dir / "NEW.DB", database(1, record(crc32_of(ad), 30)));
    // The order matters: the second -FAD.TXT is a duplicate only because the first one recorded
    // the file. SMALL.TXT has 4 bytes, below the limit of 20, and NEW.DB brings a record the
    // master already has, which a merge does not report.
    for (const char* option : {"-FAD.TXT", "-FAD.TXT", "-FSMALL.TXT", "-MNEW.DB"}) run_in(build, w.dir, option);
    std::string log = get_file(w.dir / "RUN.LOG");
    std::string lines;
    // Splits the log at each \r\n and keeps the line end with its line, so the result compares
    // directly with crlf() text. Lines starting with "Purgex " are dropped, and an unfinished last
    // line ends the loop.
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find("\r\n", at);
      if (end == std::string::npos) break;
      if (log.compare(at, 7, "Purgex ") != 0) lines += log.substr(at, end + 2 - at);
      at = end + 2;
    }
    EXPECT_EQ(lines, crlf("   Adding 'AD.TXT' to BBS ads database...\n"
                          "   Adding 'AD.TXT' to BBS ads database...\n"
                          "      BBS ad file is already recorded in BBS ads database\n"
                          "   Adding 'SMALL.TXT' to BBS ads database...\n"
                          "      BBS ad file is too small...not added to database\n"
                          "   Merging 'NEW.DB' with BBS ads database...\n"));
  }
}

TEST(DatabaseE2e, MergingWritesEachRecordOnceInOrder) {
  // The values pin down the sort order. a and b share a CRC, so size decides (300 before 400) and
  // both are kept: a record is the pair, not the CRC alone. c and d lie on either side of
  // 0x80000000, so a signed comparison would wrongly put d and e first.
  const std::string a = record(0x00000010, 300), b = record(0x00000010, 400), c = record(0x7FFFFFFF, 20),
                    d = record(0x80000000, 20), e = record(0xFFFFFFFF, 65535);
  struct Case {
    const char* what;
    std::string master, second, result;
  };
  // In the first case six records go in and four come out, as a and c are in both files. In the
  // last case the duplicates are both in the second file, so repeats inside one file must collapse
  // as well.
  const Case cases[] = {
      {"shared records", database(3, e + a + c), database(3, c + b + a), database(4, a + b + c + e)},
      // Its count says 1, and a piece of a record trails: every complete
      // record is taken, the piece is not.
      {"wrong count", database(1, c), database(1, e + d + a + "\x01\x02\x03\x04"), database(4, a + c + d + e)},
      {"empty master", database(0, ""), database(2, d + d), database(1, d)},
  };
  for (const Case& t : cases)
    for (const Build& build : all_builds()) {
      Workspace w;
      put_file(w.dir / "ADS.DB", t.master);
      put_file(w.dir / "NEW.DB", t.second);
      EXPECT_EQ(run_in(build, w.dir, "-Mnew.db"), crlf(merging("NEW.DB") + kSorting + kWriting) + exit_report(0))
          << t.what;
      EXPECT_EQ(get_file(w.dir / "ADS.DB"), t.result) << t.what;
      // A merge only reads the second file; its order, duplicates and wrong count stay as they
      // were.
      EXPECT_EQ(get_file(w.dir / "NEW.DB"), t.second) << t.what;
    }
}

// NEW.DB holds the four magic bytes and not even a count, yet it is accepted as a database without
// records. With nothing to write, the run ends with code 0 after the reading line, and no sorting
// or writing is announced.
TEST(DatabaseE2e, AMergeWithoutAnyRecordLeavesTheMaster) {
  for (const Build& build : all_builds()) {
    Workspace w;
    put_file(w.dir / "ADS.DB", database(0, ""));
    put_file(w.dir / "NEW.DB", "AD02");
    int status;
    EXPECT_EQ(run_in(build, w.dir, "-MNEW.DB", &status), crlf(merging("NEW.DB")) + exit_report(0));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(get_file(w.dir / "ADS.DB"), database(0, ""));
  }
}

TEST(DatabaseE2e, AnInvalidMagicLeavesBothFilesAsTheyWere) {
  const std::string good = database(1, record(5, 100));
  // The magic is checked in both files and is case-sensitive. The first pair has a bad master, the
  // second a bad merge file, and the third a master of three bytes, too short to hold the magic.
  const std::string cases[][2] = {
      {database(1, record(5, 100)).replace(0, 4, "ad02"), good},
      {good, database(1, record(7, 100)).replace(0, 4, "AD2 ")},
      {"AD0", good},
  };
  for (const auto& files : cases)
    for (const Build& build : all_builds()) {
      Workspace w;
      put_file(w.dir / "ADS.DB", files[0]);
      put_file(w.dir / "NEW.DB", files[1]);
      int status;
      // The error replaces the merging line, so the check comes before any merge output. Its text
      // has no line end of its own; exit_report() follows directly.
      EXPECT_EQ(run_in(build, w.dir, "-MNEW.DB", &status),
                crlf("   ERROR: Invalid BBS ads database file format(s)") + exit_report(120));
      EXPECT_EQ(status, 120);
      EXPECT_EQ(get_file(w.dir / "ADS.DB"), files[0]);
      EXPECT_EQ(get_file(w.dir / "NEW.DB"), files[1]);
    }
}

TEST(DatabaseE2e, AddingNeverOverwritesAFileThatIsNoDatabase) {
  const std::string ad = ad_content(30, 4);
  // One master is plain text without the magic, the other is shorter than the magic. Unlike a
  // merge, adding first handles the ad file and announces the reading, so the refusal comes after
  // those lines.
  for (const std::string& master : {std::string("ADS_DB is not this file\r\n"), std::string("AD0")})
    for (const Build& build : all_builds()) {
      Workspace w;
      put_file(w.dir / "ADS.DB", master);
      put_file(w.dir / "AD.TXT", ad);
      int status;
      EXPECT_EQ(run_in(build, w.dir, "-FAD.TXT", &status),
                crlf(processed("AD.TXT", ad) + kReading +
                     "      ERROR: Not a BBS ads database file (left unchanged)\n") +
                    exit_report(120));
      EXPECT_EQ(status, 120);
      EXPECT_EQ(get_file(w.dir / "ADS.DB"), master);
    }
}

TEST(DatabaseE2e, AnAdFileFoundButNotReadableIsNotRecorded) {
  const std::string ad = ad_content(30, 5);
  for (const Build& build : all_builds()) {
    Workspace w;
    put_file(w.dir / "AD.TXT", ad);
    // The wildcard finds AD.TXT, but no file of that name can be opened.
    int status;
    // The name is echoed with its wildcard, and no CRC or size line follows. The exit code is the
    // same 115 as for an invalid filename, but here the run has already reached the calculating
    // step.
    EXPECT_EQ(run_in(build, w.dir, "-FA*.TXT", &status),
              crlf("   Processing BBS ad file 'A*.TXT'...\n" + std::string(kCalculating) +
                   "\n      ERROR: Can't read BBS ad file 'A*.TXT'\n") +
                  exit_report(115));
    EXPECT_EQ(status, 115);
    EXPECT_FALSE(file_exists(w.dir / "ADS.DB"));
  }
}

TEST(DatabaseE2e, AMasterInAMissingDirectoryCannotBeCreated) {
  const std::string ad = ad_content(30, 6);
  for (const Build& build : all_builds()) {
    // The backslash in the configured path separates directories. A missing master is normal when
    // adding, so there is no reading line and the failure shows only at the write; NODIR must not
    // be created on the way.
    Workspace w("ADS_DB NODIR\\ADS.DB\n");
    put_file(w.dir / "AD.TXT", ad);
    int status;
    EXPECT_EQ(run_in(build, w.dir, "-FAD.TXT", &status),
              crlf(processed("AD.TXT", ad) + kSorting + kWriting +
                   "\n      ERROR: Can't open/create BBS ads database file\n") +
                  exit_report(114));
    EXPECT_EQ(status, 114);
    EXPECT_FALSE(file_exists(w.dir / "NODIR"));
  }
}

TEST(DatabaseE2e, AReadOnlyMasterIsRefusedAndKept) {
  const std::string master = database(1, record(5, 100));
  const std::string ad = ad_content(30, 6);
  struct Case {
    const char* option;
    std::string out;
  };
  // The two modes notice the read-only master at different points. Adding reads and sorts it and
  // fails when writing; a merge fails on opening, before its merging line. Both end with code 114.
  const Case cases[] = {
      {"-FAD.TXT", processed("AD.TXT", ad) + kReading + kSorting + kWriting +
                       "\n      ERROR: Can't open/create BBS ads database file\n"},
      {"-MNEW.DB", "      ERROR: Can't open BBS ads database file(s)\n"},
  };
  for (const Case& c : cases)
    for (const Build& build : all_builds()) {
      Workspace w;
      put_file(w.dir / "ADS.DB", master);
      put_file(w.dir / "AD.TXT", ad);
      put_file(w.dir / "NEW.DB", database(1, record(7, 50)));
      // The mode is set after the file is written, since put_file needs to write it. The final
      // checks expect both the bytes and this mode to survive the refused run.
      fs::permissions(w.dir / "ADS.DB", fs::perms::owner_read | fs::perms::group_read);
      int status;
      EXPECT_EQ(run_in(build, w.dir, c.option, &status), crlf(c.out) + exit_report(114)) << c.option;
      EXPECT_EQ(status, 114);
      EXPECT_EQ(get_file(w.dir / "ADS.DB"), master);
      EXPECT_EQ(fs::status(w.dir / "ADS.DB").permissions(), fs::perms::owner_read | fs::perms::group_read);
    }
}

TEST(DatabaseE2e, TheRewriteKeepsASymbolicLinkAndThePermissions) {
  const std::string ad = ad_content(30, 7);
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (const Build& build : all_builds()) {
    Workspace w;
    make_dir(w.dir / "DATA");
    // With the highest possible CRC in the master, the added ad sorts in front of it, which fixes
    // the expected order below.
    put_file(w.dir / "DATA/REAL.DB", database(1, record(0xFFFFFFFF, 20)));
    fs::permissions(w.dir / "DATA/REAL.DB", mode);
    // The target is relative to the directory that holds the link, so it resolves to DATA/REAL.DB
    // in the workspace. The rewrite must reach that file: putting a new file in place of ADS.DB
    // itself would lose the link and leave REAL.DB with its old single record.
    fs::create_symlink("DATA/REAL.DB", w.dir / "ADS.DB");
    put_file(w.dir / "AD.TXT", ad);
    EXPECT_EQ(run_in(build, w.dir, "-FAD.TXT"), crlf(processed("AD.TXT", ad) + kReading + kSorting + kWriting) + exit_report(0));
    EXPECT_TRUE(fs::is_symlink(w.dir / "ADS.DB"));
    EXPECT_EQ(get_file(w.dir / "DATA/REAL.DB"), database(2, record(crc32_of(ad), 30) + record(0xFFFFFFFF, 20)));
    EXPECT_EQ(fs::status(w.dir / "DATA/REAL.DB").permissions(), mode);
    EXPECT_EQ(fs::directory_iterator(w.dir / "DATA")->path().filename(), "REAL.DB");
  }
}

// A directory that takes no new file: the master is never rewritten in
// place. Root may write anywhere, so the run drops to an ordinary user.
TEST(DatabaseE2e, NoRoomForANewFileBesideTheMasterLeavesIt) {
  const bool root = geteuid() == 0;
  if (root && !file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to run as another user";
  const std::string master = database(1, record(5, 100));
  const std::string ad = ad_content(30, 8);
  for (const Build& build : all_builds()) {
    Workspace w("ADS_DB LOCKED\\ADS.DB\n");
    // Others need read and enter rights on the workspace, or the run under the other user could
    // not reach P.CFG and the ad file at all.
    fs::permissions(w.dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    make_dir(w.dir / "LOCKED");
    put_file(w.dir / "LOCKED/ADS.DB", master);
    put_file(w.dir / "AD.TXT", ad);
    // Only the write bits are removed. LOCKED can still be entered and its master read, so the run
    // gets as far as creating the new file and fails there.
    fs::permissions(w.dir / "LOCKED", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::vector<std::string> args = {"-CP.CFG", "-FAD.TXT"};
    std::string binary = build.binary;
    if (root) {
      // setpriv takes the command to run after its own options, so the build's binary moves into
      // the argument list in front of -CP.CFG. run_in cannot be used here because it always starts
      // the binary directly.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", binary});
      binary = "/usr/bin/setpriv";
    }
    RunResult run = run_program_in(binary, args, w.dir.path);
    EXPECT_EQ(strip_elapsed(after_banner(build, run.out)),
              crlf(processed("AD.TXT", ad) + kReading + kSorting + kWriting +
                   "\n      ERROR: Can't create a new BBS ads database file beside the old one\n") +
                  exit_report(114));
    EXPECT_EQ(run.status, 114);
    EXPECT_EQ(get_file(w.dir / "LOCKED/ADS.DB"), master);
  }
}

TEST(DatabaseE2e, AMergePastTheRecordLimitIsRefusedBeforeAnythingChanges) {
  // No record is shared, so 32000 + 1000 = 33000 would have to be written, above 32767. The OS/2
  // build notices this after the sorting and writing lines, the DOS build before them; both exit
  // with 110.
  const std::string master = database(32000, records_from(1, 32000));
  const std::string second = database(1000, records_from(0x10000000, 1000));
  for (const Build& build : all_builds()) {
    Workspace w;
    put_file(w.dir / "ADS.DB", master);
    put_file(w.dir / "NEW.DB", second);
    // The DOS data area cannot hold the two files' records at all.
    const std::string refusal =
        build.dos ? "\n      ERROR: Insufficient memory (sort buffer)\n"
                  : std::string(kSorting) + kWriting + "\n      ERROR: New BBS ads database would hold more than 32767 records\n";
    EXPECT_EQ(run_in(build, w.dir, "-MNEW.DB"), crlf(merging("NEW.DB") + refusal) + exit_report(110));
    EXPECT_EQ(get_file(w.dir / "ADS.DB"), master);
    EXPECT_EQ(get_file(w.dir / "NEW.DB"), second);
  }
}

// A database file of the given fingerprints, sorted as the program writes it.
std::string sorted_database(std::vector<std::pair<uint32_t, uint16_t>> records) {
  // Pairs compare by CRC first and then by size, both unsigned, which is the order the merge test
  // expects from the program.
  std::sort(records.begin(), records.end());
  std::string bytes;
  for (const auto& [crc, size] : records) bytes += record(crc, size);
  return database(static_cast<int>(records.size()), bytes);
}

// The limit is on the records written: two halves that share a record fill
// a database exactly, and an ad already recorded in a full one is no record
// more.
TEST(DatabaseE2e, TheRecordLimitCountsWhatIsWritten) {
  std::vector<std::pair<uint32_t, uint16_t>> evens;
  std::vector<std::pair<uint32_t, uint16_t>> odds = {{0, 100}};  // one shared
  // The even values run from 0 to 32766 (16384 records) and the odd ones from 1 to 32765 (16383).
  // With the shared {0, 100}, 32768 records are read but exactly 32767 are written. The OS/2 build
  // alone is run, as this many records do not fit the DOS data area.
  for (uint32_t i = 0; i < 16384; ++i) evens.push_back({2 * i, 100});
  for (uint32_t i = 0; i < 16383; ++i) odds.push_back({2 * i + 1, 100});
  Workspace w;
  put_file(w.dir / "ADS.DB", sorted_database(evens));
  put_file(w.dir / "NEW.DB", sorted_database(odds));
  EXPECT_EQ(run_in(os2_build(), w.dir, "-MNEW.DB"), crlf(merging("NEW.DB") + kSorting + kWriting) + exit_report(0));
  std::vector<std::pair<uint32_t, uint16_t>> all = evens;
  // Skips the first entry of odds, the shared record, which evens already contains.
  all.insert(all.end(), odds.begin() + 1, odds.end());
  EXPECT_EQ(get_file(w.dir / "ADS.DB"), sorted_database(all));

  // A full master holding the ad: adding it again only reports it.
  const std::string ad = ad_content(100, 3);
  put_file(w.dir / "AD.TXT", ad);
  // Overwriting an entry instead of appending one keeps the count at 32767, so the master is full
  // and already holds the ad.
  all.back() = {crc32_of(ad), 100};
  const std::string full = sorted_database(all);
  ASSERT_EQ(full.size(), 6u + 6u * 32767u);
  put_file(w.dir / "ADS.DB", full);
  EXPECT_EQ(run_in(os2_build(), w.dir, "-FAD.TXT"),
            crlf(processed("AD.TXT", ad) + kReading + kSorting + kWriting +
                 "\n      BBS ad file is already recorded in BBS ads database\n") +
                exit_report(0));
  EXPECT_EQ(get_file(w.dir / "ADS.DB"), full);
  // A new ad would be record 32,768: refused, the master unchanged.
  put_file(w.dir / "AD.TXT", ad + "!");
  // The extra character changes both the CRC and the size (101 bytes), so the ad matches no record
  // and would have to be added.
  EXPECT_EQ(run_in(os2_build(), w.dir, "-FAD.TXT"),
            crlf(processed("AD.TXT", ad + "!") + kReading + kSorting + kWriting +
                 "\n      ERROR: New BBS ads database would hold more than 32767 records\n") +
                exit_report(110));
  EXPECT_EQ(get_file(w.dir / "ADS.DB"), full);
}

// 7000 records take 42,000 bytes: more than the DOS data area has left
// beside the disk buffer, nothing for the OS/2 build.
TEST(DatabaseE2e, TheDosDataAreaLimitsAMerge) {
  // 7000 records are well below the limit of 32767, so memory is the only thing that can stop this
  // merge. The second file's CRCs all lie above the first's, so the expected result is simply one
  // after the other.
  const std::string master = database(5000, records_from(1, 5000));
  const std::string second = database(2000, records_from(0x10000000, 2000));
  for (const Build& build : all_builds()) {
    Workspace w;
    put_file(w.dir / "ADS.DB", master);
    put_file(w.dir / "NEW.DB", second);
    int status;
    std::string out = run_in(build, w.dir, "-MNEW.DB", &status);
    if (build.dos) {
      EXPECT_EQ(out, crlf(merging("NEW.DB") + "\n      ERROR: Insufficient memory (sort buffer)\n") + exit_report(110));
      EXPECT_EQ(get_file(w.dir / "ADS.DB"), master);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(get_file(w.dir / "ADS.DB"), database(7000, records_from(1, 5000) + records_from(0x10000000, 2000)));
    }
  }
}

// Each build reads what the other wrote, and both write the same bytes.
TEST(DatabaseE2e, BothBuildsReadAndWriteTheSameDatabase) {
  const std::string first = ad_content(50, 9), second = ad_content(60, 10);
  std::vector<std::string> results;
  for (const Build& writer : all_builds()) {
    // The writer creates the database, the other build adds to it, and the writer must then find
    // its own record in the file the other build rewrote. The loop runs this with the roles
    // swapped as well.
    const Build& other = writer.dos ? os2_build() : dos_build();
    Workspace w;
    put_file(w.dir / "ONE.TXT", first);
    put_file(w.dir / "TWO.TXT", second);
    run_in(writer, w.dir, "-FONE.TXT");
    EXPECT_EQ(run_in(other, w.dir, "-FTWO.TXT"),
              crlf(processed("TWO.TXT", second) + kReading + kSorting + kWriting) + exit_report(0));
    EXPECT_EQ(run_in(writer, w.dir, "-FONE.TXT"),
              crlf(processed("ONE.TXT", first) + kReading + kSorting + kWriting +
                   "\n      BBS ad file is already recorded in BBS ads database\n") +
                  exit_report(0));
    results.push_back(get_file(w.dir / "ADS.DB"));
  }
  std::string a = record(crc32_of(first), 50), b = record(crc32_of(second), 60);
  // The order of the two records depends on their CRCs, so it is worked out here instead of being
  // assumed from the order of adding.
  EXPECT_EQ(results[0], database(2, crc32_of(first) < crc32_of(second) ? a + b : b + a));
  EXPECT_EQ(results[1], results[0]);
}

}  // namespace
