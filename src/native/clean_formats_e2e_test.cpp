// purgex clean on every archive format but ZIP, seen from outside: archives
// made in the tests by each format's own tool (jlha, arj, p7zip) or Python's
// tarfile, unpacked by those tools (lhasa for LHA) to see what the cleaned
// archive holds.
// One table of formats drives every test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"

namespace {

// Defines, for the scripts that follow it:
//   build(fmt, path, members)  the archive of the (name, bytes) members
//   unpack(fmt, path)          {name: bytes} of what the format's tool unpacks
//   STUB                       the DOS stub of the "lzhsfx" rows
const char kPrelude[] = R"PY(
import os, shutil, subprocess, tarfile
STUB = b'MZ' + bytes(range(256)) * 8
def tool(args, cwd):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert r.returncode == 0, (args, r.stdout)
def tree(src, members):
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for n, d in members:
        p = os.path.join(src, n)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, 'wb').write(d)
        os.utime(p, (1577934246, 1577934246))
def build(fmt, path, members):
    src, out, names = path + '.src', os.path.abspath(path), [n for n, _ in members]
    tree(src, members)
    if fmt in ('lzh0', 'lzh1', 'lzh2'): tool(['jlha', '-c' + fmt[3] + 'o5', out] + names, src)
    elif fmt == 'lzhsfx':
        build('lzh2', path + '.lzh', members)
        open(path, 'wb').write(STUB + open(path + '.lzh', 'rb').read())
        os.remove(path + '.lzh')
    elif fmt == 'arj': tool(['arj', 'a', '-y', '-m1', out] + names, src)
    elif fmt == 'arjsfx': tool(['arj', 'a', '-y', '-je', out] + names, src)
    elif fmt == '7z': tool(['7z', 'a', out] + names, src)
    else:
        with tarfile.open(out, {'tar': 'w', 'tgz': 'w:gz', 'tbz': 'w:bz2', 'txz': 'w:xz'}[fmt]) as t:
            for n in names: t.add(os.path.join(src, n), n)
    shutil.rmtree(src)
def unpack(fmt, path):
    dest, a = os.path.abspath(path + '.out'), os.path.abspath(path)
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    if fmt == 'lzhsfx':
        open(a + '.lzh', 'wb').write(open(a, 'rb').read()[len(STUB):])
        a, fmt = a + '.lzh', 'lzh2'
    if fmt.startswith('lzh'): tool(['lhasa', '-xqw=' + dest, a], dest)
    elif fmt.startswith('arj'): tool(['arj', 'x', '-y', a, dest + '/'], dest)
    elif fmt == '7z': tool(['7z', 'x', '-o' + dest, a], dest)
    else: tarfile.open(a).extractall(dest)
    out = {}
    for root, _, files in os.walk(dest):
        for f in files:
            p = os.path.join(root, f)
            out[os.path.relpath(p, dest)] = open(p, 'rb').read()
    shutil.rmtree(dest)
    return out
)PY";

struct Format {
  const char* fmt;        // the prelude's name of the format
  const char* file;       // the archive's name in up/
  bool rewritten;         // ads are removed (else reported, the archive kept)
  const char* kept_note;  // the note of an ad that is kept, for formats never rewritten
};

const std::vector<Format>& formats() {
  static const std::vector<Format> table = {
      {"lzh0", "t.lzh", true, ""},
      {"lzh1", "t.lha", true, ""},
      {"lzh2", "T.LZH", true, ""},
      {"lzhsfx", "t.exe", true, ""},
      {"arj", "t.arj", true, ""},
      {"arjsfx", "t.exe", true, ""},
      {"7z", "t.7z", false, "a 7z archive is never rewritten"},
      {"tar", "t.tar", false, "a tar archive is never rewritten"},
      {"tgz", "t.tgz", false, "a tar archive is never rewritten"},
      {"tbz", "t.tbz", false, "a tar archive is never rewritten"},
      {"txz", "t.txz", false, "a tar archive is never rewritten"},
  };
  return table;
}

