// The libarchive formats: tars that Python and GNU tar write (plain, gzip,
// bzip2, xz, sparse, v7), 7z archives that p7zip writes (plain, filters,
// methods, encrypted data, encrypted headers, a filter libarchive lacks) and
// a hand-built RAR 4 archive of one stored member; listed and decoded in one
// pass by the reader process under its bounds, never rewritten.
#include "archive/listed.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_io.h"
#include "archive/listed_wire.h"
#include "scratch.h"
#include "probed.h"

namespace {

// listed_probe for format on the file in fd, as archive_probe gives it the file.
ProbeBid probe(int fd, ArchiveFormat format) {
  std::string head;
  ProbeInput file;
  EXPECT_EQ(archive_io::probe_input(fd, &head, &file, nullptr), kArchiveOk);
  return listed_probe(file, format, kProbeWhole);
}

// Runs the shell command; its exit status, and its output and errors in *out.
int run(const std::string& command, std::string* out = nullptr) { return run_command(command + " 2>&1", out); }

struct File {
  std::string name;
  std::string data;
};

std::vector<File> files() {
  std::string big;
  for (int i = 0; big.size() < 70000; ++i) big += "ad line " + std::to_string(i) + "\n";
  return {{"a.txt", "hello\n"}, {"dir/b.nfo", std::string(3000, 'b') + "end"}, {"big.txt", big}, {"empty", ""}};
}

// Writes the files under dir/src.
std::string write_sources(const ScratchDir& s) {
  std::string src = s / "src";
  std::filesystem::create_directories(src + "/dir");
  for (const File& f : files()) put_file(src + "/" + f.name, f.data);
  return src;
}

int read_listed(const std::string& path, ArchiveFormat format, Archive* a, std::string* reason) {
  Fd fd(open(path.c_str(), O_RDONLY));
  return listed_read(fd.fd, format, ArchiveLimits{}, a, reason);
}

// Checks what the one pass found of each member against the files: true
// size, CRC-32, and the whole data of a member of at most 65535 bytes, the
// first bytes of a larger one (whether an archive starts there).
void expect_tested(const Archive& a, const std::string& path) {
  ASSERT_EQ(a.tested.size(), a.members.size()) << path;
  for (const File& f : files()) {
    auto m = std::find_if(a.members.begin(), a.members.end(), [&](const ArchiveMember& x) { return x.name == f.name; });
    ASSERT_NE(m, a.members.end()) << f.name << " in " << path;
    const MemberTest& t = a.tested[static_cast<size_t>(m - a.members.begin())];
    EXPECT_EQ(t.size, f.data.size()) << f.name << " in " << path;
    EXPECT_EQ(t.crc32, archive_io::crc32_of(f.data.data(), f.data.size())) << f.name << " in " << path;
    EXPECT_TRUE(t.head == (f.data.size() <= 65535 ? f.data : f.data.substr(0, kArchiveStartBytes)))
        << f.name << " in " << path;
    EXPECT_TRUE(m->undecodable.empty()) << m->undecodable;
  }
}

// Checks the listing and every member's bytes against the files.
void expect_members(const std::string& path, ArchiveFormat format) {
  Fd fd(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(probe(fd.fd, format).place, kProbeAtStart) << path;
  ASSERT_EQ(probed(fd.fd), format) << path;
  Archive a;
  std::string reason;
  ASSERT_EQ(listed_read(fd.fd, format, ArchiveLimits{}, &a, &reason), kArchiveOk) << path << ": " << reason;
  expect_tested(a, path);
  // Forward and then backward: the reader kept open from one member to the
  // next, and one opened anew for a member it has passed.
  const std::vector<File> all = files();
  std::vector<File> order = all;
  order.insert(order.end(), all.rbegin(), all.rend());
  for (const File& f : order) {
    auto m = std::find_if(a.members.begin(), a.members.end(), [&](const ArchiveMember& x) { return x.name == f.name; });
    ASSERT_NE(m, a.members.end()) << f.name << " in " << path;
    EXPECT_EQ(m->uncompressed_size, f.data.size());
    std::string data;
    EXPECT_EQ(listed_extract(fd.fd, format, *m, 65535, &data, &reason), f.data.size() > 65535 ? kArchiveTooBig : kArchiveOk)
        << f.name << ": " << reason;
    if (f.data.size() <= 65535) EXPECT_TRUE(data == f.data) << f.name << " in " << path;
    else EXPECT_TRUE(data.empty());
  }
}

TEST(Listed, TarsThatPythonWrote) {
  ScratchDir s;
  std::string src = write_sources(s);
  for (std::string mode : {"", "gz", "bz2", "xz"}) {
    std::string out = s / ("t.tar" + (mode.empty() ? "" : "." + mode)), text;
    ASSERT_EQ(run("cd " + src + " && python3 -c \"import tarfile; t = tarfile.open('" + out + "', 'w:" + mode +
                  "'); [t.add(n) for n in ('a.txt', 'dir/b.nfo', 'big.txt', 'empty')]; t.close()\"", &text), 0)
        << text;
    expect_members(out, kArchiveFormatTar);
  }
}

// The one pass keeps whole only the members of the sizes the caller reads,
// the first bytes of the others; a member whose bytes it did not keep is
// not tested again member by member (a helper each), but said not kept.
TEST(Listed, OnlyTheWantedSizesAreKeptWhole) {
  ScratchDir s;
  std::string src = write_sources(s), out = s / "t.tar.gz", text;
  std::vector<File> all = files();
  all.push_back({"mid.txt", std::string(10000, 'm')});
  put_file(src + "/mid.txt", all.back().data);
  ASSERT_EQ(run("cd " + src + " && tar czf " + out + " a.txt dir/b.nfo big.txt empty mid.txt", &text), 0) << text;
  std::vector<bool> wanted(kMemberSizesWanted);
  wanted[6] = true;  // a.txt's
  ArchiveLimits limits;
  limits.wanted_sizes = &wanted;
  Fd fd(open(out.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(listed_read(fd.fd, kArchiveFormatTar, limits, &a, &reason), kArchiveOk) << reason;
  a.format = kArchiveFormatTar;
  ASSERT_EQ(a.tested.size(), a.members.size());
  for (const File& f : all) {
    auto m = std::find_if(a.members.begin(), a.members.end(), [&](const ArchiveMember& x) { return x.name == f.name; });
    ASSERT_NE(m, a.members.end()) << f.name;
    const size_t i = static_cast<size_t>(m - a.members.begin());
    EXPECT_EQ(a.tested[i].head, f.name == "a.txt" ? f.data : f.data.substr(0, kArchiveStartBytes)) << f.name;
    MemberTest test;
    const ArchiveStatus whole = archive_test_member(fd.fd, a, *m, 65535, &test, &reason);
    EXPECT_EQ(whole, f.data.size() <= kArchiveStartBytes || f.name == "a.txt" ? kArchiveOk : kArchiveUnsupported)
        << f.name << ": " << reason;
    EXPECT_EQ(archive_test_member(fd.fd, a, *m, kArchiveStartBytes, &test, &reason), kArchiveOk) << f.name;
    EXPECT_EQ(test.size, f.data.size()) << f.name;
  }
}

TEST(Listed, SevenZipArchives) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  ScratchDir s;
  std::string src = write_sources(s), text;
  ASSERT_EQ(run("cd " + src + " && 7z a " + s / "plain.7z" + " a.txt dir big.txt empty", &text), 0) << text;
  expect_members(s / "plain.7z", kArchiveFormatSevenZip);
  ASSERT_EQ(run("cd " + src + " && 7z a -psecret -mhe=on " + s / "headers.7z" + " a.txt", &text), 0) << text;
  Archive a;
  std::string reason;
  EXPECT_EQ(read_listed(s / "headers.7z", kArchiveFormatSevenZip, &a, &reason), kArchiveUnsupported) << reason;
  ASSERT_EQ(run("cd " + src + " && 7z a -psecret " + s / "data.7z" + " a.txt", &text), 0) << text;
  ASSERT_EQ(read_listed(s / "data.7z", kArchiveFormatSevenZip, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 1u);
  EXPECT_TRUE(a.members[0].encrypted);
  Fd fd(open((s / "data.7z").c_str(), O_RDONLY));
  std::string data;
  EXPECT_EQ(listed_extract(fd.fd, kArchiveFormatSevenZip, a.members[0], 65535, &data, &reason), kArchiveUnsupported);
}

void put16(std::string* s, uint32_t v) { s->append({char(v & 0xFF), char((v >> 8) & 0xFF)}); }
void put32(std::string* s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// A RAR 4 block: its CRC (low half of the CRC-32 of the rest) before it.
std::string rar_block(const std::string& rest) {
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())));
  std::string b;
  put16(&b, crc & 0xFFFF);
  return b + rest;
}

// A RAR 4 file block of a stored member, with the file flags beside 0x8000.
std::string rar_file(const std::string& name, const std::string& data, uint32_t flags = 0) {
  std::string file = "\x74";
  put16(&file, 0x8000 | flags), put16(&file, static_cast<uint32_t>(32 + name.size()));
  put32(&file, static_cast<uint32_t>(data.size())), put32(&file, static_cast<uint32_t>(data.size()));
  file.push_back(0);
  put32(&file, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  put32(&file, 0x21000000), file.push_back(20), file.push_back(0x30);
  put16(&file, static_cast<uint32_t>(name.size())), put32(&file, 0x20);
  file += name;
  return rar_block(file) + data;
}

// A RAR 4 archive of the file blocks, with the main header's flags.
std::string rar_of(const std::string& files, uint32_t main_flags = 0) {
  std::string main = "\x73";
  put16(&main, main_flags), put16(&main, 13), put16(&main, 0), put32(&main, 0);
  std::string end = "\x7b";
  put16(&end, 0x4000), put16(&end, 7);
  return std::string("Rar!\x1a\x07\x00", 7) + rar_block(main) + files + rar_block(end);
}

// A RAR 4 archive of one stored member (RAR archives cannot be made on Debian
// without the non-free rar).
std::string tiny_rar(const std::string& name, const std::string& data) { return rar_of(rar_file(name, data)); }

TEST(Listed, HandBuiltRar) {
  ScratchDir s;
  put_file(s / "t.rar", tiny_rar("AD.NFO", "Call our board\r\n"));
  Fd fd(open((s / "t.rar").c_str(), O_RDONLY));
  ASSERT_EQ(probe(fd.fd, kArchiveFormatRar).place, kProbeAtStart);
  ASSERT_EQ(probe(fd.fd, kArchiveFormatTar).place, kProbeNone);
  Archive a;
  std::string reason, data;
  ASSERT_EQ(listed_read(fd.fd, kArchiveFormatRar, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 1u);
  EXPECT_EQ(a.members[0].name, "AD.NFO");
  EXPECT_EQ(listed_extract(fd.fd, kArchiveFormatRar, a.members[0], 65535, &data, &reason), kArchiveOk) << reason;
  EXPECT_EQ(data, "Call our board\r\n");
}

// What libarchive 3.6 cannot read of RAR 4: an encrypted member is listed
// as encrypted and the archive read; a solid archive of stored members,
// which libarchive stops listing at its second member, is unsupported, not
// damaged.
TEST(Listed, Rar4ThatLibarchiveCannotRead) {
  ScratchDir s;
  put_file(s / "e.rar", rar_of(rar_file("a.txt", "hello") + rar_file("secret.txt", "xxxxxxxx", 0x4)));
  Archive a;
  std::string reason;
  ASSERT_EQ(read_listed(s / "e.rar", kArchiveFormatRar, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_EQ(a.tested[0].head, "hello");
  EXPECT_TRUE(a.members[1].encrypted);
  put_file(s / "s.rar", rar_of(rar_file("a.txt", "hello") + rar_file("b.txt", "world", 0x10), 0x8));
  EXPECT_EQ(read_listed(s / "s.rar", kArchiveFormatRar, &a, &reason), kArchiveUnsupported) << reason;
  EXPECT_EQ(reason, "libarchive cannot read it: RAR solid archive support unavailable.");
}

// Tars that must be refused, with the status each gets.
TEST(Listed, RefusedTars) {
  ScratchDir s;
  std::string src = write_sources(s), text;
  struct Case {
    const char* what;
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"a link", "i = tarfile.TarInfo('l'); i.type = tarfile.SYMTYPE; i.linkname = '/etc/passwd'; t.addfile(i)",
       kArchiveUnsafe},
      {"a climbing name", "i = tarfile.TarInfo('../x'); t.addfile(i, io.BytesIO(b''))", kArchiveUnsafe},
      {"a device", "i = tarfile.TarInfo('d'); i.type = tarfile.CHRTYPE; t.addfile(i)", kArchiveUnsafe},
      {"twice the same", "t.add('a.txt'); t.add('a.txt')", kArchiveUnsafe},
  };
  for (const Case& c : cases) {
    std::string out = s / "bad.tar";
    ASSERT_EQ(run("cd " + src + " && python3 -c \"import io, tarfile; t = tarfile.open('" + out + "', 'w'); " +
                  c.script + "; t.close()\"", &text), 0)
        << text;
    Archive a;
    std::string reason;
    EXPECT_EQ(read_listed(out, kArchiveFormatTar, &a, &reason), c.status) << c.what << ": " << reason;
    EXPECT_TRUE(a.members.empty());
  }
  std::string gz = s / "t.tar.gz";
  ASSERT_EQ(run("cd " + src + " && python3 -c \"import tarfile; t = tarfile.open('" + gz +
                "', 'w:gz'); t.add('big.txt'); t.close()\"", &text), 0);
  std::string bytes = get_file(gz);
  put_file(gz, bytes.substr(0, bytes.size() / 2));
  Archive a;
  std::string reason;
  EXPECT_EQ(read_listed(gz, kArchiveFormatTar, &a, &reason), kArchiveDamaged) << reason;
  put_file(s / "not.tar", std::string(1024, 'x'));
  EXPECT_EQ(read_listed(s / "not.tar", kArchiveFormatTar, &a, &reason), kArchiveNotFormat) << reason;
}

}  // namespace

namespace {

// The 7z methods and filters libarchive reads, and GNU tar's sparse and v7
// forms: each read whole in the one pass.
TEST(Listed, MethodsFiltersAndOldForms) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  ScratchDir s;
  std::string src = write_sources(s), text;
  const char* sevens[] = {"-mf=BCJ2", "-mf=BCJ", "-mf=ARM", "-mf=Delta:4", "-mf=SPARC", "-m0=PPMd",
                          "-m0=BZip2", "-m0=Deflate", "-m0=Copy", "-ms=off"};
  for (const char* option : sevens) {
    const std::string out = s / "f.7z";
    std::filesystem::remove(out);
    ASSERT_EQ(run("cd " + src + " && 7z a " + option + " " + out + " a.txt dir big.txt empty", &text), 0) << text;
    SCOPED_TRACE(option);
    expect_members(out, kArchiveFormatSevenZip);
  }
  for (const char* form : {"--format=pax --sparse", "--format=gnu --sparse", "--format=v7"}) {
    const std::string out = s / "f.tar";
    ASSERT_EQ(run("cd " + src + " && tar " + form + " -cf " + out + " a.txt dir/b.nfo big.txt empty", &text), 0) << text;
    SCOPED_TRACE(form);
    expect_members(out, kArchiveFormatTar);
  }
}

// A sparse member: its holes read as the zeros they stand for.
TEST(Listed, SparseMemberDecodesWithItsHoles) {
  ScratchDir s;
  std::string text;
  ASSERT_EQ(run("cd " + s.path + " && truncate -s 1M sp && echo end >> sp && tar --format=pax --sparse -cf s.tar sp",
                &text), 0) << text;
  Archive a;
  std::string reason;
  ASSERT_EQ(read_listed(s / "s.tar", kArchiveFormatTar, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 1u);
  const std::string data = std::string(1u << 20, '\0') + "end\n";
  EXPECT_EQ(a.members[0].uncompressed_size, data.size());
  EXPECT_EQ(a.tested[0].size, data.size());
  EXPECT_EQ(a.tested[0].crc32, archive_io::crc32_of(data.data(), data.size()));
}

// Names beyond ASCII are taken as UTF-8 whatever the locale, and said so.
TEST(Listed, NonAsciiNamesAreUtf8) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  ScratchDir s;
  put_file(s / "caf\xc3\xa9.nfo", "bonjour\n");
  put_file(s / "plain.txt", "plain\n");
  std::string text;
  ASSERT_EQ(run("cd " + s.path + " && LC_ALL=C.UTF-8 7z a n.7z caf\xc3\xa9.nfo plain.txt", &text), 0) << text;
  Archive a;
  std::string reason;
  ASSERT_EQ(read_listed(s / "n.7z", kArchiveFormatSevenZip, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_EQ(a.members[0].name, "caf\xc3\xa9.nfo");
  EXPECT_TRUE(a.members[0].utf8);
  EXPECT_EQ(a.members[1].name, "plain.txt");
  EXPECT_FALSE(a.members[1].utf8);
  EXPECT_EQ(a.tested[0].head, "bonjour\n");
}

// A filter libarchive lacks (7-Zip's ARM64 and RISCV): its members are
// listed as not decodable, the others read, the archive not refused.
TEST(Listed, AMemberLibarchiveCannotDecodeIsListedAsSuch) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  for (const char* filter : {"ARM64", "RISCV"}) {
    SCOPED_TRACE(filter);
    ScratchDir s;
    std::string src = write_sources(s), text;
    ASSERT_EQ(run("cd " + src + " && 7z a -ms=off " + s / "m.7z" + " a.txt && 7z a -mf=" + filter + " -ms=off " +
                  s / "m.7z" + " dir/b.nfo big.txt",
                  &text), 0) << text;
    Archive a;
    std::string reason;
    ASSERT_EQ(read_listed(s / "m.7z", kArchiveFormatSevenZip, &a, &reason), kArchiveOk) << reason;
    ASSERT_EQ(a.members.size(), 3u);
    for (const ArchiveMember& m : a.members) {
      SCOPED_TRACE(m.name);
      if (m.name == "a.txt") EXPECT_EQ(m.undecodable, "");
      else EXPECT_NE(m.undecodable.find("libarchive cannot decode it"), std::string::npos) << m.undecodable;
    }
    EXPECT_EQ(a.tested[0].head, "hello\n");
    const auto b = std::find_if(a.members.begin(), a.members.end(), [](const ArchiveMember& m) { return m.name == "dir/b.nfo"; });
    Fd fd(open((s / "m.7z").c_str(), O_RDONLY));
    std::string data;
    EXPECT_EQ(listed_extract(fd.fd, kArchiveFormatSevenZip, *b, 65535, &data, &reason), kArchiveUnsupported);
  }
}

// A tar.bz2 of one member of zeros in chunks, each chunk a bzip2 stream of
// its own (45 MiB in 81 bytes): what a few KB drive a reader to.
std::string bzip2_bomb(const ScratchDir& s, int chunks) {
  const std::string out = s / "bomb.tar.bz2";
  std::string text;
  EXPECT_EQ(run("python3 -c \"import bz2, tarfile; z = bz2.compress(bytes(45 << 20), 9); i = tarfile.TarInfo('z'); "
                "i.size = " + std::to_string(chunks) + " * (45 << 20); "
                "open('" + out + "', 'wb').write(bz2.compress(i.tobuf(format=tarfile.USTAR_FORMAT), 9) + z * " +
                std::to_string(chunks) + " + bz2.compress(bytes(1024), 9))\"",
                &text), 0) << text;
  return out;
}

// A 7z whose one LZMA2 member asks for a dictionary of 4 GiB (its header
// edited, its CRCs made to hold).
std::string huge_dictionary(const ScratchDir& s) {
  put_file(s / "n.txt", std::string(5000, 'n'));
  std::string text;
  EXPECT_EQ(run("cd " + s.path + " && 7z a -m0=lzma2 -mhc=off d.7z n.txt", &text), 0) << text;
  std::string d = get_file(s / "d.7z");
  const uint64_t offset = archive_io::le32(reinterpret_cast<const unsigned char*>(d.data()) + 12);
  const uint64_t size = archive_io::le32(reinterpret_cast<const unsigned char*>(d.data()) + 20);
  const size_t coder = d.find(std::string("\x21\x21\x01", 3), 32 + offset);
  EXPECT_NE(coder, std::string::npos);
  d[coder + 3] = 40;  // LZMA2's dictionary code for 4 GiB - 1
  auto put_crc = [&](size_t at, size_t from, size_t length) {
    const uint32_t crc = archive_io::crc32_of(d.data() + from, length);
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(crc >> (8 * i));
  };
  put_crc(28, 32 + offset, size);
  put_crc(8, 12, 20);
  put_file(s / "d.7z", d);
  return s / "d.7z";
}

long peak_kib() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Each bound refuses the archive that passes it, with its reason, while the
// program's own memory stays small.
TEST(Listed, EachBoundRefusesWithItsReason) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  ScratchDir s;
  struct Case {
    const char* what;
    std::string path;
    ArchiveFormat format;
    ListedBounds bounds;
    const char* reason;
  };
  ScratchDir a_dir, b_dir;
  const Case cases[] = {
      {"a dictionary of 4 GiB", huge_dictionary(s), kArchiveFormatSevenZip, ListedBounds{},
       "too costly to examine: memory"},
      {"1.8 GiB of zeros in one second", bzip2_bomb(a_dir, 40), kArchiveFormatTar, ListedBounds{1, kListedDecodedBytes},
       "too costly to examine: CPU time"},
      {"90 MiB of zeros past 64 MiB", bzip2_bomb(b_dir, 2), kArchiveFormatTar, ListedBounds{kListedCpuSeconds, 64u << 20},
       "too costly to examine: bytes decompressed"},
  };
  const long before = peak_kib();
  for (const Case& c : cases) {
    Fd fd(open(c.path.c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    EXPECT_EQ(listed_read_bounded(fd.fd, c.format, ArchiveLimits{}, c.bounds, &a, &reason), kArchiveUnsafe) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_TRUE(a.members.empty()) << c.what;
  }
  EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB more at the peak";
  // Every reader was waited for: no child is left, ended or running.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Readers at once on threads (clean -j N) each give their own archive's answer.
TEST(Listed, ReadersOnThreadsAtOnce) {
  ScratchDir s;
  std::string src = write_sources(s), text;
  const std::string out = s / "t.tar.gz";
  ASSERT_EQ(run("cd " + src + " && tar -czf " + out + " a.txt dir/b.nfo big.txt empty", &text), 0) << text;
  std::vector<int> answers(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] {
      Archive a;
      std::string reason;
      Fd fd(open(out.c_str(), O_RDONLY));
      answers[i] = listed_read(fd.fd, kArchiveFormatTar, ArchiveLimits{}, &a, &reason);
      if (answers[i] == kArchiveOk && a.members.size() != 4) answers[i] = -2;
    });
  for (std::thread& t : threads) t.join();
  for (int answer : answers) EXPECT_EQ(answer, kArchiveOk);
}

}  // namespace

namespace {

void vint(std::string* s, uint64_t v) {
  do {
    const char b = static_cast<char>(v & 0x7F);
    v >>= 7;
    s->push_back(static_cast<char>(b | (v != 0 ? 0x80 : 0)));
  } while (v != 0);
}

// A RAR 5 block: its CRC-32, its size and body, then its data.
std::string rar5_block(const std::string& body, const std::string& data = "") {
  std::string sized;
  vint(&sized, body.size());
  sized += body;
  std::string b;
  put32(&b, archive_io::crc32_of(sized.data(), sized.size()));
  return b + sized + data;
}

// A RAR 5 archive of stored members.
std::string tiny_rar5(const std::vector<File>& members) {
  std::string main;
  vint(&main, 1), vint(&main, 0), vint(&main, 0);
  std::string out = std::string("Rar!\x1a\x07\x01\x00", 8) + rar5_block(main);
  for (const File& f : members) {
    std::string body;
    vint(&body, 2), vint(&body, 0x2), vint(&body, f.data.size());  // a file, with data of this size
    vint(&body, 0x4), vint(&body, f.data.size()), vint(&body, 0x20);  // its CRC given, its size, attributes
    put32(&body, archive_io::crc32_of(f.data.data(), f.data.size()));
    vint(&body, 0), vint(&body, 0), vint(&body, f.name.size());  // stored, from Windows, the name
    body += f.name;
    out += rar5_block(body, f.data);
  }
  std::string end;
  vint(&end, 5), vint(&end, 0), vint(&end, 0);
  return out + rar5_block(end);
}

TEST(Listed, HandBuiltRar5) {
  ScratchDir s;
  put_file(s / "t.rar", tiny_rar5({{"AD.NFO", "Call our board\r\n"}, {"caf\xc3\xa9.txt", std::string(100, 'x')}}));
  Fd fd(open((s / "t.rar").c_str(), O_RDONLY));
  ASSERT_EQ(probed(fd.fd), kArchiveFormatRar);
  Archive a;
  std::string reason;
  ASSERT_EQ(listed_read(fd.fd, kArchiveFormatRar, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_EQ(a.tested[0].head, "Call our board\r\n");
  EXPECT_EQ(a.members[1].name, "caf\xc3\xa9.txt");
  EXPECT_TRUE(a.members[1].utf8);
  EXPECT_EQ(a.tested[1].size, 100u);
}

// RAR and 7z self-extractors: the archive after a program's stub is found
// and read, at any offset in the first MiB (libarchive's own search looks
// only in some windows, a RAR only at a multiple of 16), and its stub told;
// a signature whose header does not check out is no archive.
TEST(Listed, SelfExtractors) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  ScratchDir s;
  put_file(s / "a.txt", "Call our board\r\n");
  std::string text;
  ASSERT_EQ(run("cd " + s.path + " && 7z a t.7z a.txt", &text), 0) << text;
  const std::string seven = get_file(s / "t.7z");
  const std::string rar4 = tiny_rar("a.txt", "Call our board\r\n");
  // libarchive finds a RAR 5 after a stub only with a few KB after its
  // signature, as every real one has.
  const std::string rar5 = tiny_rar5({{"a.txt", "Call our board\r\n"}, {"b.txt", std::string(8192, 'b')}});
  struct Case {
    const char* what;
    std::string stub;
    std::string archive;
    ArchiveFormat format;  // what the probe tells
    int status;            // what the read gives
  };
  auto stub = [](const char* magic, size_t size) { return magic + std::string(size - strlen(magic), '\0'); };
  const Case cases[] = {
      {"RAR 4 after 64 KiB", stub("MZ", 0x10000), rar4, kArchiveFormatRar, kArchiveOk},
      {"RAR 5 after 128 KiB", stub("MZ", 0x20000), rar5, kArchiveFormatRar, kArchiveOk},
      {"7z after 192 KiB", stub("MZ", 0x30000), seven, kArchiveFormatSevenZip, kArchiveOk},
      {"7z after an ELF program", stub("\x7f" "ELF", 0x30000), seven, kArchiveFormatSevenZip, kArchiveOk},
      {"7z after 64 KiB", stub("MZ", 0x10000), seven, kArchiveFormatSevenZip, kArchiveOk},
      {"7z after 1,000 bytes", stub("MZ", 1000), seven, kArchiveFormatSevenZip, kArchiveOk},
      {"RAR 4 after 70,002 bytes", stub("MZ", 70002), rar4, kArchiveFormatRar, kArchiveOk},
      {"RAR 5 after 300,000 bytes", stub("MZ", 300000), rar5, kArchiveFormatRar, kArchiveOk},
      {"a RAR signature alone", stub("MZ", 0x10000), "Rar!\x1a\x07" + std::string(100, 'x'), kArchiveFormatUnknown, 0},
      {"RAR 4 in a file that is no program", stub("ZM", 0x10000), rar4, kArchiveFormatUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(s / "x.exe", c.stub + c.archive);
    Fd fd(open((s / "x.exe").c_str(), O_RDONLY));
    ASSERT_EQ(probed(fd.fd), c.format);
    if (c.format == kArchiveFormatUnknown) continue;
    Archive a;
    std::string reason;
    ASSERT_EQ(listed_read(fd.fd, c.format, ArchiveLimits{}, &a, &reason), c.status) << reason;
    if (c.status != kArchiveOk) continue;
    EXPECT_EQ(a.stub_length, c.stub.size());
    ASSERT_GE(a.members.size(), 1u);
    EXPECT_EQ(a.tested[0].head, "Call our board\r\n");
    std::string data;
    EXPECT_EQ(listed_extract(fd.fd, c.format, a.members[0], 65535, &data, &reason), kArchiveOk) << reason;
    EXPECT_EQ(data, "Call our board\r\n");
  }
}

}  // namespace

namespace {

using namespace listed_wire;

// A member frame as the reader writes it.
std::string member_frame(uint32_t index, const std::string& name, const std::string& head, uint64_t size,
                         Type type = kRegular, const std::string& tail = "") {
  std::string p;
  put(&p, index, 4), put(&p, type, 1), put(&p, kSizeSet | kDecoded, 1), put(&p, 0644, 4);
  put(&p, size, 8), put(&p, size, 8), put(&p, archive_io::crc32_of(head.data(), head.size()), 4);
  put_text(&p, name), put_text(&p, ""), put_text(&p, head);
  return frame(kMember, p + tail);
}

std::string end_frame(uint32_t status, const std::string& reason = "") {
  std::string p;
  put(&p, status, 4), put_text(&p, reason);
  return frame(kEnd, p);
}

// The reader's answer is parsed as hostile: each way out of form refused,
// with what it would have been refused for.
TEST(Listed, AReadersAnswerOutOfFormIsRefused) {
  const std::string good = member_frame(0, "a.txt", "hello", 5);
  std::string heads;
  for (uint32_t i = 0; i < 257; ++i) heads += member_frame(i, "m" + std::to_string(i), std::string(65535, 'h'), 65535);
  std::string oversized(1, static_cast<char>(kMember));
  put(&oversized, kMaxFrame + 1, 4);
  struct Case {
    const char* what;
    std::string answer;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"a sound answer", good + end_frame(kArchiveOk), kArchiveOk, ""},
      {"a frame over the bound", oversized + std::string(100, 'x'), kArchiveUnsafe, "the archive's reader answered out of form"},
      {"a kind of frame it never writes", frame(static_cast<Kind>('Z'), "x") + end_frame(0), kArchiveUnsafe,
       "the archive's reader answered out of form"},
      {"data in a listing", good + frame(kData, "x") + end_frame(0), kArchiveUnsafe, "the archive's reader answered out of form"},
      {"members out of order", member_frame(1, "a.txt", "", 0) + end_frame(0), kArchiveUnsafe,
       "the archive's reader answered out of form"},
      {"more first bytes than bytes", member_frame(0, "a.txt", "hello", 3) + end_frame(0), kArchiveUnsafe,
       "the archive's reader answered out of form"},
      {"bytes after a member's fields", member_frame(0, "a.txt", "", 0, kRegular, "x") + end_frame(0), kArchiveUnsafe,
       "the archive's reader answered out of form"},
      {"a member's type it never writes", member_frame(0, "a.txt", "", 0, static_cast<Type>(9)) + end_frame(0),
       kArchiveUnsafe, "the archive's reader answered out of form"},
      {"no end", good, kArchiveUnsafe, "the archive's reader answered out of form"},
      {"an end cut short", good + end_frame(0).substr(0, 7), kArchiveUnsafe, "the archive's reader answered out of form"},
      {"a status it never gives", good + end_frame(99), kArchiveUnsafe, "the archive's reader answered out of form"},
      {"a refusal without a reason", good + end_frame(kArchiveDamaged), kArchiveUnsafe,
       "the archive's reader answered out of form"},
      {"all first bytes over 16 MiB", heads + end_frame(0), kArchiveUnsafe, "the archive's reader answered out of form"},
      {"its reason with control bytes", end_frame(kArchiveDamaged, "bad \x1b[2J\n"), kArchiveDamaged, "bad \\x1b[2J\\x0a"},
      {"its reason with a UTF-8 name", end_frame(kArchiveDamaged, "member \"caf\xc3\xa9 \xd1\x84 \xe6\x97\xa5\": bad"),
       kArchiveDamaged, "member \"caf\xc3\xa9 \xd1\x84 \xe6\x97\xa5\": bad"},
      {"its reason with bytes that are no UTF-8", end_frame(kArchiveDamaged, "member \"caf\xe9 \xc3\x28 \xc2\x85\""),
       kArchiveDamaged, "member \"caf\\xe9 \\xc3( \\xc2\\x85\""},
      {"a link", member_frame(0, "l", "", 0, kSymlink) + end_frame(0), kArchiveUnsafe, "member \"l\" is a link"},
      {"a hard link", member_frame(0, "l", "", 0, kHardlink) + end_frame(0), kArchiveUnsafe, "member \"l\" is a link"},
      {"a device", member_frame(0, "d", "", 0, kSpecial) + end_frame(0), kArchiveUnsafe, "member \"d\" is a special file"},
      {"twice the same", good + member_frame(1, "./a.txt", "", 0) + end_frame(0), kArchiveUnsafe, nullptr},
      {"a climbing name", member_frame(0, "../x", "", 0) + end_frame(0), kArchiveUnsafe, nullptr},
  };
  for (const Case& c : cases) {
    Archive a;
    std::string reason;
    EXPECT_EQ(listed_parse_listing(c.answer, ArchiveLimits{}, &a, &reason), c.status) << c.what << ": " << reason;
    if (c.reason != nullptr && c.status != kArchiveOk) {
      EXPECT_EQ(reason, c.reason) << c.what;
    }
    EXPECT_EQ(a.members.empty(), c.status != kArchiveOk) << c.what;
  }
  ArchiveLimits one;
  one.max_members = 1;
  Archive a;
  std::string reason;
  EXPECT_EQ(listed_parse_listing(good + member_frame(1, "b", "", 0) + end_frame(0), one, &a, &reason), kArchiveUnsafe);
  EXPECT_EQ(reason, "more members than the limit of 1");
  // The texts of why members cannot be decoded count with their names.
  std::string undecodable;
  for (uint32_t i = 0; i < 8; ++i) {
    std::string p;
    put(&p, i, 4), put(&p, kRegular, 1), put(&p, kSizeSet, 1), put(&p, 0644, 4), put(&p, 1, 8), put(&p, 0, 8), put(&p, 0, 4);
    put_text(&p, "m" + std::to_string(i)), put_text(&p, std::string(kMaxReason, 'w')), put_text(&p, "");
    undecodable += frame(kMember, p);
  }
  ArchiveLimits small;
  small.max_directory_bytes = 8 * (sizeof(ArchiveMember) + 2) + 4 * kMaxReason;
  EXPECT_EQ(listed_parse_listing(undecodable + end_frame(0), small, &a, &reason), kArchiveUnsafe);
  EXPECT_EQ(reason, "the directory is larger than the limit of " + std::to_string(small.max_directory_bytes));
  ASSERT_EQ(listed_parse_listing(good + end_frame(0), ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  EXPECT_EQ(a.tested[0].head, "hello");
  EXPECT_EQ(a.tested[0].crc32, archive_io::crc32_of("hello", 5));
}

}  // namespace

namespace {

// A RAR 5 member whose header has an encryption record (libarchive 3.6
// would read its data as plain) is encrypted, not decoded; the archive is
// read.
TEST(Listed, Rar5EncryptedDataWithPlainHeaders) {
  std::string record;
  vint(&record, 1), vint(&record, 0), vint(&record, 0);  // encryption, version 0, no flags
  record += std::string(1, 15) + std::string(16, 'S') + std::string(16, 'I');  // KDF count, salt, IV
  std::string extra;
  vint(&extra, record.size());
  extra += record;
  const std::string data(32, 'x');
  std::string body;
  vint(&body, 2), vint(&body, 0x1 | 0x2), vint(&body, extra.size()), vint(&body, data.size());
  vint(&body, 0x4), vint(&body, data.size()), vint(&body, 0x20);
  put32(&body, archive_io::crc32_of(data.data(), data.size()));
  vint(&body, 0), vint(&body, 0), vint(&body, 10);
  body += "secret.txt" + extra;
  std::string plain = tiny_rar5({{"plain.txt", "plain\n"}});
  const std::string end = plain.substr(plain.size() - 8);  // the end block
  plain = plain.substr(0, plain.size() - 8) + rar5_block(body, data) + end;
  ScratchDir s;
  put_file(s / "e.rar", plain);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_listed(s / "e.rar", kArchiveFormatRar, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_FALSE(a.members[0].encrypted);
  EXPECT_EQ(a.tested[0].head, "plain\n");
  EXPECT_EQ(a.members[1].name, "secret.txt");
  EXPECT_TRUE(a.members[1].encrypted);
}

}  // namespace

namespace {

// A tar that Python writes of one member, padded to its 10 KiB record.
std::string python_tar(const ScratchDir& s, const std::string& name, const std::string& data) {
  const std::string out = s / "one.tar";
  put_file(s / "data", data);
  std::string text;
  EXPECT_EQ(run("python3 -c \"import tarfile; t = tarfile.open('" + out + "', 'w', format=tarfile.PAX_FORMAT); "
                "t.add('" + s / "data" + "', arcname='" + name + "'); t.close()\"", &text), 0) << text;
  return get_file(out);
}

// Bytes after a tar's end of archive: another tar there (cat a.tar b.tar,
// read by GNU tar -i) has its members listed; bytes no reader takes for
// members are let be; bytes that are no tar header before a member, or
// before the end, leave the archive damaged.
TEST(Listed, BytesAfterATarsEnd) {
  ScratchDir s;
  const std::string a = python_tar(s, "a.txt", "hello\n");
  const std::string b = python_tar(s, "ADVERT.NFO", "Call our board\r\n");
  const std::string junk(1024, 'j');
  struct Case {
    const char* what;
    std::string tar;
    int status;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one tar", a, kArchiveOk, {"a.txt"}},
      {"two tars one after the other", a + b, kArchiveOk, {"a.txt", "ADVERT.NFO"}},
      {"zeros after the end", a + std::string(1024, '\0'), kArchiveOk, {"a.txt"}},
      {"bytes that are no header after the end", a + junk, kArchiveOk, {"a.txt"}},
      {"less than a block after the end", a + junk.substr(0, 100), kArchiveOk, {"a.txt"}},
      {"bytes that are no header, then a tar", a + junk + b, kArchiveDamaged, {}},
      {"bytes that are no header before the end", a.substr(0, 2048) + junk + b, kArchiveDamaged, {}},
      {"a header cut short", a.substr(0, 2048) + b.substr(0, 300), kArchiveDamaged, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(s / "x.tar", c.tar);
    Archive archive;
    std::string reason;
    ASSERT_EQ(read_listed(s / "x.tar", kArchiveFormatTar, &archive, &reason), c.status) << reason;
    std::vector<std::string> names;
    for (const ArchiveMember& m : archive.members) names.push_back(m.name);
    EXPECT_EQ(names, c.names);
  }
}

// A name longer than a frame holds is refused, not cut to another name.
TEST(Listed, ANameLongerThanAFrameHoldsIsRefused) {
  ScratchDir s;
  const std::string tail = "/ADVERT.NFO";
  for (size_t length : {listed_wire::kMaxName, listed_wire::kMaxName + 1}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - tail.size(), 'd') + tail;
    put_file(s / "long.tar", python_tar(s, name, "Call our board\r\n"));
    Archive a;
    std::string reason;
    const int status = read_listed(s / "long.tar", kArchiveFormatTar, &a, &reason);
    if (length == listed_wire::kMaxName) {
      ASSERT_EQ(status, kArchiveOk) << reason;
      ASSERT_EQ(a.members.size(), 1u);
      EXPECT_EQ(a.members[0].name, name);
    } else {
      EXPECT_EQ(status, kArchiveUnsafe);
      EXPECT_EQ(reason, "a member name of 65537 bytes, over the limit of 65536");
    }
  }
}

}  // namespace

namespace {

// A program started with SIGCHLD ignored (as a BBS may start it) still
// tells why its reader ended, and leaves no reader behind.
TEST(Listed, AReadersEndIsKnownWhenSigchldWasIgnored) {
  ScratchDir s;
  const std::string bomb = bzip2_bomb(s, 40);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before), 0);
  Fd fd(open(bomb.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  const int status = listed_read_bounded(fd.fd, kArchiveFormatTar, ArchiveLimits{}, ListedBounds{1, kListedDecodedBytes},
                                         &a, &reason);
  sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(status, kArchiveUnsafe);
  EXPECT_EQ(reason, "too costly to examine: CPU time");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
