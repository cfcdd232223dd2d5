// purgex clean on archives inside the upload, seen from outside: a ZIP in a
// ZIP and an ARJ in an LHA with ads of each kind, read back by unzip, lhasa
// and arj; the third level down, hostile archives inside (a ZIP that holds
// itself among them) and the bounds on them. The archives are made by Python's zipfile and the formats' own tools.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"
#include "zip_quine.h"

namespace {

// Defines, beside zip_python.h's prelude, for the scripts that follow it:
//   zip_of(members, method=DEFLATED)  a ZIP's bytes of the (name, bytes) members
//   lzh_of(members), arj_of(members)  an LHA's (jlha, level 2) and an ARJ's (arj -m1)
//   unzip(path), unlha(path), unarj(path)  {name: bytes} as each tool unpacks them
//   method(path, name)                the member's method in the ZIP's directory
const char kNestPrelude[] = R"PY(
import random, shutil, subprocess
KW = b'alpha beta gamma delta omega'
def tool(args, cwd):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert r.returncode == 0, (args, r.stdout)
def zip_of(members, method=DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        for n, d in members: z.writestr(info(n, method), d)
    return b.getvalue()
def made_by(args, name, members):
    src = os.path.abspath('src.tmp')
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for n, d in members:
        open(os.path.join(src, n), 'wb').write(d)
        os.utime(os.path.join(src, n), (1577934246, 1577934246))
    tool(args + [name] + [n for n, _ in members], src)
    data = open(os.path.join(src, name), 'rb').read()
    shutil.rmtree(src)
    return data
def lzh_of(members): return made_by(['jlha', '-c2o5'], 'x.lzh', members)
def arj_of(members): return made_by(['arj', 'a', '-y', '-m1'], 'x.arj', members)
def unpacked(args, path):
    dest = os.path.abspath(path + '.out')
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    tool(args(os.path.abspath(path), dest), dest)
    out = {f: open(os.path.join(dest, f), 'rb').read() for f in os.listdir(dest)}
    shutil.rmtree(dest)
    return out
def unzip(path): return unpacked(lambda a, d: ['unzip', '-qq', a, '-d', d], path)
def unlha(path): return unpacked(lambda a, d: ['lhasa', '-xqw=' + d, a], path)
def unarj(path): return unpacked(lambda a, d: ['arj', 'x', '-y', a, d + '/'], path)
def method(path, name): return zipfile.ZipFile(path).getinfo(name).compress_type
def put_bytes(path, data): open(path, 'wb').write(data)
)PY";

struct CleanDir {
  ScratchDir dir;
  CleanDir() {
    make_dir(dir / "up");
    make_dir(dir / "store");
    put_file(dir / "ads.db", database_of({kFingerprinted, kBigKnown}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n"
                            "STORAGE_DIR store/\nDB_DISP Store\nNAME_DISP Store\nKEYWORD_DISP Store\nLOG_FILE p.log\n");
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  std::string python(const std::string& script) {
    return run_python(dir.path, std::string(kZipPrelude) + kNestPrelude + script);
  }
  // Runs clean with args under Python: its exit code, then the most memory
  // it held (maxrss, in KB), on one line.
  std::string measured(const std::vector<std::string>& args) {
    std::string list = "['" + std::string(native_binary()) + "', 'clean', '-c', 'p.cfg'";
    for (const std::string& a : args) list += ", '" + a + "'";
    return python("import resource, time\nt = time.time()\nr = subprocess.run(" + list +
                  "], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                  "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, "
                  "int(time.time() - t))\n");
  }
  std::string up(const std::string& name) const { return dir / ("up/" + name); }
};

std::string without_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+"), "0 seconds");
}

// The inner archive's members: one ad of each kind, and files that stay.
const char kInnerMembers[] = "[('DARK.NFO', KW + b'x' * 90), ('GOLDBBS.NFO', b'short ad'), "
                             "('KNOWN.BIN', b'f' * 300), ('KEEP.TXT', b'k' * 400), "
                             "('DATA.BIN', random.Random(3).randbytes(100000))]";

// The lines of the three ads, under path (the upload's path and the archive
// inside, "up/up.zip:INNER.ZIP"), as a run stores them.
std::string ad_lines(const std::string& path) {
  return path + ":DARK.NFO: keyword match (set 1), removed (stored as BBS_AD.001)\n" + path +
         ":GOLDBBS.NFO: filename match, removed (stored as BBS_AD.002)\n" + path +
         ":KNOWN.BIN: fingerprint match, removed (stored as BBS_AD.003)\n";
}

// A ZIP in a ZIP: the ads inside removed, the inner ZIP put back stored in
// its member's place; unzip reads both, every other member's bytes (the
// outer's raw, local header to data's end) as they were; the copies whole.
TEST(CleanNestedE2e, AZipInAZipLosesItsAdsAndEveryOtherByteStays) {
  CleanDir c;
  c.python(std::string("put_bytes('inner.before', zip_of(") + kInnerMembers + "))\n"
           "make('up/up.zip', [('README.TXT', b'read me ' * 40), ('INNER.ZIP', open('inner.before', 'rb').read()), "
           "('PROGRAM.EXE', random.Random(4).randbytes(70000))])\n"
           "put_bytes('before.zip', open('up/up.zip', 'rb').read())\n");
  const std::string before = get_file(c.up("up.zip"));
  const RunResult dry = c.run({"-n", "--json", "up/up.zip"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(R"({"type":"ad","archive":"up/up.zip","member":"INNER.ZIP:DARK.NFO",)"
                         R"("path":["INNER.ZIP","DARK.NFO"],"size":118,"match":"keyword","keyword_set":1,)"
                         R"("action":"would remove","stored_as":"BBS_AD.001"})"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(get_file(c.up("up.zip")), before);

  const RunResult r = c.run({"up/up.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("up/up.zip: cleaned, 3 ads removed")), ad_lines("up/up.zip:INNER.ZIP")) << r.out;
  EXPECT_EQ(c.python("tool(['unzip', '-tqq', 'up/up.zip'], '.')\nu = unzip('up/up.zip')\nprint(sorted(u))\n"
                     "for n in (b'README.TXT', b'PROGRAM.EXE'): print(raw('up/up.zip', n) == raw('before.zip', n))\n"
                     "print(method('up/up.zip', 'INNER.ZIP'))\nput_bytes('inner.zip', u['INNER.ZIP'])\n"
                     "tool(['unzip', '-tqq', 'inner.zip'], '.')\nprint(sorted(unzip('inner.zip')))\n"
                     "for n in (b'KEEP.TXT', b'DATA.BIN'): print(raw('inner.zip', n) == raw('inner.before', n))\n"),
            "['INNER.ZIP', 'PROGRAM.EXE', 'README.TXT']\nTrue\nTrue\n0\n['DATA.BIN', 'KEEP.TXT']\nTrue\nTrue\n");
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), kKeywords + std::string(90, 'x'));
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.002"), "short ad");
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.003"), kFingerprinted);
  const std::string log = get_file(c.dir / "p.log");
  EXPECT_NE(log.find("  up/up.zip:INNER.ZIP:DARK.NFO stored as BBS_AD.001\r\n"), std::string::npos) << log;

  // Nothing is left inside to remove: the cleaned upload is not rewritten again.
  const RunResult again = c.run({"-v", "up/up.zip"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("up/up.zip: no ad\n"), std::string::npos) << again.out;
}

// An ARJ in an LHA: the ads inside removed, the ARJ put back as an -lh0-
// member; lhasa unpacks the upload, arj tests and unpacks the ARJ.
TEST(CleanNestedE2e, AnArjInAnLhaLosesItsAdsAndLhasaAndArjReadBoth) {
  CleanDir c;
  c.python(std::string("put_bytes('up/up.lzh', lzh_of([('INNER.ARJ', arj_of(") + kInnerMembers +
           ")), ('README.TXT', b'read me ' * 40)]))\n");
  const RunResult r = c.run({"up/up.lzh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("up/up.lzh: cleaned, 3 ads removed")), ad_lines("up/up.lzh:INNER.ARJ"))
      << r.out;
  EXPECT_EQ(c.python("u = unlha('up/up.lzh')\nprint(sorted(u))\nprint(u['readme.txt'] == b'read me ' * 40)\n"
                     "put_bytes('inner.arj', u['inner.arj'])\ntool(['arj', 't', 'inner.arj'], '.')\n"
                     "i = unarj('inner.arj')\nw = dict(" + std::string(kInnerMembers) + ")\n"
                     "print(sorted(i), all(i[n] == w[n] for n in i))\n"),
            "['inner.arj', 'readme.txt']\nTrue\n['DATA.BIN', 'KEEP.TXT'] True\n");
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.003"), kFingerprinted);
}

// Two levels down are examined and cleaned, the archive inside put back in
// the one above it and that one in the upload; the third level is told as
// not examined, counted, and refused under --strict with its path.
TEST(CleanNestedE2e, TheSecondLevelIsCleanedAndTheThirdIsNotExamined) {
  CleanDir c;
  c.python("l3 = zip_of([('AD.TXT', KW + b'x' * 90)])\n"
           "l2 = zip_of([('L3.ZIP', l3), ('DEEP.NFO', KW + b'y' * 90), ('OK.TXT', b'ok' * 100)])\n"
           "l1 = zip_of([('L2.ZIP', l2), ('ONE.TXT', b'one' * 100)])\n"
           "make('up/up.zip', [('L1.ZIP', l1), ('TOP.TXT', b'top' * 100)])\n"
           "put_bytes('before.zip', open('up/up.zip', 'rb').read())\n");
  const RunResult strict = c.run({"--strict", "up/up.zip"});
  EXPECT_EQ(strict.status, 2);
  EXPECT_EQ(strict.err, "purgex: up/up.zip: refused: member \"L1.ZIP:L2.ZIP:L3.ZIP\" not examined: an archive "
                        "inside the upload, past the 2 levels examined (--strict)\n");
  const RunResult r = c.run({"up/up.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/up.zip:L1.ZIP:L2.ZIP:L3.ZIP: not examined: an archive inside the upload, past the 2 levels examined\n"
            "up/up.zip:L1.ZIP:L2.ZIP:DEEP.NFO: keyword match (set 1), removed (stored as BBS_AD.001)\n"
            "up/up.zip: cleaned, 1 ad removed, 0 bytes saved\n"
            "1 archive: 1 cleaned, 0 without ads, 0 refused, 0 not finished, 0 rejected, 1 member not examined; "
            "1 ads removed, 0 bytes saved, 0 seconds\n");
  // Put back stored in place of their deflated bytes, the archives inside make the upload larger: nothing saved.
  EXPECT_EQ(c.python("print(os.path.getsize('up/up.zip') > os.path.getsize('before.zip'))\n"), "True\n");
  EXPECT_EQ(c.python("u = unzip('up/up.zip')\nput_bytes('l1.zip', u['L1.ZIP'])\nv = unzip('l1.zip')\n"
                     "put_bytes('l2.zip', v['L2.ZIP'])\nw = unzip('l2.zip')\nprint(sorted(u), sorted(v), sorted(w))\n"
                     "print(w['L3.ZIP'] == zip_of([('AD.TXT', KW + b'x' * 90)]))\n"),
            "['L1.ZIP', 'TOP.TXT'] ['L2.ZIP', 'ONE.TXT'] ['L3.ZIP', 'OK.TXT']\nTrue\n");
  const std::string log = get_file(c.dir / "p.log");
  EXPECT_NE(log.find("      Not examined:  up/up.zip:L1.ZIP:L2.ZIP:L3.ZIP (an archive inside the upload, past the "
                     "2 levels examined)\r\n"),
            std::string::npos)
      << log;
}

// Archives inside stored two levels down, two of them side by side in the
// upload, each with ads: each is read where it lies in the one above and
// written straight into its place in that one's new bytes; unzip reads
// every level, every file that stays as it was, in order.
TEST(CleanNestedE2e, StoredArchivesInsideAreCleanedWhereTheyLie) {
  CleanDir c;
  c.python("l2 = zip_of([('DEEP.NFO', KW + b'y' * 90), ('OK.TXT', b'ok' * 100)], STORED)\n"
           "a = zip_of([('L2.ZIP', l2), ('GOLDBBS.NFO', b'ad'), ('ONE.TXT', b'one' * 100)], STORED)\n"
           "b = zip_of([('TWO.TXT', b'two' * 100), ('DARK.NFO', KW + b'z' * 90)], STORED)\n"
           "make('up/up.zip', [('A.ZIP', a, STORED), ('TOP.TXT', b'top' * 100), ('B.ZIP', b, STORED)])\n");
  const RunResult r = c.run({"-q", "up/up.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(c.python("u = unzip('up/up.zip')\nput_bytes('a.zip', u['A.ZIP'])\nput_bytes('b.zip', u['B.ZIP'])\n"
                     "v = unzip('a.zip')\nput_bytes('l2.zip', v['L2.ZIP'])\nw = unzip('l2.zip')\n"
                     "print([i.filename for i in zipfile.ZipFile('up/up.zip').infolist()], sorted(v), sorted(w), "
                     "sorted(unzip('b.zip')))\n"
                     "print(u['TOP.TXT'] == b'top' * 100, v['ONE.TXT'] == b'one' * 100, w['OK.TXT'] == b'ok' * 100)\n"),
            "['A.ZIP', 'TOP.TXT', 'B.ZIP'] ['L2.ZIP', 'ONE.TXT'] ['OK.TXT'] ['TWO.TXT']\nTrue True True\n");
  // The deepest first, then in the order of their members.
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), kKeywords + std::string(90, 'y'));
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.002"), "ad");
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.003"), kKeywords + std::string(90, 'z'));
}

// A hostile archive inside (damaged, or with a name no archive may hold)
// is told with its path and its reason as not examined; the upload is
// taken as it is, and refused for it under --strict.
TEST(CleanNestedE2e, AHostileArchiveInsideIsToldWithItsPathAndRefusedOnlyUnderStrict) {
  struct Case {
    const char* what;
    const char* inner;   // Python: the bytes of B.ZIP
    const char* reason;  // after "not examined: an archive inside the upload, refused: "
  };
  const std::vector<Case> cases = {
      {"a member whose CRC does not match",
       "bytearray(zip_of([('x.txt', b'x' * 100)]))\nstruct.pack_into('<I', b, 14, 1)\n"
       "struct.pack_into('<I', b, b.rfind(b'PK\\x01\\x02') + 16, 1)\n",
       "damaged: member \"x.txt\": CRC-32 does not match its data"},
      {"a cut archive", "bytearray(zip_of([('x.txt', b'x' * 100)])[:-30])\n", "damaged: "},
      {"a name that climbs out", "bytearray(zip_of([('../../evil.txt', b'x' * 100)]))\n", "unsafe: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CleanDir c;
    c.python(std::string("b = ") + k.inner + "make('up/up.zip', [('A.ZIP', zip_of([('B.ZIP', bytes(b))])), ('T.TXT', b't' * 99)])\n");
    const std::string before = get_file(c.up("up.zip"));
    const RunResult r = c.run({"up/up.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "up/up.zip:A.ZIP:B.ZIP: not examined: an archive inside the upload, refused: ";
    EXPECT_EQ(r.out.rfind(head + k.reason, 0), 0u) << r.out;
    EXPECT_EQ(get_file(c.up("up.zip")), before);
    const RunResult strict = c.run({"--strict", "up/up.zip"});
    EXPECT_EQ(strict.status, 2);
    EXPECT_EQ(strict.err.rfind("purgex: up/up.zip: refused: member \"A.ZIP:B.ZIP\" not examined: an archive inside "
                               "the upload, refused: " + std::string(k.reason), 0),
              0u)
        << strict.err;
  }
}

// An archive inside that is never rewritten (7z) is examined and its ads
// reported and kept; the upload's own ad is removed all the same, and
// --strict refuses the upload for the ad kept.
TEST(CleanNestedE2e, AnAdInA7zInsideIsReportedAndKept) {
  CleanDir c;
  c.python("import tempfile\nd = tempfile.mkdtemp(dir='.')\nput_bytes(d + '/AD.TXT', KW + b'x' * 90)\n"
           "tool(['7z', 'a', 'x.7z', 'AD.TXT'], d)\n"
           "make('up/up.zip', [('IN.7Z', open(d + '/x.7z', 'rb').read()), ('GOLDBBS.NFO', b'short ad'), "
           "('T.TXT', b't' * 99)])\nshutil.rmtree(d)\n");
  const std::string before = get_file(c.up("up.zip"));
  const RunResult strict = c.run({"--strict", "up/up.zip"});
  EXPECT_EQ(strict.status, 2);
  EXPECT_EQ(strict.err, "purgex: up/up.zip: refused: 1 ad found and a 7z archive is never rewritten (--strict)\n");
  EXPECT_EQ(get_file(c.up("up.zip")), before);
  const RunResult r = c.run({"up/up.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("up/up.zip:IN.7Z:AD.TXT: keyword match (set 1), reported (a 7z archive is never rewritten)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("up/up.zip:GOLDBBS.NFO: filename match, removed"), std::string::npos) << r.out;
  EXPECT_EQ(c.python("print(sorted(unzip('up/up.zip')))\n"), "['IN.7Z', 'T.TXT']\n");
}

// Under --quick an archive inside stays not examined, as the headers alone
// cannot tell what it holds; under -n nothing is written.
TEST(CleanNestedE2e, QuickLeavesAnArchiveInsideNotExamined) {
  CleanDir c;
  // Small enough for the keyword band, so that --quick reads its bytes and knows it for an archive.
  c.python("make('up/up.zip', [('INNER.ZIP', zip_of([('DARK.NFO', KW + b'x' * 90), ('GOLDBBS.NFO', b'short ad'), "
           "('KNOWN.BIN', b'f' * 300)], STORED), STORED)])\n");
  const std::string before = get_file(c.up("up.zip"));
  const RunResult quick = c.run({"--quick", "up/up.zip"});
  EXPECT_EQ(quick.status, 0) << quick.err;
  EXPECT_NE(quick.out.find("up/up.zip:INNER.ZIP: not examined: an archive inside the upload\n"), std::string::npos)
      << quick.out;
  EXPECT_EQ(get_file(c.up("up.zip")), before);
  const RunResult dry = c.run({"-n", "up/up.zip"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("up/up.zip: would clean, 3 ads would be removed"), std::string::npos) << dry.out;
  EXPECT_EQ(get_file(c.up("up.zip")), before);
  EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.001"));
}

// The bounds on hostile uploads: a bomb inside (a member of more than a
// GiB of zeros), and an upload of 65,535 archives, are examined as far as
// the bounds go, the rest told as not examined, in little time and within
// 64 MB: the bomb on one thread, the 65,535 archives on one, on four (each
// judging a part of the upload with a malloc arena of its own) and on as
// many as the run takes by default.
TEST(CleanNestedE2e, ABombInsideAndManyArchivesInsideStopAtTheirBounds) {
  CleanDir c;
  c.python("b = io.BytesIO()\n"
           "with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    with z.open(info('ZEROS.BIN'), 'w') as f:\n"
           "        for _ in range(1100): f.write(bytes(1 << 20))\n"
           "make('up/bomb.zip', [('BOMB.ZIP', b.getvalue()), ('GOLDBBS.NFO', b'short ad')])\n"
           "one = zip_of([('A.TXT', b'a')], STORED)\n"
           "with zipfile.ZipFile('up/many.zip', 'w') as z:\n"
           "    for i in range(65535): z.writestr(info('%05d.ZIP' % i, STORED), one)\n");
  const RunResult bomb = c.run({"-n", "up/bomb.zip"});
  EXPECT_EQ(bomb.status, 0) << bomb.err;
  EXPECT_NE(bomb.out.find("up/bomb.zip:BOMB.ZIP: not examined: an archive inside the upload, past the 1024 MiB "
                          "decoded for archives inside\n"),
            std::string::npos)
      << bomb.out;
  EXPECT_NE(bomb.out.find("up/bomb.zip:GOLDBBS.NFO: filename match, would remove"), std::string::npos) << bomb.out;
  const RunResult many = c.run({"-n", "up/many.zip"});
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_NE(many.out.find("up/many.zip:00500.ZIP: not examined: an archive inside the upload, past the 500 "
                          "archives inside examined\n"),
            std::string::npos);
  EXPECT_EQ(many.out.find("up/many.zip:00499.ZIP"), std::string::npos);
  EXPECT_NE(many.out.find(", 65035 members not examined;"), std::string::npos);
  const std::vector<std::vector<std::string>> runs = {
      {"-n", "-j", "1", "up/bomb.zip"}, {"-n", "-j", "1", "up/many.zip"}, {"-n", "-j", "4", "up/many.zip"},
      {"-n", "up/many.zip"}};
  for (const std::vector<std::string>& args : runs) {
    const std::string what = args.size() == 4 ? args[2] + " threads, " + args[3] : "default threads, " + args[1];
    int code = -1;
    long kilobytes = 0, seconds = 0;
    const std::string line = c.measured(args);
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %ld %ld", &code, &kilobytes, &seconds), 3) << line;
    EXPECT_EQ(code, 0) << what;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The bounds of the program as built for use: a sanitized build's
    // shadow memory and checks are its own.
    EXPECT_LE(kilobytes, 64 << 10) << what;
    EXPECT_LE(seconds, 20) << what;
#endif
  }
}

// The names of the temporary files a run leaves in dir.
std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d == nullptr ? nullptr : readdir(d))
    if (std::string(e->d_name).rfind(".purgex-", 0) == 0) names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

// Two large deflated archives inside on a disk with room for one of them
// decoded at a time: the judging's file for the second (which only spares
// decoding it again) cannot be written, and it is decoded when its turn
// comes, after the first is gone: the upload is cleaned. Needs a small
// file system of its own (a tmpfs mount), else skipped.
// A tmpfs of size bytes made and mounted at dir for the scope, in a mount
// namespace of this test process's own (so that it goes with the process
// however that ends), with a directory up/ in it; mounted false where this
// process may not mount.
struct SmallDisk {
  std::string dir;
  bool mounted;
  SmallDisk(const std::string& at, const char* size) : dir(at), mounted(false) {
    make_dir(at);
    mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("purgex-test", at.c_str(), "tmpfs", 0, size) == 0;
    if (mounted) make_dir(at + "/up");
  }
  ~SmallDisk() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(CleanNestedE2e, AHeldCopyThatDoesNotFitOnTheDiskIsDecodedInItsTurn) {
  CleanDir c;
  const SmallDisk small(c.dir / "small", "size=30m");
  if (!small.mounted) GTEST_SKIP() << "no tmpfs mount here";
  c.python("inner = zip_of([('Z.BIN', bytes(17 << 20))], STORED)\n"
           "make('small/up/t.zip', [('M0.ZIP', inner), ('M1.ZIP', inner), ('GOLDBBS.NFO', b'short ad')])\n");
  const RunResult r = c.run({"-q", "small/up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c.python("print(zipfile.ZipFile('small/up/t.zip').namelist())\n"), "['M0.ZIP', 'M1.ZIP']\n");
  EXPECT_TRUE(temporary_files(small.dir + "/up").empty());
}

// Under -n, a file base on a read-only disk: a large deflated archive
// inside is held in an unnamed file of the temporary directory, its ad
// told, the upload untouched.
TEST(CleanNestedE2e, ADryRunOnAReadOnlyDiskHoldsALargeArchiveInsideElsewhere) {
  CleanDir c;
  const SmallDisk disk(c.dir / "ro", "size=40m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
  c.python("inner = zip_of([('Z.BIN', bytes(17 << 20)), ('GOLDBBS.NFO', b'ad')], STORED)\n"
           "make('ro/up/t.zip', [('M0.ZIP', inner)])\n");
  const std::string before = get_file(disk.dir + "/up/t.zip");
  ASSERT_EQ(mount(nullptr, disk.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const RunResult r = c.run({"-n", "ro/up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ro/up/t.zip:M0.ZIP:GOLDBBS.NFO: filename match, would remove"), std::string::npos)
      << r.out;
  EXPECT_EQ(get_file(disk.dir + "/up/t.zip"), before);
}

// SIGKILL at seeded random moments of rewrites of an upload whose archive
// inside is past the bytes held in memory, stored (read where it lies) and
// deflated (held in a temporary file beside the upload, as the judging
// decoded it): the upload is always the old one or the whole cleaned one,
// and the next run leaves no temporary file behind.
TEST(CleanNestedE2e, AKillAtAnyMomentLeavesTheOldUploadOrTheCleanedOne) {
  for (const char* method : {"STORED", "DEFLATED"}) {
    SCOPED_TRACE(method);
    CleanDir c;
    c.python(std::string("r = random.Random(9)\n"
                         "inner = zip_of([('D%d.BIN' % i, r.randbytes(1 << 20)) for i in range(17)] + "
                         "[('GOLDBBS.NFO', b'ad')], STORED)\n"
                         "make('up/up.zip', [('INNER.ZIP', inner, ") +
             method +
             "), ('T.TXT', b't' * 99)])\n"
             "put_bytes('up/copy.zip', open('up/up.zip', 'rb').read())\n");
    const std::string original = get_file(c.up("up.zip"));
    const RunResult first = c.run({"up/copy.zip"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_NE(first.out.find("up/copy.zip:INNER.ZIP:GOLDBBS.NFO: filename match, removed"), std::string::npos);
    const std::string cleaned = get_file(c.up("copy.zip"));
    unlink(c.up("copy.zip").c_str());
    ASSERT_NE(cleaned, original);
    EXPECT_TRUE(temporary_files(c.dir / "up").empty());
    std::mt19937 random(29);
    for (int i = 0; i < 40; ++i) {
      if (get_file(c.up("up.zip")) != original) put_file(c.up("up.zip"), original);
      const int pid = spawn_quiet({native_binary(), "clean", "-c", "p.cfg", "-q", "up/up.zip"}, c.dir.path);
      usleep(random() % 60000);
      kill(pid, SIGKILL);
      wait_for(pid);
      const std::string now = get_file(c.up("up.zip"));
      ASSERT_TRUE(now == original || now == cleaned) << "run " << i << ": " << now.size() << " bytes";
    }
    EXPECT_EQ(c.run({"-q", "up/up.zip"}).status, 0);
    EXPECT_EQ(get_file(c.up("up.zip")), cleaned);
    EXPECT_TRUE(temporary_files(c.dir / "up").empty());
  }
}

// A ZIP whose one member inflates to the ZIP itself, CRC-32 and all (Python's
// zipfile and unzip -t read it so): every level down holds the same archive
// again, and the bound on the levels is what ends it. Its member at the
// third level is told as not examined with its path; the upload is taken
// as it is, without a byte changed, at once and within 64 MB, and refused
// for it under --strict.
TEST(CleanNestedE2e, AZipThatHoldsItselfStopsAtTheThirdLevel) {
  CleanDir c;
  EXPECT_EQ(c.python(std::string(kZipQuine) +
                     "q = zip_quine(b'One member, R.ZIP, and it is this archive itself: unzip it and you have it "
                     "again, and in it again, as far down as you go.')\nput_bytes('up/Q.ZIP', q)\n"
                     "z = zipfile.ZipFile('up/Q.ZIP')\n"
                     "print(z.namelist(), z.read('R.ZIP') == q, z.getinfo('R.ZIP').CRC == zlib.crc32(q))\n"
                     "tool(['unzip', '-tqq', 'up/Q.ZIP'], '.')\n"),
            "['R.ZIP'] True True\n");
  const std::string before = get_file(c.up("Q.ZIP"));
  const std::string deepest = "R.ZIP:R.ZIP:R.ZIP";
  const std::string why = "not examined: an archive inside the upload, past the 2 levels examined";
  const std::string refusal = "member \"" + deepest + "\" " + why + " (--strict)\n";
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Run> runs = {
      {{}, 0,
       "up/Q.ZIP:" + deepest + ": " + why + "\n1 archive: 0 cleaned, 1 without ads, 0 refused, 0 not finished, "
       "0 rejected, 1 member not examined; 0 ads removed, 0 bytes saved, 0 seconds\n", ""},
      {{"-n"}, 0,
       "up/Q.ZIP:" + deepest + ": " + why + "\n1 archive: 0 would be cleaned, 1 without ads, 0 refused, 0 not "
       "finished, 0 rejected, 1 member not examined; 0 ads would be removed, 0 bytes would be saved, 0 seconds\n", ""},
      {{"--strict"}, 2,
       "1 archive: 0 cleaned, 0 without ads, 1 refused, 0 not finished, 0 rejected; 0 ads removed, 0 bytes saved, "
       "0 seconds\n  up/Q.ZIP: " + refusal, "purgex: up/Q.ZIP: refused: " + refusal},
  };
  for (const Run& k : runs) {
    std::vector<std::string> args = k.args;
    args.push_back("up/Q.ZIP");
    SCOPED_TRACE(args.front());
    const RunResult r = c.run(args);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(without_seconds(r.out), k.out);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(get_file(c.up("Q.ZIP")), before);
    int code = -1;
    long kilobytes = 0, seconds = 0;
    const std::string line = c.measured(args);
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %ld %ld", &code, &kilobytes, &seconds), 3) << line;
    EXPECT_EQ(code, k.status);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(kilobytes, 64 << 10);
    EXPECT_LE(seconds, 5);
#endif
  }
  EXPECT_EQ(get_file(c.up("Q.ZIP")), before);
  EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.001"));
  EXPECT_TRUE(temporary_files(c.dir / "up").empty());
}

}  // namespace
