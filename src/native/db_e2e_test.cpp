// purgex db seen from outside, and compared byte for byte with the masters
// that the target build's -F and -M write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

// The name is relative, so a run started in a scratch directory works on that directory's own
// ads.db, and messages carry the bare name.
const std::string kConfig = "ADS_DB ads.db\n";

// Puts the db command and its configuration in front of the action, so a test passes only the
// action and its operands. p.cfg must already stand in dir.
RunResult native_db(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"db", "-c", "p.cfg"});
  return run_program_in(native_binary(), args, dir.path);
}

// The target build takes the switch and its operand as one argument, such as -Fa.txt, so each call
// here handles one file. A test that needs several files calls it once for each.
RunResult target_run(const ScratchDir& dir, const std::string& arg) {
  return run_program_in(os2_build().binary, {"-Cp.cfg", arg}, dir.path);
}

// Two scratch directories with the same configuration, master and files.
struct Twin {
  ScratchDir native;
  ScratchDir target;
  // Both sides start from the same bytes, so a later difference between the two masters can only
  // come from the programs.
  void put(const std::string& name, const std::string& bytes) {
    put_file(native / name, bytes);
    put_file(target / name, bytes);
  }
};

// Equal size and fill give equal bytes and so the same fingerprint. Tests change one or the other
// to get a different record.
std::string content(size_t size, char fill) { return std::string(size, fill); }