struct CleanDir {
  ScratchDir dir;
  explicit CleanDir(const std::string& extra_config = "") {
    make_dir(dir / "up");
    make_dir(dir / "store");
    put_file(dir / "ads.db", database_of({kFingerprinted, kBigKnown}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n" + extra_config);
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  std::string python(const std::string& script) { return run_python(dir.path, kPrelude + script); }
  std::string up(const std::string& name) const { return dir / ("up/" + name); }
};

using Members = std::vector<std::pair<std::string, std::string>>;

std::string members_literal(const Members& members) {
  std::string list = "[";
  for (const auto& [name, bytes] : members) list += "('" + name + "', " + py_bytes(bytes) + "), ";
  return list + "]";
}

void build(CleanDir& c, const Format& f, const Members& members, const std::string& file) {
  c.python("build('" + std::string(f.fmt) + "', 'up/" + file + "', " + members_literal(members) + ")\n");
}

// The names the format's tool unpacks (as the members spell them: lhasa
// lower-cases DOS names), sorted, each whose bytes differ from the member's
// of that name marked with a "!".
std::string unpacked(CleanDir& c, const Format& f, const std::string& file, const Members& members) {
  return c.python("m = dict(" + members_literal(members) + ")\nu = unpack('" + f.fmt + "', 'up/" + file +
                  "')\nu = {next((k for k in m if k.lower() == n.lower()), n): d for n, d in u.items()}\n"
                  "for n in sorted(u): print(n + ('' if m.get(n) == u[n] else ' !'))\n");
}

size_t count_files(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d == nullptr ? nullptr : readdir(d)) n += e->d_name[0] != '.';
  if (d != nullptr) closedir(d);
  return n;
}

const Members kMixed = {
    {"goldbbs.nfo", "short ad"},           // name list
    {"known.bin", kFingerprinted},         // fingerprint
    {"ad.txt", keyword_text(120)},         // keyword set
    {"FILE_ID.DIZ", keyword_text(90)},     // reported, never removed
    {"keep.txt", std::string(160, 'k')},
    {"big.bin", kBigKnown},                // fingerprint past the keyword band
    {"huge.bin", std::string(70000, 'h')}, // never examined
    {"same.bin", std::string(300, 's')},   // a record's size, another content
};

TEST(CleanFormatsE2e, EachMatchKindIsRemovedOrReportedAndTheRestKeptAsItWas) {
  for (const Format& f : formats()) {
    CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nDB_DISP Store\nNAME_DISP Delete\nKEYWORD_DISP Delete\n");
    build(c, f, kMixed, f.file);
    const std::string original = get_file(c.up(f.file));
    const std::string path = std::string("up/") + f.file;
    const RunResult dry = c.run({"-n", path});
    EXPECT_EQ(dry.status, 0) << f.fmt << dry.err;
    EXPECT_EQ(get_file(c.up(f.file)), original) << f.fmt;
    const RunResult r = c.run({path});
    EXPECT_EQ(r.status, 0) << f.fmt << r.err;
    EXPECT_EQ(r.err, "") << f.fmt;
    const std::string action = f.rewritten ? "removed" : std::string("reported (") + f.kept_note + ")";
    const std::string stored = " (stored as BBS_AD.00";
    for (const std::string& line :
         {path + ":goldbbs.nfo: filename match, " + action + "\n", path + ":known.bin: fingerprint match, " +
              (f.rewritten ? "removed" + stored : action), path + ":ad.txt: keyword match (set 1), " + action + "\n",
          path + ":big.bin: fingerprint match, " + (f.rewritten ? "removed" + stored : action),
          path + ":FILE_ID.DIZ: keyword match (set 1), reported (a description file: never removed for a keyword match)\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << f.fmt << ": " << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("same.bin"), std::string::npos) << f.fmt;
    const std::string log = get_file(c.dir / "clean.log");
    if (f.rewritten) {
      EXPECT_NE(r.out.find(path + ": cleaned, 4 ads removed"), std::string::npos) << f.fmt << r.out;
      EXPECT_EQ(unpacked(c, f, f.file, kMixed), "FILE_ID.DIZ\nhuge.bin\nkeep.txt\nsame.bin\n") << f.fmt;
      EXPECT_EQ(count_files(c.dir / "store"), 2u) << f.fmt;
      EXPECT_NE(log.find("Keyword set #1 match:  " + path + ":ad.txt deleted\r\n"), std::string::npos) << f.fmt << log;
      // Cleaned once, nothing is left to remove: never rewritten again.
      struct stat before {}, after {};
      stat(c.up(f.file).c_str(), &before);
      EXPECT_EQ(c.run({"-q", path}).status, 0) << f.fmt;
      stat(c.up(f.file).c_str(), &after);
      EXPECT_EQ(before.st_ino, after.st_ino) << f.fmt;
    } else {
      EXPECT_NE(r.out.find(path + ": ads kept, 4 ads found (" + f.kept_note + ")\n"), std::string::npos) << f.fmt << r.out;
      EXPECT_EQ(get_file(c.up(f.file)), original) << f.fmt;
      EXPECT_EQ(count_files(c.dir / "store"), 0u) << f.fmt;
      EXPECT_NE(log.find("Keyword set #1 match:  " + path + ":ad.txt kept, " + f.kept_note + "\r\n"),
                std::string::npos) << f.fmt << log;
      const RunResult strict = c.run({"--strict", path});
      EXPECT_EQ(strict.status, 2) << f.fmt;
      EXPECT_EQ(strict.err, "purgex: " + path + ": refused: 4 ads found and " + f.kept_note + " (--strict)\n") << f.fmt;
      EXPECT_EQ(get_file(c.up(f.file)), original) << f.fmt;
    }
  }
}

TEST(CleanFormatsE2e, AnArchiveOfOnlyAdsBecomesAnEmptyArchiveNeverADeletedFile) {
  const Members ads = {{"known.bin", kFingerprinted}, {"ad.txt", keyword_text(100)}};
  for (const Format& f : formats()) {
    if (!f.rewritten) continue;
    CleanDir c;
    build(c, f, ads, f.file);
    const std::string original = get_file(c.up(f.file));
    const RunResult r = c.run({"-q", std::string("up/") + f.file});
    EXPECT_EQ(r.status, 0) << f.fmt << r.err;
    ASSERT_TRUE(file_exists(c.up(f.file))) << f.fmt;
    const std::string cleaned = get_file(c.up(f.file));
    EXPECT_LT(cleaned.size(), original.size()) << f.fmt;
    // arj counts an archive of no files as an error: our own reader reads it back.
    if (std::string(f.fmt).rfind("lzh", 0) == 0) {
      EXPECT_EQ(unpacked(c, f, f.file, ads), "") << f.fmt;
    }
    const RunResult again = c.run({"-v", std::string("up/") + f.file});
    EXPECT_EQ(again.status, 0) << f.fmt << again.err;
    EXPECT_NE(again.out.find(": no ad"), std::string::npos) << f.fmt << again.out;
  }
}

TEST(CleanFormatsE2e, ADamagedArchiveIsRefusedUnchanged) {
  for (const Format& f : formats()) {
    CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nDB_DISP Store\n");
    build(c, f, kMixed, f.file);
    const std::string whole = get_file(c.up(f.file));
    // A self-extractor cut in its stub is only a program: it is cut in its archive.
    const bool sfx = std::string(f.fmt).find("sfx") != std::string::npos;
    put_file(c.up(f.file), whole.substr(0, sfx ? whole.size() - 100 : whole.size() * 2 / 3));
    const std::string before = get_file(c.up(f.file));
    const RunResult r = c.run({std::string("up/") + f.file});
    EXPECT_EQ(r.status, 2) << f.fmt << r.out << r.err;
    EXPECT_EQ(r.err.rfind("purgex: up/" + std::string(f.file) + ": refused: damaged: ", 0), 0u) << f.fmt << r.err;
    EXPECT_EQ(get_file(c.up(f.file)), before) << f.fmt;
    EXPECT_EQ(count_files(c.dir / "store"), 0u) << f.fmt;
    EXPECT_EQ(get_file(c.dir / "clean.log").find("Processing"), std::string::npos) << f.fmt;
  }
}

// libarchive is loaded only for the formats read through it: a system where
// it cannot be loaded (here a stub of its name that has none of its calls)
// refuses those archives with the reason, unchanged, and cleans the others.
TEST(CleanFormatsE2e, WithoutALoadableLibarchiveOnlyItsFormatsAreRefused) {
  CleanDir c;
  make_dir(c.dir / "lib");
  c.python("subprocess.run(['cc', '-shared', '-fPIC', '-o', 'lib/libarchive.so.13', '-x', 'c', '/dev/null'], "
           "check=True)\n");
  const Format& tar = formats()[7];
  const Format& lzh = formats()[0];
  build(c, tar, kMixed, tar.file);
  build(c, lzh, kMixed, lzh.file);
  const std::string before = get_file(c.up(tar.file));
  const RunResult r = run_program_in(native_binary(), {"clean", "-c", "p.cfg", "up/t.tar", "up/t.lzh"}, c.dir.path,
                                     {{"LD_LIBRARY_PATH", c.dir / "lib"}});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("purgex: up/t.tar: refused: not supported: libarchive cannot be loaded: libarchive.so.13 lacks "
                       "a call this program makes\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("up/t.lzh: cleaned, 4 ads removed"), std::string::npos) << r.out;
  EXPECT_EQ(get_file(c.up(tar.file)), before);
}

// The self-extractors' stubs stay as they were.
TEST(CleanFormatsE2e, SelfExtractorStubsAreKept) {
  const Members members = {{"ad.txt", keyword_text(100)}, {"keep.txt", std::string(100, 'k')}};
  for (const Format& f : formats()) {
    if (std::string(f.fmt).find("sfx") == std::string::npos) continue;
    CleanDir c;
    build(c, f, members, f.file);
    const std::string original = get_file(c.up(f.file));
    const size_t first_header = std::string(f.fmt) == "arjsfx" ? original.find("\x60\xea") : original.find("-lh");
    ASSERT_GT(first_header, 1000u) << f.fmt;
    ASSERT_EQ(c.run({"-q", std::string("up/") + f.file}).status, 0) << f.fmt;
    const std::string cleaned = get_file(c.up(f.file));
    const size_t stub = std::string(f.fmt) == "arjsfx" ? first_header : first_header - 2;
    EXPECT_EQ(cleaned.substr(0, stub), original.substr(0, stub)) << f.fmt;
    EXPECT_EQ(unpacked(c, f, f.file, members), "keep.txt\n") << f.fmt;
  }
}

// What cannot be cleaned or read whole is refused with 2 and left byte for
// byte: a secured ARJ archive (editing breaks its envelope), a multi-volume
// one, a 7z whose headers are encrypted.
TEST(CleanFormatsE2e, SecuredSpannedAndEncryptedArchivesAreRefusedUnchanged) {
  struct Case {
    const char* name;
    std::string script;  // writes up/t
    const char* reason;
  };
  const std::string ad = py_bytes(keyword_text(100));
  const std::string files = "tree('src', [('ad.txt', " + ad + "), ('big.bin', bytes(range(256)) * 400)])\n";
  const std::vector<Case> cases = {
      {"secured",
       files + "tool(['arj', 'a', '-y', '-m1', '../up/t', 'ad.txt'], 'src')\nos.rename('up/t.arj', 'up/t')\n"
               "import zlib, struct\nb = bytearray(open('up/t', 'rb').read())\nbasic = struct.unpack('<H', b[2:4])[0]\n"
               "b[8] |= 0x40\nb[4 + basic:8 + basic] = struct.pack('<I', zlib.crc32(bytes(b[4:4 + basic])))\n"
               "open('up/t', 'wb').write(b)\n",
       "not supported: a secured ARJ archive"},
      {"multi-volume",
       files + "tool(['arj', 'a', '-y', '-m0', '-v50k', '../up/t.arj', 'ad.txt', 'big.bin'], 'src')\n"
               "os.rename('up/t.arj', 'up/t')\n",
       "not supported: "},
      {"encrypted headers", files + "tool(['7z', 'a', '-psecret', '-mhe=on', '../up/t.7z', 'ad.txt'], 'src')\n"
                                    "os.rename('up/t.7z', 'up/t')\n",
       "not supported: encrypted"},
  };
  for (const Case& k : cases) {
    CleanDir c;
    c.python(k.script);
    const std::string before = get_file(c.up("t"));
    const RunResult r = c.run({"up/t"});
    EXPECT_EQ(r.status, 2) << k.name << r.out;
    EXPECT_NE(r.err.find(std::string("purgex: up/t: refused: ") + k.reason), std::string::npos) << k.name << r.err;
    EXPECT_EQ(get_file(c.up("t")), before) << k.name;
  }
}

// A named file of no known format is decided as scan decides a file: an
// ad is deleted (exit 1: the upload is gone), stored per the DISP keys;
// under a DIR such files are left alone.
TEST(CleanFormatsE2e, ANamedFileThatIsNoArchiveIsDecidedAsOneFile) {
  CleanDir c("STORAGE_DIR store/\nLOG_FILE clean.log\nKEYWORD_DISP Store\nNAME_DISP Delete\n");
  put_file(c.up("ad.txt"), keyword_text(200));
  put_file(c.up("GOLDBBS.NFO"), "short ad");
  put_file(c.up("fine.txt"), "a fine text file, no ad in it");
  put_file(c.up("lone.gz"), "");
  c.python("import gzip\nopen('up/lone.gz', 'wb').write(gzip.compress(" + py_bytes(keyword_text(100)) + "))\n");
  const std::string gz = get_file(c.up("lone.gz"));
  const RunResult walked = c.run({"-r", "up"});
  EXPECT_EQ(walked.status, 0) << walked.err;
  EXPECT_EQ(count_files(c.dir / "up"), 4u);
  const RunResult dry = c.run({"-n", "up/ad.txt"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_NE(dry.out.find("up/ad.txt: keyword match (set 1), would delete (would store as BBS_AD.001)\n"), std::string::npos)
      << dry.out;
  EXPECT_TRUE(file_exists(c.up("ad.txt")));
  const RunResult r = c.run({"up/ad.txt", "up/GOLDBBS.NFO", "up/fine.txt", "up/lone.gz"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("up/ad.txt: keyword match (set 1), deleted (stored as BBS_AD.001)\n"
                       "up/ad.txt: deleted (no archive of a known format: examined as one file)\n"
                       "up/GOLDBBS.NFO: filename match, deleted\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(file_exists(c.up("ad.txt")));
  EXPECT_FALSE(file_exists(c.up("GOLDBBS.NFO")));
  EXPECT_EQ(get_file(c.up("fine.txt")), "a fine text file, no ad in it");
  EXPECT_EQ(get_file(c.up("lone.gz")), gz);
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), keyword_text(200));
  EXPECT_NE(get_file(c.dir / "clean.log").find("Keyword set #1 match:  up/ad.txt stored as BBS_AD.001\r\n"),
            std::string::npos);
  const RunResult fine = c.run({"up/fine.txt"});
  EXPECT_EQ(fine.status, 0);
}

// PKZIP 1.x shrink (method 1) is decoded and searched like deflate; a
// method without a decoder (12, bzip2) is still only judged by its header.
// The shrink stream is one 9-bit code a byte, as a shrinker with nothing to
// repeat writes it.
TEST(CleanFormatsE2e, AShrunkZipMemberIsSearchedAndAnUndecodableOneIsNot) {
  CleanDir c;
  c.python(R"(import struct, zlib
def shrink(data):
    bits, n, out = 0, 0, bytearray()
    for b in data:
        bits |= b << n; n += 9
        while n >= 8: out.append(bits & 0xFF); bits >>= 8; n -= 8
    return bytes(out + (bytes([bits]) if n else b''))
def raw_zip(path, members):
    body, central = b'', b''
    for name, method, packed, data in members:
        crc, n = zlib.crc32(data), name.encode()
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 10, 10, 0, method, 0, 0x21, crc, len(packed),
                               len(data), len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, method, 0, 0x21, crc, len(packed), len(data),
                            len(n), 0) + n + packed
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), len(body), 0)
    open(path, 'wb').write(body + central + end)
)" + std::string("ad = ") + py_bytes(keyword_text(100)) +
           "\nraw_zip('up/t.zip', [('shrunk.txt', 1, shrink(ad), ad), ('other.txt', 12, shrink(ad), ad), "
           "('keep.txt', 0, b'k' * 40, b'k' * 40)])\n");
  const RunResult r = c.run({"up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("up/t.zip: cleaned")),
            "up/t.zip:shrunk.txt: keyword match (set 1), removed\n"
            "up/t.zip:other.txt: not examined: method 12\n");
}

// Members of random bytes and ads between them.
Members big_members() {
  Members m;
  std::mt19937 random(7);
  for (int i = 0; i < 30; ++i) {
    std::string data(50000, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    m.push_back({"data" + std::to_string(i) + ".bin", data});
    if (i % 10 == 0) m.push_back({"ad" + std::to_string(i) + ".txt", keyword_text(200)});
  }
  return m;
}

// SIGKILL at seeded random moments of rewrites: the archive is always the
// old one or the whole new one, and the next run leaves no temporary file.
TEST(CleanFormatsE2e, AKillAtAnyMomentLeavesTheOldArchiveOrTheNewOne) {
  const Members members = big_members();
  for (const Format& f : formats()) {
    if (!f.rewritten || std::string(f.fmt).find("sfx") != std::string::npos) continue;
    CleanDir c;
    build(c, f, members, f.file);
    const std::string original = get_file(c.up(f.file));
    put_file(c.up("copy"), original);
    ASSERT_EQ(c.run({"-q", "up/copy"}).status, 0) << f.fmt;
    const std::string cleaned = get_file(c.up("copy"));
    unlink(c.up("copy").c_str());
    ASSERT_LT(cleaned.size(), original.size()) << f.fmt;
    std::mt19937 random(60);
    for (int i = 0; i < 60; ++i) {
      if (get_file(c.up(f.file)) != original) put_file(c.up(f.file), original);
      const int pid = spawn_quiet({native_binary(), "clean", "-c", "p.cfg", "-q", std::string("up/") + f.file}, c.dir.path);
      usleep(random() % 12000);
      kill(pid, SIGKILL);
      wait_for(pid);
      const std::string now = get_file(c.up(f.file));
      ASSERT_TRUE(now == original || now == cleaned) << f.fmt << " run " << i << ": " << now.size() << " bytes";
    }
    EXPECT_EQ(c.run({"-q", std::string("up/") + f.file}).status, 0) << f.fmt;
    EXPECT_EQ(get_file(c.up(f.file)), cleaned) << f.fmt;
    EXPECT_EQ(count_files(c.dir / "up") , 1u) << f.fmt;
    DIR* d = opendir(c.up("").c_str());
    while (struct dirent* e = d == nullptr ? nullptr : readdir(d))
      EXPECT_NE(std::string(e->d_name).rfind(".purgex-", 0), 0u) << f.fmt << ": " << e->d_name;
    if (d != nullptr) closedir(d);
  }
}

// The members clean removes (or, for a format never rewritten, reports) are
// those the target build lists once the format's own tool has unpacked them.
TEST(CleanFormatsE2e, RemovesWhatTheTargetBuildListsAfterUnpackingWithTheFormatsTool) {
  const Members members = differential_members();
  for (const Format& f : formats()) {
    CleanDir c;
    build(c, f, members, f.file);
    make_dir(c.dir / "UNPACKED");
    c.python("for n, d in unpack('" + std::string(f.fmt) + "', 'up/" + f.file +
             "').items(): open('UNPACKED/' + n, 'wb').write(d)\n");
    run_program_in(os2_build().binary, {"-Cp.cfg", "-PUNPACKED\\", "-LADS.LST"}, c.dir.path);
    const std::set<std::string> listed = crlf_line_set(get_file(c.dir / "ADS.LST"));
    const RunResult r = c.run({std::string("up/") + f.file});
    ASSERT_EQ(r.status, 0) << f.fmt << r.err;
    std::set<std::string> found;
    const std::string prefix = std::string("up/") + f.file + ":";
    for (const auto& member : members)
      if (r.out.find(prefix + member.first + ": ") != std::string::npos) found.insert(member.first);
    EXPECT_EQ(found, listed) << f.fmt;
    EXPECT_EQ(found.size(), 6u) << f.fmt;
    if (f.rewritten) {
      std::set<std::string> sorted_kept;
      for (const auto& member : members)
        if (listed.count(member.first) == 0) sorted_kept.insert(member.first);
      std::string expected;
      for (const std::string& n : sorted_kept) expected += n + "\n";
      EXPECT_EQ(unpacked(c, f, f.file, members), expected) << f.fmt;
    }
  }
}

}  // namespace
