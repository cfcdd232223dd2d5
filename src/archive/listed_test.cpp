// The libarchive formats: tars that Python writes (plain, gzip, bzip2, xz),
// 7z archives that p7zip writes (plain, encrypted data, encrypted headers) and
// a hand-built RAR 4 archive of one stored member; listed and read under a
// bound, never rewritten.
#include "archive/listed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "scratch.h"
#include "probed.h"

namespace {

// listed_probe for format on the file in fd, as archive_probe gives it the file.
ProbeBid probe(int fd, ArchiveFormat format) {
  std::string head;
  ProbeInput file;
  EXPECT_EQ(archive_io::probe_input(fd, &head, &file, nullptr), kArchiveOk);
  return listed_probe(file, format);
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

// Checks the listing and every member's bytes against the files.
void expect_members(const std::string& path, ArchiveFormat format) {
  Fd fd(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(probe(fd.fd, format).place, kProbeAtStart) << path;
  ASSERT_EQ(probed(fd.fd), format) << path;
  Archive a;
  std::string reason;
  ASSERT_EQ(listed_read(fd.fd, format, ArchiveLimits{}, &a, &reason), kArchiveOk) << path << ": " << reason;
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

// A RAR 4 archive of one stored member (RAR archives cannot be made on Debian
// without the non-free rar).
std::string tiny_rar(const std::string& name, const std::string& data) {
  std::string main = "\x73";
  put16(&main, 0), put16(&main, 13), put16(&main, 0), put32(&main, 0);
  std::string file = "\x74";
  put16(&file, 0x8000), put16(&file, static_cast<uint32_t>(32 + name.size()));
  put32(&file, static_cast<uint32_t>(data.size())), put32(&file, static_cast<uint32_t>(data.size()));
  file.push_back(0);
  put32(&file, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  put32(&file, 0x21000000), file.push_back(20), file.push_back(0x30);
  put16(&file, static_cast<uint32_t>(name.size())), put32(&file, 0x20);
  file += name;
  std::string end = "\x7b";
  put16(&end, 0x4000), put16(&end, 7);
  return std::string("Rar!\x1a\x07\x00", 7) + rar_block(main) + rar_block(file) + data + rar_block(end);
}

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
