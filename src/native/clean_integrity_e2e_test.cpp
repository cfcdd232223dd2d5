// purgex clean's test of every member's data before anything is judged,
// written or stored, and its account of each member it could not examine:
// the real program on ZIP archives built with Python's zipfile and
// byte-patched for the hostile cases.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"

namespace {

struct CleanDir {
  ScratchDir dir;
  explicit CleanDir(const std::string& extra_config = "") {
    make_dir(dir / "up");
    make_dir(dir / "store");
    put_file(dir / "ads.db", database_of({kFingerprinted, kBigKnown}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n"
                            "STORAGE_DIR store/\nDB_DISP Store\nNAME_DISP Store\nKEYWORD_DISP Store\nLOG_FILE p.log\n" +
                                extra_config);
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  std::string python(const std::string& script) { return run_python(dir.path, kZipPrelude + script); }
  std::string up(const std::string& name) const { return dir / ("up/" + name); }
};

std::string without_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+"), "0 seconds");
}

// Sets a 32-bit field of the named member in both headers: at central in
// its directory record, at local in its local header.
std::string patch_both(const std::string& name, int central, int local, const std::string& value) {
  return "for e in entries('up/t.zip'):\n"
         "    if e['name'] == b'" + name + "':\n"
         "        put('up/t.zip', e['at'] + " + std::to_string(central) + ", '<I', " + value + ")\n"
         "        put('up/t.zip', e['local'] + " + std::to_string(local) + ", '<I', " + value + ")\n";
}

// An ad whose headers lie about it, and data that its headers do not
// describe, are refused before anything is written or stored; --quick,
// which believes the headers, takes each of them (the ad stays).
TEST(CleanIntegrityE2e, AMemberWhoseDataDisagreesWithItsHeadersRefusesTheArchive) {
  struct Case {
    const char* what;
    std::string script;
    std::string reason;  // the stderr line's reason after "refused: "
  };
  const std::string members = "make('up/t.zip', [('known.bin', " + py_bytes(kFingerprinted) + "), ('big.bin', " +
                              py_bytes(kBigKnown) + "), ('keep.txt', b'k' * 40), ('ad.txt', " +
                              py_bytes(keyword_text(90)) + "), ('data.bin', bytes(range(256)) * 400, STORED)])\n";
  const std::vector<Case> cases = {
      {"a 300-byte ad said to be 70,000", patch_both("known.bin", 24, 22, "70000"),
       "damaged: member \"known.bin\": "},
      {"a 300-byte ad said to be 19", patch_both("known.bin", 24, 22, "19"),
       "damaged: member \"known.bin\": "},
      {"a 6,000-byte ad with a wrong stored CRC", patch_both("big.bin", 16, 14, "0x12345678"),
       "damaged: member \"big.bin\": CRC-32 does not match its data"},
      {"a flipped byte in a member past the examined sizes",
       "b = bytearray(open('up/t.zip', 'rb').read())\nb[local_data('up/t.zip', b'data.bin') + 70000] ^= 1\n"
       "open('up/t.zip', 'wb').write(bytes(b))\n",
       "damaged: member \"data.bin\": CRC-32 does not match its data"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CleanDir c;
    c.python(members + k.script);
    const std::string before = get_file(c.up("t.zip"));
    for (const char* dry : {"-n", ""}) {
      std::vector<std::string> args = {"up/t.zip"};
      if (dry[0] != '\0') args.insert(args.begin(), dry);
      const RunResult r = c.run(args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.err.rfind("purgex: up/t.zip: refused: " + k.reason, 0), 0u) << r.err;
      EXPECT_EQ(r.out.find(": keyword match"), std::string::npos) << r.out;
      EXPECT_EQ(get_file(c.up("t.zip")), before);
      EXPECT_FALSE(file_exists(c.dir / "store/BBS_AD.001"));
    }
    const RunResult quick = c.run({"--quick", "-q", "up/t.zip"});
    EXPECT_EQ(quick.status, 0) << quick.err;
  }
}

// Judged in parts on several threads, an archive damaged in two members
// is refused for the first of them, as one thread would refuse it.
TEST(CleanIntegrityE2e, TheFirstDamagedMemberInOrderGivesTheRefusal) {
  CleanDir c;
  c.python("import random\nr = random.Random(5)\n"
           "make('up/t.zip', [('m%02d.bin' % i, r.randbytes(200000), STORED) for i in range(40)])\n"
           "b = bytearray(open('up/t.zip', 'rb').read())\n"
           "for name in (b'm07.bin', b'm33.bin'): b[local_data('up/t.zip', name) + 1000] ^= 1\n"
           "open('up/t.zip', 'wb').write(bytes(b))\n");
  for (const char* jobs : {"1", "8"}) {
    for (int round = 0; round < 3; ++round) {
      const RunResult r = c.run({"-n", "-j", jobs, "up/t.zip"});
      EXPECT_EQ(r.status, 2) << jobs;
      EXPECT_EQ(r.err, "purgex: up/t.zip: refused: damaged: member \"m07.bin\": CRC-32 does not match its data\n")
          << jobs;
    }
  }
}

// A refusal names the member as UTF-8 where its name is valid UTF-8, and
// escapes only the bytes that are not (and control characters).
TEST(CleanIntegrityE2e, ARefusalShowsAUtf8NameAsItIs) {
  CleanDir c;
  c.python("make('up/t.zip', [('caf\\u00e9\\x1b.bin', b'x' * 300)])\n"
           "for e in entries('up/t.zip'):\n"
           "    put('up/t.zip', e['at'] + 16, '<I', 7)\n"
           "    put('up/t.zip', e['local'] + 14, '<I', 7)\n");
  const RunResult r = c.run({"up/t.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "purgex: up/t.zip: refused: damaged: member \"caf\xC3\xA9\\x1b.bin\": CRC-32 does not match its data\n");
}

// Every member that stays unexamined gets its line and JSON field, the
// summary counts them, the session log lists them, and --strict refuses
// the archive; each is still judged by name and stored CRC.
TEST(CleanIntegrityE2e, EachMemberNotExaminedIsToldCountedAndRefusedUnderStrict) {
  CleanDir c;
  c.python(R"(
import zlib
def raw_zip(path, members):
    body, central = b'', b''
    for name, method, data in members:
        crc, n = zlib.crc32(data), name.encode()
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 10, 10, 0, method, 0, 0x21, crc, len(data),
                               len(data), len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, method, 0, 0x21, crc, len(data), len(data),
                            len(n), 0) + n + data
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), len(body), 0)
    open(path, 'wb').write(body + central + end)
inner = io.BytesIO()
with zipfile.ZipFile(inner, 'w') as z: z.writestr('ad.txt', )" +
           py_bytes(keyword_text(90)) + R"()
damaged = bytearray(inner.getvalue())
struct.pack_into('<I', damaged, 14, 0x12345678)
struct.pack_into('<I', damaged, damaged.rfind(b'PK\x01\x02') + 16, 0x12345678)
raw_zip('up/t.zip', [('readme.txt', 0, bytes(damaged)), ('odd.bin', 12, b'q' * 500),
                     ('known.bin', 12, )" + py_bytes(kFingerprinted) + R"(), ('keep.txt', 0, b'k' * 40)])
)");
  const std::string before = get_file(c.up("t.zip"));
  const RunResult r = c.run({"up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/t.zip:readme.txt: not examined: an archive inside the upload, refused: damaged: member \"ad.txt\": "
            "CRC-32 does not match its data\n"
            "up/t.zip:odd.bin: not examined: method 12\n"
            "up/t.zip:known.bin: fingerprint match, removed (not stored: its content cannot be read (method 12))\n"
            "up/t.zip: cleaned, 1 ad removed, 394 bytes saved\n"
            "1 archive: 1 cleaned, 0 without ads, 0 refused, 0 not finished, 0 rejected, 2 members not examined; "
            "1 ads removed, 394 bytes saved, 0 seconds\n");
  const std::string log = get_file(c.dir / "p.log");
  EXPECT_NE(log.find("      Not examined:  up/t.zip:readme.txt (an archive inside the upload, refused: damaged: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("      Not examined:  up/t.zip:odd.bin (method 12)"), std::string::npos) << log;

  put_file(c.up("t.zip"), before);
  const RunResult json = c.run({"-n", "--json", "up/t.zip"});
  EXPECT_NE(json.out.find(R"({"type":"note","archive":"up/t.zip","member":"readme.txt",)"
                          R"("note":"not examined: an archive inside the upload, refused: damaged: member \"ad.txt\": )"
                          R"(CRC-32 does not match its data","not_examined":"an archive inside the upload, refused: )"
                          R"(damaged: member \"ad.txt\": CRC-32 does not match its data"})"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("deleted":0,"not_examined":2,)"), std::string::npos) << json.out;

  const RunResult strict = c.run({"--strict", "up/t.zip"});
  EXPECT_EQ(strict.status, 2);
  EXPECT_EQ(strict.err,
            "purgex: up/t.zip: refused: member \"readme.txt\" not examined: an archive inside the upload, refused: "
            "damaged: member \"ad.txt\": CRC-32 does not match its data (--strict)\n");
  EXPECT_EQ(get_file(c.up("t.zip")), before);
}

// An archive inside is known by its bytes whatever its name, in each
// format clean reads, and its members judged; bytes that only look alike
// (zeros, text) are examined as they are.
TEST(CleanIntegrityE2e, AnArchiveInsideIsKnownByItsBytesNotItsName) {
  CleanDir c;
  c.python(R"(
inner = io.BytesIO()
with zipfile.ZipFile(inner, 'w') as z: z.writestr('x.txt', )" + py_bytes(keyword_text(100)) + R"()
make('up/t.zip', [('photo.jpg', inner.getvalue()), ('empty.dat', b'\0' * 300), ('notes.zip', b'plain text ' * 30),
                  ('lha.bin', b'\x20\x00-lh0-' + b'\0' * 100)])
)");
  const RunResult r = c.run({"-n", "up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("up/t.zip:photo.jpg:x.txt: keyword match (set 1), would remove"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("up/t.zip:lha.bin: not examined: an archive inside the upload, refused: damaged: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("empty.dat"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("notes.zip"), std::string::npos) << r.out;
}

// A member is judged under each of its names: the header's and its Unicode
// Path field's.
TEST(CleanIntegrityE2e, AMemberIsJudgedUnderItsUnicodePathNameToo) {
  CleanDir c;
  c.python(R"(
import zlib
u = 'GOLDBBS.NFO'.encode()
i = info('NOTE.TXT')
i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(b'NOTE.TXT')) + u
with zipfile.ZipFile('up/t.zip', 'w') as z:
    z.writestr(i, b'short ad')
    z.writestr(info('keep.txt'), b'k' * 40)
)");
  const RunResult r = c.run({"up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("up/t.zip: cleaned")),
            "up/t.zip:NOTE.TXT: filename match, removed (stored as BBS_AD.001)\n");
  EXPECT_EQ(get_file(c.dir / "store/BBS_AD.001"), "short ad");
  EXPECT_EQ(c.python("print([i.filename for i in zipfile.ZipFile('up/t.zip').infolist()])\n"), "['keep.txt']\n");
}

// A member larger than its decoder holds in memory is told as not
// examined; a decoder that streams tests it whole. Either way the archive
// is taken and the ad beside it removed.
TEST(CleanIntegrityE2e, AMemberTooLargeForItsDecoderIsNotExaminedInSilence) {
  CleanDir c;
  c.python("make('up/t.zip', [('huge.dat', b'\\0' * (17 << 20)), ('ad.txt', " + py_bytes(keyword_text(90)) + ")])\n");
  const RunResult r = c.run({"-n", "up/t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  const bool told = r.out.find("up/t.zip:huge.dat: not examined: too large for this decoder\n") != std::string::npos;
  EXPECT_EQ(told, r.out.find("1 member not examined") != std::string::npos) << r.out;
  EXPECT_EQ(told, r.out.find("huge.dat") != std::string::npos) << r.out;
  EXPECT_NE(r.out.find("up/t.zip:ad.txt: keyword match (set 1), would remove"), std::string::npos) << r.out;
}

}  // namespace
