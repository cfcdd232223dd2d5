// purgex clean seen from outside: the real program on archives built in the
// tests with Python's zipfile, byte-patched for the hostile cases.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include <regex>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"
#include "likely_texts.h"

namespace {

// A scratch directory laid out as a user of clean would have it: archives go under up/, and
// ads.db, names.lst and p.cfg lie beside it. The configuration names its files by relative paths,
// so it works because run starts the program inside this directory. Paths given to run are
// relative for the same reason, and show up unchanged in the expected output.
struct CleanDir {
  ScratchDir dir;
  explicit CleanDir(const std::string& extra_config = "") {
    make_dir(dir / "up");
    put_file(dir / "ads.db", database_of({kFingerprinted, kBigKnown}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\nfile_id.ad\r\n");
    // extra_config comes after the fixed keys, so a KEYWORDS line in it is a second set: the
    // expected output calls it "set 2", while alpha to omega is "set 1". Each added key must end
    // with its own newline.
    put_file(dir / "p.cfg",
             "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n" + extra_config);
  }
  // args is taken by value, so putting the subcommand and the configuration in front leaves the
  // caller's vector as it was. Options must come before paths in args, as they would on a command
  // line.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  // Runs the prelude and then the script in the directory.
  std::string python(const std::string& script) { return run_python(dir.path, kZipPrelude + script); }
  // The path for this test's own calls, such as stat or get_file. The program and the scripts are
  // given "up/..." instead, relative to the directory they run in.
  std::string up(const std::string& name) const { return dir / ("up/" + name); }
  // The member names of an archive, one a line, and whether each reads back whole.
  std::string listing(const std::string& archive) {
    // testzip reads each member through and gives None when all CRCs hold, so a caller who
    // compares the names has also checked the archive's integrity. Directories are listed too,
    // with their trailing slash, and an archive without members gives an empty string.
    return python("z = zipfile.ZipFile('" + archive +
                  "')\nassert z.testzip() is None\nfor i in z.infolist(): print(i.filename)\n");
  }
};

// Run times differ from run to run, so both the text form and the JSON field are replaced by the
// same fixed words: "0.03 seconds" and "\"seconds\":0.03" each become "0 seconds". The result for
// JSON no longer parses and is good for comparison alone.
std::string without_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+"), "0 seconds");
}

// Every kind of member an upload holds, and what clean makes of each.
const char kMixed[] = R"(
make('up/game.zip', [
    ('goldbbs.nfo ', b'short ad'),                          # name list, trailing blank
    ('GOLDBBS.NFO', b'the real release notes ' * 4),        # same name normalised: kept
    ('docs/', b''),                                         # a directory
    ('docs/deep/known.bin', FINGER, STORED),                 # fingerprint, stored, nested
    ('known2.bin', FINGER),                                  # fingerprint, deflated
    ('.hidden.txt', KEYWORDS),                               # a dot-file, keyword set
    ('Ad.txt', KEYWORDS, DEFLATED, 0o644),                   # case twins: both ads
    ('ad.txt', KEYWORDS),
    ('FILE_ID.DIZ', KEYWORDS),                               # reported, never removed
    ('big.bin', BIGKNOWN),                                   # fingerprint past the keyword band
    ('huge.bin', b'h' * 70000),                              # never examined
    ('game.exe', b'MZ' + b'\x00' * 500),
], comment=b'Uploaded at alpha beta gamma delta omega BBS, call now!')
)";

// kMixed uses FINGER, KEYWORDS and BIGKNOWN as soon as it runs, so their definitions must stand
// before it in the script.
std::string mixed_script() {
  return "FINGER = " + py_bytes(kFingerprinted) + "\nKEYWORDS = " + py_bytes(keyword_text(120)) + "\nBIGKNOWN = " +
         py_bytes(kBigKnown) + "\n" + kMixed;
}

TEST(CleanE2e, EachMatchKindIsRemovedAndEveryOtherMemberKeptAsItWas) {
  CleanDir c;
  c.python(mixed_script());
  // Must be read before the run, which replaces the file under the same name. The copy in orig.zip
  // serves the member comparison further down.
  const std::string original = get_file(c.up("game.zip"));
  put_file(c.dir / "orig.zip", original);
  const RunResult r = c.run({"up/game.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Taken from the two file sizes, since the compressed sizes depend on the Python that built the
  // archive. The new size is read after the run.
  const std::string saved = std::to_string(original.size() - get_file(c.up("game.zip")).size());
  // The whole output is compared, so the order counts as well: members as they stand in the
  // archive, then the comment, then the line for the archive, then the total.
  EXPECT_EQ(without_seconds(r.out),
            "up/game.zip:goldbbs.nfo : filename match, removed\n"
            "up/game.zip:docs/deep/known.bin: fingerprint match, removed\n"
            "up/game.zip:known2.bin: fingerprint match, removed\n"
            "up/game.zip:.hidden.txt: keyword match (set 1), removed\n"
            "up/game.zip:Ad.txt: keyword match (set 1), removed\n"
            "up/game.zip:ad.txt: keyword match (set 1), removed\n"
            "up/game.zip:FILE_ID.DIZ: keyword match (set 1), reported (a description file: never removed for a "
            "keyword match)\n"
            "up/game.zip:big.bin: fingerprint match, removed\n"
            "up/game.zip (comment): keyword match (set 1), removed\n"
            "up/game.zip: cleaned, 8 ads removed, " + saved + " bytes saved\n"
            "1 archive: 1 cleaned, 0 without ads, 0 refused, 0 not finished, 0 rejected; 8 ads removed, " + saved +
                " bytes saved, 0 seconds\n");
  EXPECT_EQ(c.listing("up/game.zip"), "GOLDBBS.NFO\ndocs/\nFILE_ID.DIZ\nhuge.bin\ngame.exe\n");
  // raw gives the member's record as it lies in the file, not its unpacked data. A kept member
  // that was unpacked and compressed again would fail here even if its content were equal.
  EXPECT_EQ(c.python("for n in [b'GOLDBBS.NFO', b'docs/', b'FILE_ID.DIZ', b'huge.bin', b'game.exe']:\n"
                     "    assert raw('orig.zip', n) == raw('up/game.zip', n), n\n"
                     "print(repr(zipfile.ZipFile('up/game.zip').comment))\n"),
            "b''\n");
  // Cleaned once, nothing is left to remove: never rewritten again.
  const std::string cleaned = get_file(c.up("game.zip"));
  // The inode number is taken after the first run. Putting a new file in the archive's place would
  // change it, so the same inode and the same bytes together show that the second run left the
  // file alone.
  struct stat before {};
  stat(c.up("game.zip").c_str(), &before);
  const RunResult again = c.run({"-v", "up/game.zip"});
  EXPECT_EQ(again.status, 0);
  struct stat after {};
  stat(c.up("game.zip").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(get_file(c.up("game.zip")), cleaned);
}

TEST(CleanE2e, DryRunChangesStoresAndLogsNothingAndExitsAsTheRunWould) {
  // /bin/false exits with 1, which counts as a rejection. If the dry run started the checker, the
  // status below would be 1 instead of 0.
  CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nDB_DISP Store\nCHK_CMD_LINE /bin/false @FILE@\n");
  make_dir(c.dir / "store");
  // Stored copies are numbered on from what the store already holds: with BBS_AD.007 present, the
  // first ad is announced as BBS_AD.008.
  put_file(c.dir / "store/BBS_AD.007", "earlier");
  c.python(mixed_script());
  const std::string original = get_file(c.up("game.zip"));
  const RunResult r = c.run({"-n", "up/game.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("up/game.zip:goldbbs.nfo : filename match, would remove (would store as BBS_AD.008)\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("up/game.zip: would clean, 8 ads would be removed"), std::string::npos) << r.out;
  EXPECT_EQ(get_file(c.up("game.zip")), original);
  // Under -n the log is not even created, and the announced number stays free.
  EXPECT_FALSE(file_exists(c.dir / "clean.log"));
  EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.008"));
}

TEST(CleanE2e, StoredCopiesFollowTheDispKeysAndTheLogNamesTheMembers) {
  // DB_DISP governs fingerprint and file name matches alike, KEYWORD_DISP the keyword matches. So
  // two of the three ads are stored, and the third is removed without using up a number.
  CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nDB_DISP Store\nKEYWORD_DISP Delete\n");
  make_dir(c.dir / "store");
  c.python("make('up/a.zip', [('sub/known.bin', " + py_bytes(kFingerprinted) + "), ('goldbbs.nfo', b'tiny ad'), " +
           "('ad.txt', " + py_bytes(keyword_text(100)) + ")])\n");
  const RunResult r = c.run({"up/a.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("up/a.zip:sub/known.bin: fingerprint match, removed (stored as BBS_AD.001)\n"
                       "up/a.zip:goldbbs.nfo: filename match, removed (stored as BBS_AD.002)\n"
                       "up/a.zip:ad.txt: keyword match (set 1), removed\n"),
            std::string::npos)
      << r.out;
  // The stored copy holds the unpacked content, under a number in place of the member's name.
  // Numbers follow the order of the members.
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), kFingerprinted);
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.002"), "tiny ad");
  EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.003"));
  const std::string log = get_file(c.dir / "clean.log");
  // Drops the first line of the log, up to and including its CRLF, and compares the rest exactly.
  const std::string lines = log.substr(log.find("\r\n") + 2);
  EXPECT_EQ(lines,
            "   Processing 'up/a.zip' for BBS ads...\r\n"
            "      Database match:  up/a.zip:sub/known.bin stored as BBS_AD.001\r\n"
            "      Filename match:  up/a.zip:goldbbs.nfo stored as BBS_AD.002\r\n"
            "      Keyword set #1 match:  up/a.zip:ad.txt deleted\r\n"
            "   Total files checked:  3  BBS ads found:  3\r\n");
  // Only ads: an empty archive, never a deleted file.
  EXPECT_EQ(c.listing("up/a.zip"), "");
}

// Archive forms: ZIP64, data descriptors, UTF-8 names, no Unix modes.
TEST(CleanE2e, ArchiveFormsAreCleanedAlike) {
  struct Case {
    const char* name;
    std::string script;
    // The first line of the expected output. It also pins how the member's name is printed, which
    // is UTF-8 whatever the archive's own encoding.
    std::string removed_line;
  };
  const std::string ad = py_bytes(keyword_text(90));
  // Where a script ends in an assert, it proves that Python really produced the form meant. The
  // "descriptors" case writes to a stream that cannot seek, so zipfile cannot go back to fill in
  // sizes and has to set flag bit 3, value 8. The "cp437" case swaps one byte for another in both
  // headers, so no offset moves; byte 0x84 is ä in code page 437, hence \xc3\xa4 in the expected
  // line.
  const std::vector<Case> cases = {
      {"zip64", "z = zipfile.ZipFile('up/t.zip', 'w')\n"
                "for n, d in [('keep.txt', b'k' * 50), ('ad.txt', " + ad + ")]:\n"
                "    with z.open(info(n), 'w', force_zip64=True) as f: f.write(d)\n"
                "z.close()\n"
                "assert b'\\x01\\x00\\x10\\x00' in raw('up/t.zip', b'keep.txt')\n",
       "up/t.zip:ad.txt: keyword match (set 1), removed\n"},
      {"descriptors", "class W(io.RawIOBase):\n"
                      "    def __init__(s): s.b = bytearray()\n"
                      "    def writable(s): return True\n"
                      "    def write(s, d): s.b += d; return len(d)\n"
                      "w = W()\n"
                      "with zipfile.ZipFile(w, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                      "    z.writestr(info('keep.txt'), b'k' * 50); z.writestr(info('ad.txt'), " + ad + ")\n"
                      "open('up/t.zip', 'wb').write(w.b)\n"
                      "assert zipfile.ZipFile('up/t.zip').infolist()[0].flag_bits & 8\n",
       "up/t.zip:ad.txt: keyword match (set 1), removed\n"},
      {"utf8", "make('up/t.zip', [('keep.txt', b'k' * 50), ('r\\u00e9clame/\\u00e4d.txt', " + ad + ")])\n"
               "assert zipfile.ZipFile('up/t.zip').infolist()[1].flag_bits & 0x800\n",
       "up/t.zip:r\xc3\xa9" "clame/\xc3\xa4" "d.txt: keyword match (set 1), removed\n"},
      {"cp437", "make('up/t.zip', [('keep.txt', b'k' * 50), ('ad.txt', " + ad + ")])\n"
                "b = bytearray(open('up/t.zip', 'rb').read()).replace(b'ad.txt', b'\\x84d.txt')\n"
                "open('up/t.zip', 'wb').write(b)\n",
       "up/t.zip:\xc3\xa4" "d.txt: keyword match (set 1), removed\n"},
      // unzip reads these as the ZIP after a stub; a compressed stream's magic
      // alone at the start must not hide it.
      {"bzip2 magic first", "make('t.zip', [('keep.txt', b'k' * 50), ('ad.txt', " + ad + ")])\n"
                            "open('up/t.zip', 'wb').write(b'BZh' + b'j' * 16 + open('t.zip', 'rb').read())\n",
       "up/t.zip:ad.txt: keyword match (set 1), removed\n"},
      {"gzip magic first", "make('t.zip', [('keep.txt', b'k' * 50), ('ad.txt', " + ad + ")])\n"
                           "open('up/t.zip', 'wb').write(b'\\x1f\\x8b\\x08' + b'j' * 16 + open('t.zip', 'rb').read())\n",
       "up/t.zip:ad.txt: keyword match (set 1), removed\n"},
  };
  // A fresh directory for each case, as they all write up/t.zip.
  for (const Case& k : cases) {
    CleanDir c;
    c.python(k.script);
    const RunResult r = c.run({"up/t.zip"});
    EXPECT_EQ(r.status, 0) << k.name << r.err;
    // Compares the first line with its newline. Output without a newline gives npos + 1, which is
    // 0, so the comparison is with an empty string and fails.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), k.removed_line) << k.name;
    EXPECT_EQ(c.listing("up/t.zip"), "keep.txt\n") << k.name;
  }
}

// Each hostile archive is refused with 2 and left byte for byte, nothing
// stored or logged; the reason is on stderr.
TEST(CleanE2e, HostileArchivesAreRefusedUnchanged) {
  struct Case {
    const char* name;
    std::string script;  // writes up/t.zip
    const char* reason;  // part of the stderr line
  };
  const std::string ad = py_bytes(keyword_text(100));
  // Fields are patched at their fixed places in the ZIP headers. Counted from e['at'], the central
  // directory entry, the CRC is at 16, the unpacked size at 24 and the local header's offset at
  // 42. Counted from e['local'], the method is at 8, the CRC at 14, the unpacked size at 22 and
  // the name at 30. "crc lie" and "bomb" change both headers alike, so the refusal must come from
  // reading the data; "local name" and "local method" change one, so that the two disagree.
  const std::vector<Case> cases = {
      {"overlap",
       "inner = 'inner.zip'\nmake(inner, [('b.txt', b'b' * 40, STORED)])\nL = raw(inner, b'b.txt')\n"
       "make('up/t.zip', [('a.bin', L, STORED), ('b.txt', b'b' * 40, STORED)])\n"
       "e = entries('up/t.zip')[1]\nput('up/t.zip', e['at'] + 42, '<I', local_data('up/t.zip', b'a.bin'))\n",
       "members overlap"},
      {"crc lie",
       "make('up/t.zip', [('lie.txt', " + ad + ")])\ne = entries('up/t.zip')[0]\n"
       "put('up/t.zip', e['at'] + 16, '<I', 0x12345678)\nput('up/t.zip', e['local'] + 14, '<I', 0x12345678)\n",
       "CRC-32 does not match"},
      {"duplicate", "make('up/t.zip', [('a.txt', b'one'), ('a.txt', b'two')])\n", "duplicate member path"},
      {"dot alias", "make('up/t.zip', [('./game.com', b'one'), ('game.com', b'two')])\n", "duplicate member path"},
      {"slash alias", "make('up/t.zip', [('sub//x', b'one'), ('sub/x', b'two')])\n", "duplicate member path"},
      {"backslash alias", "make('up/t.zip', [('sub\\\\x', b'one'), ('sub/x', b'two')])\n", "duplicate member path"},
      {"local name",
       "make('up/t.zip', [('a.txt', b'one'), ('b.txt', b'two')])\ne = entries('up/t.zip')[1]\n"
       "put('up/t.zip', e['local'] + 30, 'c', b'c')\n",
       "local header has another name"},
      {"local method",
       "make('up/t.zip', [('a.txt', b'one' * 20)])\ne = entries('up/t.zip')[0]\n"
       "put('up/t.zip', e['local'] + 8, '<H', 0)\n",
       "local header has another method"},
      {"too many members",
       "z = zipfile.ZipFile('up/t.zip', 'w')\nfor i in range(100000): z.writestr(info('f%d' % i, STORED), b'')\n"
       "z.close()\n",
       "100000 members, more than the limit of 65535"},
      {"symbolic link member", "make('up/t.zip', [('link', b'/etc/passwd', STORED, 0o120777)])\n",
       "is a symbolic link"},
      {"climbs out", "make('up/t.zip', [('a/../../evil.txt', b'evil')])\n", "climbs out"},
      {"absolute", "make('up/t.zip', [('/etc/evil.txt', b'evil')])\n", "is absolute"},
      {"bomb",
       "make('up/t.zip', [('bomb.txt', b'\\0' * 10000000)])\ne = entries('up/t.zip')[0]\n"
       "put('up/t.zip', e['at'] + 24, '<I', 100)\nput('up/t.zip', e['local'] + 22, '<I', 100)\n",
       "inflates past its declared size"},
      {"truncated",
       "make('up/t.zip', [('a.txt', b'one' * 100), ('b.txt', b'two' * 100)])\n"
       "b = open('up/t.zip', 'rb').read()\nopen('up/t.zip', 'wb').write(b[:len(b) // 2])\n",
       "truncated"},
      // An LHA level-0 header whose one stored member is the whole ZIP: lha
      // reads one large member, unzip the ZIP with the ad.
      {"LHA over a ZIP",
       "make('t.zip', [('keep.txt', b'k' * 50), ('ad.txt', " + ad + ")])\nz = open('t.zip', 'rb').read()\n"
       "name = b'INNER.ZIP'\n"
       "h = b'-lh0-' + struct.pack('<IIHHBB', len(z), len(z), 0, 0x5A21, 0x20, 0) + bytes([len(name)]) + name"
       " + struct.pack('<H', 0)\n"
       "h = bytes([len(h), sum(h) & 0xFF]) + h\n"
       "open('up/t.zip', 'wb').write(h + z + b'\\0')\n",
       "ambiguous: the file reads as an LHA archive and as a ZIP archive"},
  };
  for (const Case& k : cases) {
    // Storage and log are configured so that their silence means something: the store starts
    // empty, and a stored ad would appear as BBS_AD.001.
    CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\n");
    make_dir(c.dir / "store");
    c.python(k.script);
    const std::string before = get_file(c.up("t.zip"));
    const RunResult r = c.run({"up/t.zip"});
    EXPECT_EQ(r.status, 2) << k.name << ": " << r.out << r.err;
    // The prefix and the reason are looked for separately, because the text between them differs
    // from case to case.
    EXPECT_NE(r.err.find("purgex: up/t.zip: refused: "), std::string::npos) << k.name << ": " << r.err;
    EXPECT_NE(r.err.find(k.reason), std::string::npos) << k.name << ": " << r.err;
    EXPECT_EQ(get_file(c.up("t.zip")), before) << k.name;
    EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.001")) << k.name;
    // Looks for the line that opens an archive's entry, not for the absence of the log itself.
    EXPECT_EQ(get_file(c.dir / "clean.log").find("Processing"), std::string::npos) << k.name;
  }
}

// An archive of many members is judged in parts on several threads under
// -j 4: the same ads, lines and outcome as member after member under -j 1,
// and of two damaged members the refusal names the first, though another
// thread reads the second.
TEST(CleanE2e, ALargeArchiveIsJudgedInPartsAsMemberAfterMember) {
  const std::string ad = py_bytes(keyword_text(100));
  // The ads lie far apart, at 10, 500 and 1100, so that dividing the 1200 members among threads is
  // likely to spread them. Members 400 and 1000 are the pair that the second half of the test
  // damages.
  const std::string members =
      "members = [('f%04d.txt' % i, b'filler line %d\\n' % i * 30) for i in range(1200)]\n"
      "members[10] = ('goldbbs.nfo', b'tiny ad')\nmembers[500] = ('ad.txt', " + ad + ")\n"
      "members[1100] = ('known.bin', " + py_bytes(kFingerprinted) + ")\n"
      "members[400] = ('early.txt', " + ad + ")\nmembers[1000] = ('late.txt', " + ad + ")\n"
      "make('up/t.zip', members)\n";
  // Gives both members a false CRC in the central and the local header, so the headers agree and
  // the fault shows when the content is read. It is appended to members, which has to build the
  // archive first.
  const std::string lie = "for n in [b'early.txt', b'late.txt']:\n"
                          "    e = [x for x in entries('up/t.zip') if x['name'] == n][0]\n"
                          "    put('up/t.zip', e['at'] + 16, '<I', 0x12345678)\n"
                          "    put('up/t.zip', e['local'] + 14, '<I', 0x12345678)\n";
  // The JSON output under -j 1 and under -j 4, compared after the loop.
  std::string out[2];
  for (int j = 0; j < 2; ++j) {
    CleanDir c;
    // Index 1000 is deleted before 400, as the other order would shift late.txt to 999. The 1198
    // members left hold three ads, so 1195 remain after cleaning. The second make replaces the
    // archive that members has just written.
    c.python(members + "del members[1000]\ndel members[400]\nmake('up/t.zip', members)\n");
    // The dry run comes first because the real run takes the ads out of the archive.
    const RunResult dry = c.run({"-n", "--json", "-j", j == 0 ? "1" : "4", "up/t.zip"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    out[j] = without_seconds(dry.out);
    const RunResult r = c.run({"-j", j == 0 ? "1" : "4", "up/t.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("up/t.zip: cleaned, 3 ads removed"), std::string::npos) << r.out;
    const std::string left = c.listing("up/t.zip");
    EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1195);
    EXPECT_EQ(left.find("ad.txt"), std::string::npos);

    // A second directory for the damaged archive, as c already holds a cleaned one of the same
    // name.
    CleanDir d;
    d.python(members + lie);
    const std::string before = get_file(d.up("t.zip"));
    const RunResult refused = d.run({"-j", j == 0 ? "1" : "4", "up/t.zip"});
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    // late.txt is damaged in the same way, so a run that reported whichever thread failed first
    // could name the wrong member under -j 4.
    EXPECT_NE(refused.err.find("\"early.txt\": CRC-32 does not match"), std::string::npos) << refused.err;
    EXPECT_EQ(get_file(d.up("t.zip")), before);
  }
  EXPECT_EQ(out[0], out[1]);
  // Two equal but empty outputs would pass the comparison above, so two of the ads are looked for
  // by name.
  EXPECT_NE(out[0].find("goldbbs.nfo"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("known.bin"), std::string::npos) << out[0];
}

TEST(CleanE2e, MoreMembersPassWithMaxMembersAndASymbolicLinkArchiveIsNeverReplaced) {
  CleanDir c;
  // 70000 empty members and one ad make 70001. That is over the default limit of 65535 and exactly
  // at the limit given below, which shows that the limit itself is still allowed.
  c.python("z = zipfile.ZipFile('up/t.zip', 'w')\nfor i in range(70000): z.writestr(info('f%d' % i, STORED), b'')\n"
           "z.writestr(info('ad.txt'), " + py_bytes(keyword_text(60)) + ")\nz.close()\n");
  EXPECT_EQ(c.run({"up/t.zip"}).status, 2);
  const RunResult r = c.run({"--max-members", "70001", "-q", "up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The cleaned archive still has more members than the 16-bit count in the classic end record can
  // hold, so it must be written with ZIP64 records to read back with 70000.
  EXPECT_EQ(c.python("print(len(zipfile.ZipFile('up/t.zip').infolist()))\n"), "70000\n");
  c.python("make('real.zip', [('ad.txt', " + py_bytes(keyword_text(60)) + ")])\n");
  const std::string real = get_file(c.dir / "real.zip");
  // The target is resolved from the directory of the link, up/, hence the "../".
  ASSERT_EQ(symlink("../real.zip", c.up("link.zip").c_str()), 0);
  const RunResult link = c.run({"up/link.zip"});
  EXPECT_EQ(link.status, 2);
  EXPECT_EQ(link.err, "purgex: up/link.zip: refused: a symbolic link, never replaced\n");
  EXPECT_EQ(get_file(c.dir / "real.zip"), real);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and see a regular file.
  EXPECT_TRUE(lstat(c.up("link.zip").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

// Sets the encryption flag of each named member in both headers: its bytes
// stay as they are, which is all that a decision by the stored CRC sees.
std::string encrypt(const std::string& names) {
  // names is the inside of a Python list, for instance "b'a.txt', b'b.txt'", and the archive is
  // always up/t.zip. The flag word is at 8 in the central entry and at 6 in the local header. It
  // is overwritten whole with 1, which clears any other flag, so it suits plain ASCII names.
  return "for e in entries('up/t.zip'):\n"
         "    if e['name'] in [" + names + "]:\n"
         "        put('up/t.zip', e['at'] + 8, '<H', 1)\n"
         "        put('up/t.zip', e['local'] + 6, '<H', 1)\n";
}

TEST(CleanE2e, EncryptedAndUnreadableMembersAreJudgedByNameAndStoredCrc) {
  CleanDir c("STORAGE_DIR store/\nDB_DISP Store\n");
  make_dir(c.dir / "store");
  c.python("make('up/t.zip', [('known.bin', " + py_bytes(kFingerprinted) + ", STORED), ('text.txt', " +
           py_bytes(keyword_text(80)) + ", STORED), ('goldbbs.nfo', b'tiny', STORED), ('keep.bin', b'k' * 30)])\n" +
           encrypt("b'known.bin', b'text.txt', b'goldbbs.nfo'"));
  const std::string before = get_file(c.up("t.zip"));
  // The strict run goes first, since it refuses and leaves the archive for the second run.
  const RunResult strict = c.run({"--strict", "up/t.zip"});
  EXPECT_EQ(strict.status, 2);
  EXPECT_EQ(strict.err, "purgex: up/t.zip: refused: member \"known.bin\" is encrypted (--strict)\n");
  EXPECT_EQ(get_file(c.up("t.zip")), before);
  const RunResult r = c.run({"up/t.zip"});
  // A member that cannot be examined does not spoil the exit code. text.txt would match a keyword
  // set if it could be read; here it is named as not examined and kept.
  EXPECT_EQ(r.status, 0) << r.err;
  // The position is found in the original output and used on the edited one. That holds because
  // the run time stands in the last line, after the cut, so nothing before it shifts.
  EXPECT_EQ(without_seconds(r.out).substr(0, r.out.find("up/t.zip: cleaned")),
            "up/t.zip:known.bin: fingerprint match, removed (not stored: its content cannot be read (encrypted))\n"
            "up/t.zip:text.txt: not examined: encrypted\n"
            "up/t.zip:goldbbs.nfo: filename match, removed (not stored: its content cannot be read (encrypted))\n");
  EXPECT_EQ(c.python("print([i.filename for i in zipfile.ZipFile('up/t.zip').infolist()])\n"),
            "['text.txt', 'keep.bin']\n");
  // Two ads were due for storing, but their content cannot be read, so they are removed without a
  // copy and no number is used.
  EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.001"));
}

// A checker script that records its arguments and exits with the code in
// the file "code".
const char kChecker[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit $(cat \"$(dirname \"$0\")/code\")\n";

TEST(CleanE2e, TheCheckerDecidesPassOrRejectOnTheCleanedArchive) {
  struct Case {
    const char* code;  // the checker's exit code; "" for a checker that cannot start
    int status;
  };
  // Only 1 rejects: any other code is the checker's own failure.
  const std::vector<Case> cases = {{"0", 0}, {"1", 1}, {"7", 4}, {"", 4}};
  for (const Case& k : cases) {
    // An empty code selects ./missing, a command that does not exist. The placeholder stands once
    // inside an argument and once alone, to show that both are replaced.
    CleanDir c(std::string("CHK_CMD_LINE ") + (k.code[0] != '\0' ? "./check.sh" : "./missing") +
               " --file=@FILE@ @FILE@\n");
    put_file(c.dir / "check.sh", kChecker, 0755);
    put_file(c.dir / "code", k.code);
    // The name begins with a dash, so the run below needs "--" before the path. The checker is
    // given the absolute path, which cannot be taken for an option.
    c.python("make('up/-t.zip', [('ad.txt', " + py_bytes(keyword_text(60)) + "), ('keep.txt', b'k' * 40)])\n");
    const RunResult r = c.run({"-q", "--", "up/-t.zip"});
    EXPECT_EQ(r.status, k.status) << k.code << r.err;
    // Holds for all four codes: a rejection or a failing checker changes the exit status but does
    // not bring the removed ad back.
    EXPECT_EQ(c.listing("up/-t.zip"), "keep.txt\n") << k.code;
    // With a null buffer realpath allocates the result, which is freed below. The checker writes
    // one argument a line, so its record is the resolved path twice, first behind "--file=".
    char* real = realpath(c.up("-t.zip").c_str(), nullptr);
    if (k.code[0] != '\0') {
      EXPECT_EQ(get_file(c.dir / "args"), "--file=" + std::string(real) + "\n" + real + "\n");
    }
    free(real);
  }
  // Under -n no checker runs.
  CleanDir c("CHK_CMD_LINE ./check.sh @FILE@\n");
  put_file(c.dir / "check.sh", kChecker, 0755);
  // A checker that ran would reject with 1 and leave its args file; the dry run exits with 0 and
  // leaves none.
  put_file(c.dir / "code", "1");
  c.python("make('up/t.zip', [('ad.txt', " + py_bytes(keyword_text(60)) + ")])\n");
  EXPECT_EQ(c.run({"-n", "up/t.zip"}).status, 0);
  EXPECT_FALSE(file_exists(c.dir / "args"));
}

TEST(CleanE2e, RecursiveRunsCleanEveryArchiveInOrderAndExitWithTheHighestCode) {
  CleanDir c;
  make_dir(c.up("a"));
  make_dir(c.up("a/b"));
  const std::string ad = py_bytes(keyword_text(60));
  // Four of the five files count as archives: three.txt is recognised by its content despite its
  // name, and bad.zip by its beginning or its name though it is cut short. readme.txt is passed
  // over in silence.
  c.python("make('up/a/b/one.zip', [('ad.txt', " + ad + "), ('k.txt', b'k' * 30)])\n"
           "make('up/a/two.ZIP', [('k.txt', b'k' * 30)])\n"
           "make('up/three.txt', [('ad.txt', " + ad + ")])\n"
           "open('up/a/readme.txt', 'wb').write(b'no archive')\n"
           "open('up/bad.zip', 'wb').write(b'PK\\x03\\x04 cut')\n");
  // Both passes are dry runs, so the second sees the same files. The expected text is one and the
  // same, so with four jobs the lines must still come in path order and not as the jobs finish.
  for (const char* jobs : {"1", "4"}) {
    const RunResult r = c.run({"-n", "-r", "-j", jobs, "up"});
    // The worst result wins: one refused archive gives 2 although the others went well.
    EXPECT_EQ(r.status, 2) << jobs;
    // Byte counts depend on how Python compressed the members and are masked. two.ZIP has no line
    // of its own and shows up just in the count "1 without ads".
    EXPECT_EQ(std::regex_replace(without_seconds(r.out), std::regex("[0-9]+ bytes"), "N bytes"),
              "up/a/b/one.zip:ad.txt: keyword match (set 1), would remove\n"
              "up/a/b/one.zip: would clean, 1 ad would be removed, N bytes would be saved\n"
              "up/three.txt:ad.txt: keyword match (set 1), would remove\n"
              "up/three.txt: would clean, 1 ad would be removed, N bytes would be saved\n"
              "4 archives: 2 would be cleaned, 1 without ads, 1 refused, 0 not finished, 0 rejected; 2 ads "
              "would be removed, N bytes would be saved, 0 seconds\n"
              "  up/bad.zip: damaged: no end of central directory record: truncated\n")
        << jobs;
    EXPECT_NE(r.err.find("purgex: up/bad.zip: refused"), std::string::npos);
  }
}

// The names in dir that begin with ".purgex-": temporary files.
std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened yields null here, so the loop ends at once and the list is
  // empty.
  while (struct dirent* e = d == nullptr ? nullptr : readdir(d))
    if (std::string(e->d_name).rfind(".purgex-", 0) == 0) names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

// Members of random bytes (incompressible) and ads between them.
std::string big_archive_script(const char* path, int members, int member_bytes) {
  // The fixed seed makes the same archive each time. An ad follows each member whose index is a
  // multiple of ten: 40 members give four ads, 12 members give two. The random data is stored, so
  // the archive's size is close to members times member_bytes.
  return "import random\nrandom.seed(7)\nm = []\nfor i in range(" + std::to_string(members) + "):\n"
         "    m.append(('data%03d.bin' % i, random.randbytes(" + std::to_string(member_bytes) + "), STORED))\n"
         "    if i % 10 == 0: m.append(('ad%03d.txt' % i, " + py_bytes(keyword_text(200)) + "))\n"
         "make('" + path + "', m)\n";
}

TEST(CleanE2e, TheNewArchiveTakesTheOriginalsOwnerGroupAndModeAndStaleTemporaryFilesGo) {
  CleanDir c;
  c.python("make('up/t.zip', [('ad.txt', " + py_bytes(keyword_text(60)) + "), ('keep.txt', b'k' * 40)])\n");
  // Giving a file to another owner needs privilege, so without it the test fails here. The ids are
  // unlikely to be those of the process itself, which a newly created file would get.
  ASSERT_EQ(chown(c.up("t.zip").c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod(c.up("t.zip").c_str(), 0640), 0);
  // Has the prefix of clean's temporary files. The run on an archive in the same directory must
  // remove it.
  put_file(c.up(".purgex-Ab12Cd"), "left by a killed run");
  EXPECT_EQ(c.run({"-q", "up/t.zip"}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(c.up("t.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(c.listing("up/t.zip"), "keep.txt\n");
  EXPECT_TRUE(temporary_files(c.dir / "up").empty());
}

// SIGKILL at seeded random moments of 150 rewrites: the archive is always
// the old one or the whole new one, and the next run leaves no temporary
// file behind.
TEST(CleanE2e, AKillAtAnyMomentLeavesTheOldArchiveOrTheNewOne) {
  CleanDir c;
  c.python(big_archive_script("up/t.zip", 40, 50000));
  const std::string original = get_file(c.up("t.zip"));
  // An undisturbed run on a copy yields the bytes of a finished rewrite. This relies on the output
  // depending on the members alone, not on the archive's name or the time of the run.
  put_file(c.up("copy.zip"), original);
  ASSERT_EQ(c.run({"-q", "up/copy.zip"}).status, 0);
  const std::string cleaned = get_file(c.up("copy.zip"));
  unlink(c.up("copy.zip").c_str());
  // If old and new were equal, the check in the loop would hold whatever happened.
  ASSERT_LT(cleaned.size(), original.size());
  std::mt19937 random(150);
  for (int i = 0; i < 150; ++i) {
    // Puts the original back after a round in which the rewrite was finished before the kill, so
    // that each round has ads to remove.
    if (get_file(c.up("t.zip")) != original) put_file(c.up("t.zip"), original);
    const int pid = spawn_quiet({native_binary(), "clean", "-c", "p.cfg", "-q", "up/t.zip"}, c.dir.path);
    // Waits from 0 to 11999 microseconds, so the kills are spread from the start of the program
    // onwards. The generator has a fixed seed, but the moment hit still varies with the machine.
    usleep(random() % 12000);
    kill(pid, SIGKILL);
    // The child must be gone before the archive is read. Until it is waited for, its pid cannot be
    // given to another process, so a kill that comes after the child's own exit hits nothing else.
    wait_for(pid);
    const std::string now = get_file(c.up("t.zip"));
    ASSERT_TRUE(now == original || now == cleaned) << "run " << i << ": " << now.size() << " bytes";
  }
  // The last kill may have left either archive. One full run must end at the cleaned one in both
  // cases and also clear what the killed runs left.
  EXPECT_EQ(c.run({"-q", "up/t.zip"}).status, 0);
  EXPECT_EQ(get_file(c.up("t.zip")), cleaned);
  EXPECT_TRUE(temporary_files(c.dir / "up").empty());
}

TEST(CleanE2e, AFullDiskGives4AndLeavesTheArchiveAsItWas) {
  CleanDir c;
  const std::string disk = c.dir / "disk";
  make_dir(disk);
  // A small file system of its own, filled without touching the real disk. Mounting needs
  // privilege, so the test is skipped where it is refused.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  c.python(big_archive_script("disk/t.zip", 12, 50000));
  const std::string before = get_file(disk + "/t.zip");
  // The twelve stored members alone take 600000 bytes. Old and new archive together would need
  // over 1200000, more than the 1 MiB of the tmpfs, so the rewrite must run out of space.
  ASSERT_GT(before.size(), 600000u);
  const RunResult r = c.run({"disk/t.zip"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("purgex: disk/t.zip: could not finish (left unchanged): the new archive could not be written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(get_file(disk + "/t.zip"), before);
  // The unfinished new archive must go as well, or the full disk would stay full.
  EXPECT_TRUE(temporary_files(disk).empty());
  // The mount lies inside the scratch directory and is released before c goes out of scope.
  umount(disk.c_str());
}

// For archives of 8.3 names, clean removes exactly the members that the
// target build lists once they are unpacked.
TEST(CleanE2e, RemovesWhatTheTargetBuildListsAfterUnzipping) {
  const std::vector<std::pair<std::string, std::string>> members = differential_members();
  CleanDir c;
  std::string script = "make('up/t.zip', [";
  // Builds a Python list of name and content pairs. Names are put between quotes as they are, so
  // they must hold no quote or backslash.
  for (const auto& [name, bytes] : members) script += "('" + name + "', " + py_bytes(bytes) + "), ";
  c.python(script + "])\n");
  make_dir(c.dir / "UNPACKED");
  // Unpacking comes before the clean run, because the target build has to see all the members.
  ASSERT_EQ(wait_for(spawn_quiet({"/usr/bin/unzip", "-q", "up/t.zip", "-d", "UNPACKED"}, c.dir.path)), 0);
  // The exit status is not looked at; the list file ADS.LST is the result, read as a set so that
  // the order of its lines does not matter.
  run_program_in(os2_build().binary, {"-Cp.cfg", "-PUNPACKED\\", "-LADS.LST"}, c.dir.path);
  const std::set<std::string> listed = crlf_line_set(get_file(c.dir / "ADS.LST"));
  ASSERT_EQ(c.run({"-q", "up/t.zip"}).status, 0);
  std::set<std::string> removed;
  const std::string kept = c.listing("up/t.zip");
  // What is missing from the listing after the run counts as removed. The newline keeps a name
  // from matching the beginning of a longer one.
  for (const auto& member : members)
    if (kept.find(member.first + "\n") == std::string::npos) removed.insert(member.first);
  EXPECT_EQ(removed, listed);
  // Guards against agreement by accident, such as two empty sets.
  EXPECT_EQ(removed.size(), 6u);
}

// ---- --likely and --ignore-case -------------------------------------------

std::string likely_zip_script() {
  // The same ad text appears three times: plain, under a description file's name, and padded with
  // 9000 newlines. So the difference in treatment between ad.txt and FILE_ID.DIZ comes from the
  // name alone.
  return "make('up/a.zip', [('README', " + py_bytes(kReadme) + "), ('ad.txt', " + py_bytes(kLikelyAd) +
         "), ('FILE_ID.DIZ', " + py_bytes(kLikelyAd) + "), ('big.txt', " + py_bytes(kLikelyAd + std::string(9000, '\n')) +
         ")])\n";
}

TEST(CleanE2e, LikelyAdsAreRemovedOnlyWithLikelyAndDescriptionsStay) {
  CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nKEYWORD_DISP Store\n");
  make_dir(c.dir / "store");
  c.python(likely_zip_script());
  // Without --likely nothing is removed, so the same archive serves the second run.
  const RunResult without = c.run({"up/a.zip"});
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_NE(without.out.find("0 ads removed"), std::string::npos) << without.out;
  const RunResult r = c.run({"--likely", "up/a.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Scores are masked, so that tuning the scoring does not break the test. KEYWORD_DISP Store
  // applies to likely ads too: two copies are stored, and the kept FILE_ID.DIZ takes no number
  // between them.
  EXPECT_NE(without_scores(r.out).find(
                "up/a.zip:ad.txt: likely ad (score N), removed (stored as BBS_AD.001)\n"
                "up/a.zip:FILE_ID.DIZ: likely ad (score N), reported (a description file: never removed for a "
                "likely ad)\n"
                "up/a.zip:big.txt: likely ad (score N), removed (stored as BBS_AD.002)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), kLikelyAd);
  EXPECT_EQ(c.listing("up/a.zip"), "README\nFILE_ID.DIZ\n");
  const std::string log = without_scores(get_file(c.dir / "clean.log"));
  EXPECT_NE(log.find("      Likely ad (score N) match:  up/a.zip:ad.txt stored as BBS_AD.001\r\n"
                     "      Likely ad (score N) match:  up/a.zip:FILE_ID.DIZ kept, a description file: never "
                     "removed for a likely ad\r\n"),
            std::string::npos)
      << log;
}

TEST(CleanE2e, LikelyAdsInJsonCarryTheirScore) {
  CleanDir c;
  c.python("make('up/a.zip', [('README', " + py_bytes(kReadme) + "), ('ad.txt', " + py_bytes(kLikelyAd) + ")])\n");
  const RunResult r = c.run({"-n", "--json", "--likely", "up/a.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is one JSON object a line, and the first is the ad's. size is the unpacked length
  // of the member.
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(without_scores(first), "{\"type\":\"ad\",\"archive\":\"up/a.zip\",\"member\":\"ad.txt\",\"size\":" +
                                       std::to_string(kLikelyAd.size()) +
                                       ",\"match\":\"likely\",\"score\":N,\"action\":\"would remove\"}");
  // The score was masked above, so its presence and sign are checked here on the unmasked line.
  std::smatch score;
  ASSERT_TRUE(std::regex_search(first, score, std::regex("\"score\":([0-9]+)")));
  EXPECT_GT(std::stoi(score[1]), 0);
  EXPECT_EQ(r.out.find("README"), std::string::npos) << r.out;
}

// A named file that is no archive is scored as scan scores one file: a
// likely ad is deleted only with --likely, a README never, and a
// description named on its own stays whatever it holds.
TEST(CleanE2e, ANamedFileThatIsNoArchiveIsScoredWithLikely) {
  CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nKEYWORD_DISP Store\n");
  make_dir(c.dir / "store");
  put_file(c.dir / "up/ad.txt", kLikelyAd);
  put_file(c.dir / "up/README", kReadme);
  put_file(c.dir / "up/FILE_ID.DIZ", kLikelyAd);
  const std::vector<std::string> named = {"up/ad.txt", "up/README", "up/FILE_ID.DIZ"};
  std::vector<std::string> args = named;
  // run works on a copy of args, so the vector can be given the option and used again below.
  const RunResult without = c.run(args);
  EXPECT_EQ(without.status, 0) << without.err << without.out;
  EXPECT_TRUE(file_exists(c.dir / "up/ad.txt"));
  args.insert(args.begin(), "--likely");
  const RunResult r = c.run(args);
  // Deleting a named file gives 1, whereas removing members from an archive gives 0.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(without_scores(r.out).find("up/ad.txt: likely ad (score N), deleted (stored as BBS_AD.001)\n"
                                       "up/ad.txt: deleted (no archive of a known format: examined as one file)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(file_exists(c.dir / "up/ad.txt"));
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), kLikelyAd);
  EXPECT_EQ(get_file(c.dir / "up/README"), kReadme);
  // Holds the very text for which ad.txt was deleted, so it is the name that keeps it.
  EXPECT_EQ(get_file(c.dir / "up/FILE_ID.DIZ"), kLikelyAd);
  EXPECT_EQ(r.out.find("README:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FILE_ID.DIZ: likely"), std::string::npos) << r.out;
  EXPECT_NE(without_scores(get_file(c.dir / "clean.log"))
                .find("Likely ad (score N) match:  up/ad.txt stored as BBS_AD.001\r\n"),
            std::string::npos);
}

TEST(CleanE2e, IgnoreCaseFindsAKeywordSetInAnyCase) {
  // This line becomes set 2. In exact.txt all five words stand as written here; in mixed.txt just
  // "of" and "this" do, which is too few for a match until case is ignored.
  CleanDir c("KEYWORDS SYSOP,Node,baud,of,this\n");
  c.python("make('up/a.zip', [('exact.txt', b'the SYSOP of this Node calls at 2400 baud'), "
           "('mixed.txt', b'the sYsOp of this NODE calls at 2400 BAUD')])\n");
  const RunResult plain_run = c.run({"-n", "up/a.zip"});
  EXPECT_NE(plain_run.out.find("up/a.zip:exact.txt: keyword match (set 2), would remove\n"), std::string::npos)
      << plain_run.out;
  EXPECT_EQ(plain_run.out.find("mixed.txt"), std::string::npos) << plain_run.out;
  // The first run was dry too, so both members are still there, and exact.txt must go on matching
  // when case is ignored.
  const RunResult folded = c.run({"-n", "--ignore-case", "up/a.zip"});
  EXPECT_NE(folded.out.find("up/a.zip:exact.txt: keyword match (set 2), would remove\n"
                            "up/a.zip:mixed.txt: keyword match (set 2), would remove\n"),
            std::string::npos)
      << folded.out;
}

}  // namespace