// The native build gets all three files in one call, the target build one file a call in the same
// order, and the two masters must then be equal to the byte. The unsorted master with a duplicate
// also pins down what both do with records they did not order themselves.
TEST(NativeDb, AddInOneCallWritesWhatAddsOneByOneWrite) {
  // Masters: missing, sorted, and unsorted with a duplicate.
  const std::vector<std::string> masters = {
      "", database_of({content(50, 'm')}),
      database_of_records({{0xFFFFFFFFu, 30}, {0x00000001u, 21}, {0x00000001u, 21}})};
  for (const std::string& master : masters) {
    Twin t;
    t.put("p.cfg", kConfig);
    // The empty string stands for no file at all, not for an empty one, so in that round both
    // programs have to make the master.
    if (!master.empty()) t.put("ads.db", master);
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
    t.put("a.txt", content(300, 'a'));
    t.put("b.txt", content(20, 'b'));
    t.put("c.txt", content(300, 'a'));  // the same fingerprint as a.txt
    // An assertion, since comparing with a master that the target build failed to write would tell
    // nothing.
    for (const std::string& f : files) ASSERT_EQ(target_run(t.target, "-F" + f).status, 0);
    const RunResult r = native_db(t.native, {"add", "a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The target build names a master it makes in upper case.
    EXPECT_EQ(get_file(t.native / "ads.db"), get_file(t.target / (master.empty() ? "ADS.DB" : "ads.db")));
    char line[64];
    std::snprintf(line, sizeof line, "%08X:300", crc32_of(content(300, 'a')));
    char small[64];
    std::snprintf(small, sizeof small, "%08X:20", crc32_of(content(20, 'b')));
    // c.txt is in none of the starting masters. It counts as already recorded because a.txt
    // brought the same fingerprint earlier in this very call, so an add has to compare its
    // arguments with each other as well as with the master.
    EXPECT_EQ(r.out, std::string("a.txt: recorded (") + line + ")\n" + "b.txt: recorded (" + small + ")\n" +
                         "c.txt: already recorded (" + line + ")\n");
  }
}

// The sizes sit on both sides of each limit: 19 is one byte too few, 65535 is the largest size a
// record's 16-bit field holds, and 65536 is one too many.
TEST(NativeDb, AddRefusesFilesWithoutAFingerprintAndAddsTheRest) {
  ScratchDir dir;
  put_file(dir / "p.cfg", kConfig);
  put_file(dir / "small", content(19, 's'));
  put_file(dir / "large", content(65536, 'l'));
  put_file(dir / "good", content(65535, 'g'));
  const RunResult r = native_db(dir, {"add", "small", "missing", "large", "good"});
  // One refused argument is enough for status 2, even though the last file is recorded.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "purgex: small: not used: 19 bytes; a fingerprint needs 20 to 65535 (put a small ad's name in the name list)\n"
            "purgex: missing: not used: No such file or directory\n"
            "purgex: large: not used: 65536 bytes; a fingerprint needs 20 to 65535 (put a small ad's name in the name list)\n");
  // The refusals come before the good file and must not stop it. No master existed, so the one
  // made here holds just that record.
  EXPECT_EQ(get_file(dir / "ads.db"), database_of({content(65535, 'g')}));
}

// one.db repeats a record of the master (30 times y) and brings a new one. The target build merges
// the files in two runs, the native build in one, and the bytes must agree.
TEST(NativeDb, MergeWritesWhatMergesOneByOneWrite) {
  Twin t;
  t.put("p.cfg", kConfig);
  t.put("ads.db", database_of({content(40, 'x'), content(30, 'y')}));
  t.put("one.db", database_of({content(30, 'y'), content(25, 'z')}));
  // A count that says less than the file holds: every record takes part.
  t.put("two.db", database_bytes(1, record_bytes(5, 500) + record_bytes(4, 400)));
  ASSERT_EQ(target_run(t.target, "-Mone.db").status, 0);
  ASSERT_EQ(target_run(t.target, "-Mtwo.db").status, 0);
  const RunResult r = native_db(t.native, {"merge", "one.db", "two.db"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The number is what the merged file holds, not what was new: one.db says 2 although only its
  // 25-byte record was missing from the master.
  EXPECT_EQ(r.out, "one.db: merged (2 records)\ntwo.db: merged (2 records)\n");
  EXPECT_EQ(get_file(t.native / "ads.db"), get_file(t.target / "ads.db"));
}

// Three kinds of argument in one call: a record in lower-case hex, a file whose fingerprint is
// taken, and a record the master lacks. The last is reported but is no failure, so the status
// stays 0.
TEST(NativeDb, RemoveByRecordOrByFile) {
  ScratchDir dir;
  put_file(dir / "p.cfg", kConfig);
  put_file(dir / "ad.txt", content(30, 'q'));
  put_file(dir / "ads.db", database_of_records({{0x0000ABCDu, 99}, {0x12345678u, 40}, {crc32_of(content(30, 'q')), 30}}));
  const RunResult r = native_db(dir, {"remove", "0000abcd:99", "ad.txt", "DEADBEEF:1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get_file(dir / "ads.db"), database_of_records({{0x12345678u, 40}}));
  char by_file[32];
  std::snprintf(by_file, sizeof by_file, "%08X:30", crc32_of(content(30, 'q')));
  // The argument is echoed as it was typed, and the record in brackets is printed in upper case.
  EXPECT_EQ(r.out, std::string("0000abcd:99: removed (0000ABCD:99)\nad.txt: removed (") + by_file +
                       ")\nDEADBEEF:1: not recorded (DEADBEEF:1)\n");
}

// The values catch formatting slips: 0000ABCD must keep its leading zeros, while FEDCBA98 and
// 65535 would turn negative if printed as signed 32-bit and 16-bit numbers.
TEST(NativeDb, ListPrintsEachRecord) {
  ScratchDir dir;
  put_file(dir / "p.cfg", kConfig);
  put_file(dir / "ads.db", database_of_records({{0x0000ABCDu, 99}, {0xFEDCBA98u, 65535}}));
  EXPECT_EQ(native_db(dir, {"list"}).out, "0000ABCD 99\nFEDCBA98 65535\n");
  EXPECT_EQ(native_db(dir, {"list", "--csv"}).out, "crc32,size\n0000ABCD,99\nFEDCBA98,65535\n");
}

TEST(NativeDb, CheckTellsSoundFromUnsound) {
  // One record more than fits: 8192 records of 6 bytes fill the 49152 bytes exactly, and 8193 need
  // 49158.
  std::vector<Record> many;
  for (uint32_t i = 0; i < 8193; ++i) many.push_back({i, 100});
  struct Case {
    std::string bytes;
    int status;
    std::string out;
  };
  // Records are numbered from 1, and an equal neighbour is a duplicate, not out of order. The
  // fourth file has a 6-byte header, one 6-byte record and 2 stray bytes, so it earns two lines.
  // The size warning alone leaves the master sound, with status 0.
  const Case cases[] = {
      {database_of_records({{1, 20}, {2, 20}}), 0, "ads.db: sound, 2 records\n"},
      {database_of_records({{2, 20}, {1, 20}}), 1, "ads.db: record 2 (00000001:20) is out of order\n"},
      {database_of_records({{1, 20}, {1, 20}}), 1, "ads.db: record 2 (00000001:20) is a duplicate\n"},
      {database_bytes(3, record_bytes(1, 20)) + "xy", 1,
       "ads.db: the header counts 3 records, the file holds 1\nads.db: 2 bytes after the last record\n"},
      {database_bytes(0x8000, ""), 1, "ads.db: the record count is beyond 32767\n"},
      {database_of_records(many), 0,
       "ads.db: warning: its 49158 bytes of records no longer fit the 16-bit build's 49152-byte data area\n"
       "ads.db: sound, 8193 records\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "p.cfg", kConfig);
    put_file(dir / "ads.db", c.bytes);
    const RunResult r = native_db(dir, {"check"});
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(NativeDb, InitCreatesAnEmptyMasterThatListAndCheckRead) {
  // The path from the configuration's ADS_DB, or given, when no
  // configuration is read at all (PURGEX_CFG names none that exists).
  struct Case {
    std::vector<std::string> args;
    std::string created;
  };
  const Case cases[] = {
      {{"db", "-c", "p.cfg", "init"}, "ads.db"},
      {{"db", "init", "ads.db"}, "ads.db"},
      {{"db", "init", "other.db"}, "other.db"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "p.cfg", kConfig);
    // The variable names a missing file in every case. The first case still succeeds because -c
    // names p.cfg, the others because a given path needs no configuration.
    const RunResult r = run_program_in(native_binary(), c.args, dir.path, {{"PURGEX_CFG", "missing.cfg"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.created + ": created, empty\n");
    EXPECT_EQ(r.err, "");
    // The magic "AD02" and a count of 0, nothing after it.
    EXPECT_EQ(get_file(dir / c.created), std::string("AD02\0\0", 6));
    // p.cfg names ads.db, so list, check and the target build would not look at other.db.
    if (c.created != "ads.db") continue;
    const RunResult list = native_db(dir, {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(native_db(dir, {"check"}).out, "ads.db: sound, 0 records\n");
    // The target build records an ad into it as into any master.
    put_file(dir / "ad.txt", content(30, 'i'));
    ASSERT_EQ(target_run(dir, "-Fad.txt").status, 0);
    EXPECT_EQ(get_file(dir / "ads.db"), database_of({content(30, 'i')}));
  }
}

// Whatever has the name, init must leave it alone. No p.cfg is written, since the path is given as
// an argument.
TEST(NativeDb, InitRefusesWhatStandsThereAndAMissingDirectory) {
  struct Case {
    std::string what;  // what stands at ads.db before
    std::string err;
  };
  const Case cases[] = {
      {"database", "purgex: ads.db: not created: it exists\n"},
      {"empty file", "purgex: ads.db: not created: it exists\n"},
      {"read-only file", "purgex: ads.db: not created: it exists\n"},
      {"dangling link", "purgex: ads.db: not created: it exists\n"},
      {"directory", "purgex: ads.db: not created: it exists\n"},
      {"missing directory", "purgex: nodir/ads.db: not created: No such file or directory\n"},
  };
  const std::string master = database_of({content(40, 'e')});
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string path = "ads.db";
    if (c.what == "database") put_file(dir / path, master);
    if (c.what == "empty file") put_file(dir / path, "");
    if (c.what == "read-only file") put_file(dir / path, master, 0444);
    // Opening through this link finds no file, yet the name is taken, so init must say that it
    // exists.
    if (c.what == "dangling link") {
      ASSERT_EQ(symlink("gone.db", (dir / path).c_str()), 0);
    }
    if (c.what == "directory") {
      ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    }
    if (c.what == "missing directory") path = "nodir/ads.db";
    // lstat looks at a link itself, not at its missing target. With the missing directory both
    // calls fail and both structures stay zero, so the comparisons below still hold.
    struct stat before {};
    lstat((dir / path).c_str(), &before);
    const RunResult r = run_program_in(native_binary(), {"db", "init", path}, dir.path);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // Untouched: the same inode, size and time; nothing else in the directory.
    struct stat after {};
    lstat((dir / path).c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_size, before.st_size) << c.what;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    if (c.what == "database" || c.what == "read-only file") {
      EXPECT_EQ(get_file(dir / path), master);
    }
    std::string listing;
    // -A also lists dot files, so a temporary file left behind would show up here.
    run_command("ls -A " + dir.path, &listing);
    EXPECT_EQ(listing, c.what == "missing directory" ? "" : "ads.db\n") << c.what;
  }
}

TEST(NativeDb, AnAddNeverPutsAMasterInThePlaceOfALinkToNoFile) {
  // The master is missing as a file, but its name is taken: the first
  // master is made only while nothing has the name.
  ScratchDir dir;
  put_file(dir / "p.cfg", kConfig);
  put_file(dir / "ad.txt", content(30, 'l'));
  ASSERT_EQ(symlink("gone.db", (dir / "ads.db").c_str()), 0);
  const RunResult r = native_db(dir, {"add", "ad.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "purgex: ads.db: cannot read the ads database: No such file or directory\n");
  char target[16] = {};
  // readlink returns the length, 7 for gone.db, and writes no terminator. The zeroed array and the
  // byte held back supply it.
  EXPECT_EQ(readlink((dir / "ads.db").c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "gone.db");
  // The add must not write through the link either.
  EXPECT_FALSE(file_exists(dir / "gone.db"));
}

TEST(NativeDb, AMasterHeldByATargetBuildIsNotRewritten) {
  // A target process that reads the master denying writes (as a scan
  // loading it does) keeps an add from replacing it; once it lets go, the
  // add goes through.
  ScratchDir dir;
  put_file(dir / "p.cfg", kConfig);
  put_file(dir / "ad.txt", content(30, 'h'));
  const std::string before = database_of({content(40, 'o')});
  put_file(dir / "ads.db", before);
  {
    // The block bounds the hold: the refused add runs while holder lives, the one that succeeds
    // after it is gone.
    Holder holder(dir / "ads.db", "write");
    ASSERT_TRUE(holder.held);
    const RunResult r = native_db(dir, {"add", "ad.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "purgex: ads.db: cannot read the ads database: in use by another program\n");
    EXPECT_EQ(get_file(dir / "ads.db"), before);
  }
  EXPECT_EQ(native_db(dir, {"add", "ad.txt"}).status, 0);
  std::vector<Record> records = {{crc32_of(content(30, 'h')), 30}, {crc32_of(content(40, 'o')), 40}};
  // The master is sorted by CRC-32, and which of the two values is smaller is not plain from the
  // contents, so the expected records are put in order here.
  if (records[1].first < records[0].first) std::swap(records[0], records[1]);
  EXPECT_EQ(get_file(dir / "ads.db"), database_of_records(records));
}

}  // namespace
