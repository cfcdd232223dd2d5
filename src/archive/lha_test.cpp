// The LHA reader, decoder and writer against archives that jlha writes at
// header levels 0, 1 and 2, with self-extractors' stubs, trailing bytes and
// damaged copies, and against the headers other archivers write (level 3,
// LHa for OS-9, Amiga LhA, PMarc) built by a small writer of our own; what
// the writer writes is tested by lhasa and jlha.
#include "archive/lha.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "core/crc32.h"
#include "scratch.h"
#include "probed.h"

namespace {

// lha_probe on the file in fd, as archive_probe gives it the file.
ProbeBid probe(int fd, ProbeReach reach) {
  std::string head;
  ProbeInput file;
  EXPECT_EQ(archive_io::probe_input(fd, &head, &file, nullptr), kArchiveOk);
  return lha_probe(file, reach);
}

// Runs the shell command; its exit status, and its output and errors in *out.
int run(const std::string& command, std::string* out = nullptr) { return run_command(command + " 2>&1", out); }

// The shell's exit status is the answer: command -v gives 0 when the tool is on the PATH.
bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null") == 0; }

// Text that compresses, and bytes that do not.
std::string text_bytes(size_t n) {
  // Whole lines are appended until there are at least n bytes, then the excess is cut, so the
  // length is exact and the last line may be partial. The number repeats after 97 lines, which
  // keeps the text compressible.
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the BBS ad text\r\n";
  return s.substr(0, n);
}
std::string noise(size_t n) {
  std::string s(n, '\0');
  // A fixed seed makes the bytes the same on every run, so a failure can be repeated. The product
  // wraps modulo 2^32, and the byte is taken from bits 23 to 30 because the low bits of such a
  // generator repeat after short periods.
  uint32_t x = 12345;
  for (char& c : s) x = x * 1103515245 + 12345, c = static_cast<char>(x >> 23);
  return s;
}

struct File {
  std::string name;
  std::string data;
};

// LHA's CRC-16 (polynomial 0x8005 reflected, initial 0), for headers and data built here.
uint16_t lha_crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// One member as our small writer writes it: its header at the level, then
// its packed bytes (stored as they are for -lh0-, -pm0-, -lhd-).
struct Entry {
  std::string name;
  std::string packed;
  int level = 0;
  std::string method = "-lh0-";
  uint64_t original = UINT64_MAX;  // the header's original size; the packed size when UINT64_MAX
  uint16_t crc = 0;                // the header's CRC-16 of the data; that of packed when 0
  std::vector<std::string> extensions;  // level 2 or 3: more extension headers, each its type and data
  int short_by = 0;                // level 2: the header size field this many bytes short (LHa for OS-9)
};

Entry entry(std::string name, std::string packed, int level = 0, std::string method = "-lh0-") {
  Entry e;
  e.name = std::move(name), e.packed = std::move(packed), e.level = level, e.method = std::move(method);
  return e;
}

// A level 0 or 1 header: size and byte-sum checksum first, the name inside.
std::string header01(const Entry& e, uint64_t original, uint16_t crc) {
  std::string h = "  " + e.method + le(e.packed.size(), 4) + le(original, 4) +
                  le(0x5a215a21, 4) + std::string(1, e.level == 1 ? 0x20 : 0) + std::string(1, e.level) +
                  std::string(1, static_cast<char>(e.name.size())) + e.name + le(crc, 2);
  if (e.level == 1) h += std::string("M") + le(0, 2);
  h[0] = static_cast<char>(h.size() - 2);
  unsigned sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
  h[1] = static_cast<char>(sum);
  return h;
}

// A level 2 (size fields of 2 bytes) or 3 (of 4) header: the name, a
// header CRC and the entry's other extension headers.
std::string header23(const Entry& e, uint64_t original, uint16_t crc) {
  const size_t w = e.level == 3 ? 4 : 2;
  std::vector<std::string> chain = {std::string(1, '\x01') + e.name, std::string(3, '\0')};
  chain.insert(chain.end(), e.extensions.begin(), e.extensions.end());
  std::string h = le(e.level == 3 ? 4 : 0, 2) + e.method + le(e.packed.size(), 4) + le(original, 4) +
                  le(1000000000, 4) + std::string(1, 0x20) + std::string(1, static_cast<char>(e.level)) +
                  le(crc, 2) + "M" + (w == 4 ? le(0, 4) : "");
  h += le(chain[0].size() + w, w);
  size_t crc_at = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i][0] == '\0') crc_at = h.size() + 1;
    h += chain[i] + le(i + 1 < chain.size() ? chain[i + 1].size() + w : 0, w);
  }
  if (w == 2 && h.size() % 256 == 0) h.push_back('\0');
  if (w == 4) h.replace(24, 4, le(h.size(), 4));
  else h.replace(0, 2, le(h.size() - e.short_by, 2));
  h.replace(crc_at, 2, le(lha_crc16(h), 2));
  return h;
}

// The archive of the entries, then the 0 byte that ends it.
std::string lha_of(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    const uint64_t original = e.original == UINT64_MAX ? e.packed.size() : e.original;
    const uint16_t crc = e.crc != 0 ? e.crc : lha_crc16(e.packed);
    out += (e.level <= 1 ? header01(e, original, crc) : header23(e, original, crc)) + e.packed;
  }
  return out + std::string(1, '\0');
}

// The order is relied on: jlha is given the names in this order and the tests pick members and
// keep flags by index. big.txt, at 70000 bytes, is over kDecodeChunk (65536), so lha_extract needs
// more than one read to decode it; e.txt covers a member with no data.
const std::vector<File> kFiles = {
    {"a.txt", "hello world\n"},
    {"big.txt", text_bytes(70000)},
    {"d/c.bin", noise(3000)},
    {"e.txt", ""},
};

// jlha's archive of the files at the header level, with its method (-lh5-, -lh6-, -lh7-).
std::string make_lha(const ScratchDir& s, int level, const std::string& method = "5") {
  std::string src = s / "src", list;
  std::filesystem::create_directories(src + "/d");
  for (const File& f : kFiles) put_file(src + "/" + f.name, f.data), list += " " + f.name;
  // Level and method are both in the name, so a test can make several archives in one scratch
  // directory without one replacing another.
  std::string archive = s / ("level" + std::to_string(level) + "-" + method + ".lzh");
  std::string out;
  // Level 2 with method "5" gives "jlha -c2o5", while method "0" gives "-c1z" at level 1. The cd
  // makes the stored names relative to src. EXPECT is used since ASSERT cannot return from a
  // function that yields a value.
  EXPECT_EQ(run("cd " + src + " && jlha -c" + std::to_string(level) + (method == "0" ? "z" : "o" + method) + " " + archive + list, &out), 0)
      << out;
  return archive;
}

int read_path(const std::string& path, Archive* a, std::string* reason) {
  Fd fd(open(path.c_str(), O_RDONLY));
  // A file that cannot be opened gives -1 and leaves *reason as it was.
  if (fd.fd < 0) return -1;
  return lha_read(fd.fd, ArchiveLimits{}, a, reason);
}

// Writes the archive at in without the members not kept to out; verifies it.
void write_without(const std::string& in, const std::vector<bool>& keep, const std::string& out) {
  // A failed ASSERT ends only this helper; the calling test records the failure and carries on.
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(lha_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  // Opened for reading too, as lha_verify reads back through the same descriptor. O_TRUNC matters
  // because callers reuse one output path and lha_write expects an empty file.
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(lha_write(ifd.fd, a, keep, ofd.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(lha_verify(ifd.fd, a, keep, ofd.fd, ArchiveLimits{}, &reason), kArchiveOk) << reason;
}

// The parameter is the header level and the method digit handed to make_lha.
class LhaLevel : public ::testing::TestWithParam<std::pair<int, std::string>> {
 protected:
  void SetUp() override {
    if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  }
};

TEST_P(LhaLevel, ListsAndDecodesWhatJlhaWrote) {
  ScratchDir s;
  std::string path = make_lha(s, GetParam().first, GetParam().second);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  // Fatal, because the loop below indexes a.members by the position in kFiles.
  ASSERT_EQ(a.members.size(), kFiles.size());
  EXPECT_EQ(a.stub_length, 0u);
  Fd fd(open(path.c_str(), O_RDONLY));
  for (size_t i = 0; i < kFiles.size(); ++i) {
    const ArchiveMember& m = a.members[i];
    std::string name = m.name;
    std::replace(name.begin(), name.end(), '\\', '/');  // level 0 keeps DOS separators
    EXPECT_EQ(name, kFiles[i].name);
    // For "a.txt" find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is expected;
    // for "d/c.bin" it gives 1, so the expected name starts at 2, "c.bin".
    EXPECT_EQ(archive_base_name(m), kFiles[i].name.substr(kFiles[i].name.find_last_of('/') + 1));
    EXPECT_EQ(m.uncompressed_size, kFiles[i].data.size());
    EXPECT_FALSE(m.has_crc32);
    std::string data;
    EXPECT_EQ(lha_extract(fd.fd, m, 1 << 20, &data, &reason), kArchiveOk) << m.name << ": " << reason;
    EXPECT_EQ(data, kFiles[i].data) << m.name;
  }
  std::string data;
  // The bound is one byte under big.txt's 70000. lha_extract compares it with the size in the
  // header before it starts a decoder, and has already cleared data, so nothing is left in it.
  EXPECT_EQ(lha_extract(fd.fd, a.members[1], 69999, &data, &reason), kArchiveTooBig);
  EXPECT_TRUE(data.empty());
}

TEST_P(LhaLevel, WrittenWithoutMembersTestsCleanWithLhasaAndJlha) {
  if (!have("lhasa")) GTEST_SKIP() << "lhasa is not installed";
  ScratchDir s;
  std::string path = make_lha(s, GetParam().first, GetParam().second);
  // One flag for each entry of kFiles. The last case leaves just the 0 end byte, which find_start
  // accepts as an empty archive.
  const std::vector<std::vector<bool>> keeps = {
      {true, true, true, true}, {false, true, true, true}, {true, false, true, false}, {false, false, false, false}};
  for (const std::vector<bool>& keep : keeps) {
    std::string out = s / "out.lzh", text;
    write_without(path, keep, out);
    EXPECT_EQ(run("lhasa t " + out, &text), 0) << text;
    EXPECT_EQ(run("jlha -t " + out, &text), 0) << text;
    for (size_t i = 0; i < kFiles.size(); ++i) {
      // The shell truncates p before lhasa starts, so the previous member's bytes cannot be
      // mistaken for this one's.
      run("lhasa -pq " + out + " " + kFiles[i].name + " >" + s / "p" + " 2>/dev/null");
      EXPECT_EQ(get_file(s / "p"), keep[i] ? kFiles[i].data : "") << kFiles[i].name;
    }
    Archive back;
    std::string reason;
    ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << reason;
    // e.txt is expected to print nothing whether kept or not, so this count is what shows that it
    // was kept or dropped.
    EXPECT_EQ(back.members.size(), static_cast<size_t>(std::count(keep.begin(), keep.end(), true)));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LhaLevel,
                         ::testing::Values(std::make_pair(0, "5"), std::make_pair(1, "5"), std::make_pair(2, "5"),
                                           std::make_pair(2, "6"), std::make_pair(2, "7"), std::make_pair(1, "0")));

// A header longer than the reader's first read (a path of some 700 bytes at
// levels 1 and 2) is read whole by the second, between short headers.
TEST(Lha, AHeaderLongerThanTheFirstReadIsReadWhole) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  // The path is 200 + 1 + 200 + 1 + 200 + 1 + 90 + 4 = 697 bytes, which alone is more than
  // kHeaderWindow (512).
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                           std::string(90, 'd') + ".txt";
  const std::string src = s / "src";
  std::filesystem::create_directories(src + "/" + deep.substr(0, deep.rfind('/')));
  put_file(src + "/first.txt", "first");
  put_file(src + "/" + deep, "deep member");
  put_file(src + "/last.txt", "last");
  // Level 0 is left out: its name length is a single byte, so it cannot hold this path. Levels 1
  // and 2 can carry it in extension headers.
  for (int level : {1, 2}) {
    const std::string path = s / ("deep" + std::to_string(level) + ".lzh");
    std::string out;
    ASSERT_EQ(run("cd " + src + " && jlha -c" + std::to_string(level) + "o5 " + path + " first.txt " + deep +
                      " last.txt",
                  &out),
              0)
        << out;
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << level << ": " << reason;
    ASSERT_EQ(a.members.size(), 3u) << level;
    std::string name = a.members[1].name;
    std::replace(name.begin(), name.end(), '\\', '/');
    EXPECT_EQ(name, deep) << level;
    // The distance from a member's header to its data is the header's length, so this proves that
    // the case really goes past the first window.
    EXPECT_GT(a.members[1].data_start - a.members[1].local_offset, 512u) << level;
    Fd fd(open(path.c_str(), O_RDONLY));
    std::string data;
    // Decoding the member after the long header shows that the walk went on from the right offset.
    EXPECT_EQ(lha_extract(fd.fd, a.members[2], 100, &data, &reason), kArchiveOk) << reason;
    EXPECT_EQ(data, "last");
  }
}

// Stubs of any length, Explzh's 66,532 bytes and those across the search's
// 1 MB reads among them, holding method names of their own.
TEST(Lha, StubOfASelfExtractorIsFoundAndKept) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  std::string path = make_lha(s, 1);
  for (size_t length : {size_t{2000}, size_t{66532}, size_t{70000}, size_t{300000}, (size_t{1} << 20) - 7,
                        (size_t{1} << 20) + 3}) {
    std::string stub = "MZ" + noise(length - 2);
    stub.replace(length / 2, 13, "  -lh5- -lz4-");
    std::string sfx = s / "sfx.exe";
    put_file(sfx, stub + get_file(path));
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(sfx, &a, &reason), kArchiveOk) << length << ": " << reason;
    EXPECT_EQ(a.stub_length, stub.size());
    ASSERT_EQ(a.members.size(), kFiles.size());
    Fd fd(open(sfx.c_str(), O_RDONLY));
    const ProbeBid bid = probe(fd.fd, kProbeWhole);
    EXPECT_EQ(bid.place, kProbeAfterStub) << length;
    EXPECT_EQ(bid.offset, stub.size()) << length;
    EXPECT_EQ(bid.confidence, kProbeChecked) << length;
    EXPECT_EQ(probe(fd.fd, kProbeStartOnly).place, kProbeNone);
    EXPECT_EQ(probed(fd.fd), kArchiveFormatLha) << length;
    std::string out = s / "out.exe";
    write_without(sfx, {true, false, true, true}, out);
    EXPECT_EQ(get_file(out).substr(0, stub.size()), stub);
    write_without(sfx, {false, false, false, false}, out);
    EXPECT_EQ(get_file(out), stub + std::string(1, '\0'));
  }
}

// Damaged copies of a level 1 and a level 2 archive: each refused as damaged.
TEST(Lha, DamagedArchivesAreRefused) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  for (int level : {1, 2}) {
    std::string good = get_file(make_lha(s, level));
    struct Case {
      const char* what;
      std::string bytes;
    };
    std::string bad_sum = good, bad_size = good, trailing = good + good;
    bad_sum[level == 2 ? 32 : 23] ^= 0x55;  // a byte of the first header's name
    bad_size[7 + 3] = 0x7F;                 // a packed size past the end of the file
    const Case cases[] = {{"cut in the data", good.substr(0, good.size() / 2)},
                          {"cut in a header", good.substr(0, 30)},
                          {"header bytes changed", bad_sum},
                          {"packed size too large", bad_size},
                          {"an archive after the end", trailing}};
    for (const Case& c : cases) {
      std::string path = s / "bad.lzh";
      put_file(path, c.bytes);
      Archive a;
      std::string reason;
      EXPECT_EQ(read_path(path, &a, &reason), kArchiveDamaged) << "level " << level << ", " << c.what;
      EXPECT_FALSE(reason.empty());
      EXPECT_TRUE(a.members.empty());
    }
  }
}

// Bytes after the end byte that hold no LHA header (LHA for OS-9 writes
// 106, self-extractors and transfers leave others) are the archive's
// trailing bytes: kept in a rewrite, which lhasa tests clean, and checked
// by the read-back.
TEST(Lha, TrailingBytesAreKeptInARewrite) {
  if (!have("jlha") || !have("lhasa")) GTEST_SKIP() << "jlha (Debian jlha-utils) or lhasa is not installed";
  ScratchDir s;
  const std::string good = get_file(make_lha(s, 2));
  std::string os9(106, '\0');
  os9.replace(0, 20, "OS-9 LHa 2.11c tail.");
  for (const std::string& tail : {os9, std::string("junk"), std::string(128, '\x1a'), std::string(1000, '\0'),
                                  noise(300000), std::string("x-lh5-x") + std::string(40, '-')}) {
    const std::string in = s / "tail.lzh", out = s / "out.lzh";
    put_file(in, good + tail);
    Archive a;
    std::string reason, text;
    ASSERT_EQ(read_path(in, &a, &reason), kArchiveOk) << reason;
    EXPECT_EQ(a.trailing_length, tail.size());
    ASSERT_EQ(a.members.size(), kFiles.size());
    write_without(in, {true, false, true, false}, out);
    const std::string written = get_file(out);
    EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
    EXPECT_EQ(written[written.size() - tail.size() - 1], '\0');
    EXPECT_EQ(run("lhasa t " + out, &text), 0) << text;
    std::string changed = written;
    changed[changed.size() - 1] ^= 1;
    put_file(out, changed);
    Fd ifd(open(in.c_str(), O_RDONLY)), ofd(open(out.c_str(), O_RDONLY));
    EXPECT_EQ(lha_verify(ifd.fd, a, {true, false, true, false}, ofd.fd, ArchiveLimits{}, &reason), kArchiveDamaged);
    EXPECT_NE(reason.find("other bytes after its end"), std::string::npos) << reason;
  }
}

// Member data that lies: a changed byte fails the CRC-16; a cut stream comes short.
TEST(Lha, DamagedDataIsRefusedOnDecode) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  std::string path = make_lha(s, 2);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  // e.txt, index 3, is left out because it has no packed bytes to change.
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) {
    std::string bytes = get_file(path);
    const ArchiveMember& m = a.members[i];
    // Only data changes, so the member parsed from the good archive still gives the right offsets
    // and CRC for this copy. The file is read afresh each time, so each copy has one changed byte.
    bytes[m.data_start + (m.data_end - m.data_start) / 2] ^= 0x20;
    std::string bad = s / "bad.lzh";
    put_file(bad, bytes);
    Fd fd(open(bad.c_str(), O_RDONLY));
    std::string data;
    EXPECT_EQ(lha_extract(fd.fd, m, 1 << 20, &data, &reason), kArchiveDamaged) << m.name;
  }
}

// Hand-built level 0 headers with names that would write outside the target.
TEST(Lha, UnsafeNamesAreRefused) {
  const char* names[] = {"../x", "/etc/x", "a\\..\\..\\x", "C:x"};
  ScratchDir s;
  for (const char* name : names) {
    // The two spaces hold the places of the header size and checksum, which are filled in once the
    // rest is built.
    std::string h = "  -lh0-";
    for (int i = 0; i < 8; ++i) h.push_back(i == 0 || i == 4 ? 1 : 0);  // packed 1, original 1
    // Offsets 15 to 20: time and date zero, attribute 0x20, level 0. The explicit length keeps the
    // zero bytes, at which a plain literal would end.
    h += std::string("\0\0\0\0\x20\x00", 6);
    h.push_back(static_cast<char>(strlen(name)));
    h += name;
    // The data's CRC-16 may stay zero, since lha_read does not decode members.
    h += std::string("\0\0", 2);
    // The size byte leaves out the first two bytes: for "C:x" the header is 22 + 3 + 2 = 27 bytes
    // and the byte holds 25, to which parse_level01 adds 2 again.
    h[0] = static_cast<char>(h.size() - 2);
    unsigned sum = 0;
    for (size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
    h[1] = static_cast<char>(sum);
    std::string path = s / "unsafe.lzh";
    // One data byte, as the packed size says, then the end byte. All but the name must be valid,
    // or the walk would fail as kArchiveDamaged before check_members sees the name.
    put_file(path, h + "x" + std::string(1, '\0'));
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(path, &a, &reason), kArchiveUnsafe) << name << ": " << reason;
  }
}

TEST(Lha, OtherBytesAreNotLha) {
  ScratchDir s;
  // The first is 19 bytes, under the 22 a header needs, so the scan for a stub makes no pass; the
  // second is scanned without a match; the last is an empty file.
  for (std::string bytes : {std::string("PK\x03\x04 not lha at all"), std::string(100, 'x'), std::string()}) {
    std::string path = s / "x.bin";
    put_file(path, bytes);
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(path, &a, &reason), kArchiveNotFormat) << bytes;
  }
}

}  // namespace

namespace {

// The read-back check compares every kept member's bytes with the
// original's: one changed byte in what was written is caught.
TEST(Lha, VerifyCatchesAChangedByteOfAKeptMember) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  const std::string in = make_lha(s, 2);
  const std::string out = s / "out.lzh";
  std::vector<bool> keep(kFiles.size(), true);
  // Dropping the first member moves all the others forward, so the check has to match members that
  // lie at different offsets in the two files.
  keep[0] = false;
  write_without(in, keep, out);
  std::string written = get_file(out);
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(lha_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  // The middle of the largest kept member's data, where it lies in the output.
  const uint64_t shift = a.members[1].local_offset - a.members[0].local_offset;
  // The search starts at 1 because member 0 is not in the output.
  size_t largest = 1;
  for (size_t i = 1; i < a.members.size(); ++i)
    if (a.members[i].data_end - a.members[i].data_start > a.members[largest].data_end - a.members[largest].data_start)
      largest = i;
  const ArchiveMember& m = a.members[largest];
  ASSERT_GT(m.data_end, m.data_start);
  // Member 0 is the only one dropped, so each kept byte lies shift bytes earlier in the output:
  // were shift 60, input byte 1000 would be at 940.
  written[static_cast<size_t>(m.data_start + (m.data_end - m.data_start) / 2 - shift)] ^= 1;
  put_file(out, written);
  Fd ofd(open(out.c_str(), O_RDONLY));
  EXPECT_EQ(lha_verify(ifd.fd, a, keep, ofd.fd, ArchiveLimits{}, &reason), kArchiveDamaged);
  // The status alone is not enough, as lha_verify also returns kArchiveDamaged when the written
  // archive does not read back; the text shows that the byte comparison caught it.
  EXPECT_NE(reason.find("has other bytes"), std::string::npos) << reason;
}

}  // namespace

namespace {

// What a sink saw of a decode: its pieces, and their bytes' CRC-32.
struct Seen {
  uint64_t size = 0;
  size_t pieces = 0;
  size_t largest = 0;
  uint32_t crc = kCrcStart;
  uint64_t stop_after = UINT64_MAX;  // the sink stops the decode once it holds this many bytes
};

ArchiveStatus see(void* context, const unsigned char* data, size_t size, std::string* reason) {
  Seen* s = static_cast<Seen*>(context);
  s->size += size, ++s->pieces, s->largest = std::max(s->largest, size);
  s->crc = crc32_update(s->crc, data, size);
  if (s->size >= s->stop_after) return archive_io::fail(reason, kArchiveTooBig, "stopped by the sink");
  return kArchiveOk;
}

// A member of some megabytes comes through the sink in pieces of 64 KB at
// most, whole and in order; a sink's refusal stops it and is returned.
TEST(LhaDecode, StreamsAMemberOfAnySizeInPieces) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  const std::string data = text_bytes(3u << 20) + noise(1u << 20);
  put_file(s / "big.bin", data);
  std::string out;
  ASSERT_EQ(run("cd " + s.path + " && jlha -c2o5 big.lzh big.bin", &out), 0) << out;
  Fd fd(open((s / "big.lzh").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd.fd, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 1u);
  Seen seen;
  ASSERT_EQ(lha_decode(fd.fd, a.members[0], DecodeSink{&seen, see}, &reason), kArchiveOk) << reason;
  EXPECT_EQ(seen.size, data.size());
  EXPECT_EQ(seen.crc ^ 0xFFFFFFFFu, archive_io::crc32_of(data.data(), data.size()));
  EXPECT_LE(seen.largest, 65536u);
  EXPECT_GE(seen.pieces, data.size() / 65536);
  MemberTest test;
  ASSERT_EQ(archive_test_member(fd.fd, a, a.members[0], 10, &test, &reason), kArchiveOk) << reason;
  EXPECT_EQ(test.size, data.size());
  EXPECT_EQ(test.head, data.substr(0, 10));
  Seen stopped;
  stopped.stop_after = 100000;
  EXPECT_EQ(lha_decode(fd.fd, a.members[0], DecodeSink{&stopped, see}, &reason), kArchiveTooBig);
  EXPECT_EQ(reason, "stopped by the sink");
  EXPECT_LT(stopped.size, 200000u);
}

// A header whose original size lies: the decode comes short or the CRC-16
// fails, reading nothing past the member's packed bytes (the next member's
// bytes would decode to more); the archive-level test says the same.
TEST(LhaDecode, AnOriginalSizeThatLiesIsCaught) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  const std::string text = text_bytes(300);
  put_file(s / "t.txt", text);
  std::string out;
  ASSERT_EQ(run("cd " + s.path + " && jlha -c1o5 t5.lzh t.txt", &out), 0) << out;
  Archive jlha;
  std::string why;
  ASSERT_EQ(read_path(s / "t5.lzh", &jlha, &why), kArchiveOk) << why;
  const ArchiveMember& m5 = jlha.members.at(0);
  const std::string packed = get_file(s / "t5.lzh").substr(m5.data_start, m5.data_end - m5.data_start);
  const Entry after = entry("after.txt", text_bytes(5000));
  struct Case {
    const char* method;
    std::string packed;
    uint64_t original;
    const char* says;
  } cases[] = {
      {"-lh0-", text, 70000, "decodes to 300 bytes, not 70000"},
      {"-lh0-", text, 200, "CRC-16 does not match"},
      {"-lh5-", packed, 70000, ""},
      {"-lh5-", packed, 200, "CRC-16 does not match"},
      {"-lh5-", packed, 300, nullptr},
  };
  for (const Case& c : cases) {
    Entry e = entry("t.txt", c.packed, 1, c.method);
    e.original = c.original, e.crc = lha_crc16(text);
    put_file(s / "lie.lzh", lha_of({e, after}));
    Fd fd(open((s / "lie.lzh").c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(archive_read(fd.fd, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    ASSERT_EQ(a.members.size(), 2u);
    Seen seen;
    const ArchiveStatus status = lha_decode(fd.fd, a.members[0], DecodeSink{&seen, see}, &reason);
    MemberTest test;
    std::string tested;
    const ArchiveStatus whole = archive_test_member(fd.fd, a, a.members[0], 0, &test, &tested);
    if (c.says == nullptr) {
      EXPECT_EQ(status, kArchiveOk) << c.method << " " << reason;
      EXPECT_EQ(whole, kArchiveOk) << tested;
      continue;
    }
    EXPECT_EQ(status, kArchiveDamaged) << c.method << " " << c.original;
    EXPECT_EQ(whole, kArchiveDamaged) << c.method << " " << c.original;
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    const bool short_or_crc =
        reason.find("decodes to") != std::string::npos || reason.find("CRC-16") != std::string::npos;
    EXPECT_TRUE(short_or_crc) << reason;
    EXPECT_EQ(tested, reason);
    EXPECT_LE(seen.size, c.original);
  }
}

}  // namespace

namespace {

// Headers as real archivers write them, built by our own small writer: what
// each member reads as, whether its data decodes, and a rewrite without the
// first member that verifies; lhasa tests them where it reads the form.
TEST(LhaHeaders, FormsRealArchiversWrite) {
  Entry level3 = entry("os2.txt", "LHA for OS/2 2.08", 3), level3b = entry("d/two.txt", text_bytes(700), 3);
  Entry os9 = entry("os9.txt", "LHa 2.01 for OS-9/68k", 2), os9b = entry("b.txt", "second", 2);
  os9.short_by = os9b.short_by = 2;
  Entry os9crc = os9;
  os9crc.extensions = {std::string("\x50") + std::string("\xa4\x81", 2)};  // a Unix mode after the CRC
  const Entry amiga0 = entry(std::string("ad.txt\0Visit our BBS", 20), "Amiga", 0);
  const Entry amiga1 = entry(std::string("ad1.txt\0comment", 15), "MorphOS", 1);
  const Entry lhd_data = entry("hidden", "data under a directory's method", 1, "-lhd-");
  const Entry lhd = entry("dir", "", 1, "-lhd-");
  const Entry pms = entry("pmext.com", std::string(600, '\x90'), 0, "-pms-");
  const Entry pm0 = entry("pm.txt", "stored by PMarc", 0, "-pm0-");
  struct Member {
    const char* name;
    bool directory;
    const char* undecodable;  // can_decode's why, "" when it decodes
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<Member> members;
    bool lhasa;  // lhasa tests the archive clean
  } cases[] = {
      {"level 3", {level3, level3b}, {{"os2.txt", false, ""}, {"d/two.txt", false, ""}}, true},
      {"OS-9 level 2 two bytes short", {os9, os9b}, {{"os9.txt", false, ""}, {"b.txt", false, ""}}, false},
      {"OS-9 with a later extension", {os9crc, os9b}, {{"os9.txt", false, ""}, {"b.txt", false, ""}}, false},
      {"Amiga comments after a NUL", {amiga0, amiga1}, {{"ad.txt", false, ""}, {"ad1.txt", false, ""}}, true},
      {"-lhd- with data", {lhd, lhd_data}, {{"dir", true, ""}, {"hidden", false, "method -lhd-"}}, false},
      {"PMarc self-extractor", {pms, pm0}, {{"pmext.com", false, "method -pms-"}, {"pm.txt", false, ""}}, false},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    const std::string path = s / "forms.lzh", out = s / "out.lzh";
    put_file(path, lha_of(c.entries));
    Archive a;
    std::string reason, text;
    ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << c.what << ": " << reason;
    ASSERT_EQ(a.members.size(), c.members.size()) << c.what;
    Fd fd(open(path.c_str(), O_RDONLY));
    for (size_t i = 0; i < c.members.size(); ++i) {
      const ArchiveMember& m = a.members[i];
      EXPECT_EQ(m.name, c.members[i].name) << c.what;
      EXPECT_EQ(m.is_directory, c.members[i].directory) << c.what << " " << m.name;
      std::string why;
      EXPECT_EQ(lha_can_decode(m, &why), std::string(c.members[i].undecodable).empty()) << c.what << " " << m.name;
      if (!lha_can_decode(m, &why)) {
        EXPECT_EQ(why, c.members[i].undecodable) << c.what;
        continue;
      }
      std::string data;
      EXPECT_EQ(lha_extract(fd.fd, m, 1 << 20, &data, &reason), kArchiveOk)
          << c.what << " " << m.name << ": " << reason;
      EXPECT_EQ(data, m.is_directory ? "" : c.entries[i].packed) << c.what;
    }
    if (c.lhasa && have("lhasa")) {
      EXPECT_EQ(run("lhasa t " + path, &text), 0) << c.what << ": " << text;
    }
    write_without(path, {false, true}, out);
    Archive back;
    ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << c.what << ": " << reason;
    ASSERT_EQ(back.members.size(), 1u);
    EXPECT_EQ(back.members[0].name, c.members[1].name);
  }
}

// The same forms with a field that lies: each refused as damaged.
TEST(LhaHeaders, FormsThatLieAreRefused) {
  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    const char* what;
    Entry e;
    int short_by;  // the level 2 size short by this many bytes
    size_t at;     // a byte of the header changed by flip (kNone: none)
    char flip;
  } cases[] = {
      {"level 2 one byte short", entry("a.txt", "x", 2), 1, kNone, 0},
      {"level 2 three bytes short", entry("a.txt", "x", 2), 3, kNone, 0},
      {"level 2 two bytes short, its name changed", entry("a.txt", "x", 2), 2, 28, 0x20},
      {"level 3, its name changed", entry("a.txt", "x", 3), 0, 34, 0x20},
      {"level 3 word size 2", entry("a.txt", "x", 3), 0, 0, 4 ^ 2},
  };
  ScratchDir s;
  for (Case& c : cases) {
    c.e.short_by = c.short_by;
    std::string bytes = lha_of({c.e});
    if (c.at != kNone) bytes[c.at] ^= c.flip;
    put_file(s / "lie.lzh", bytes);
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(s / "lie.lzh", &a, &reason), kArchiveDamaged) << c.what << ": " << reason;
  }
}

}  // namespace

namespace {

// New bytes that replace a member, in a file of their own, with their CRCs.
struct NewBytes {
  NewBytes(const ScratchDir& s, const std::string& name, const std::string& data) : fd(-1) {
    put_file(s / name, data);
    fd.fd = open((s / name).c_str(), O_RDONLY);
  }
  ReplacedMember replacing(size_t index, const std::string& data) const {
    ReplacedMember r;
    r.index = index, r.fd = fd.fd, r.size = data.size();
    r.crc32 = crc32_update(kCrcStart, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ^ 0xFFFFFFFFu;
    r.crc16 = lha_crc16(data);
    return r;
  }
  Fd fd;
};

// Writes in (read into *a) to out with the members kept and replaced;
// the write's and the check's status, their reasons in *reason.
ArchiveStatus replace_into(const std::string& in, Archive* a, const std::vector<bool>& keep,
                           const std::vector<ReplacedMember>& replaced, const std::string& out, std::string* reason,
                           unsigned threads = 1) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  EXPECT_EQ(lha_read(ifd.fd, ArchiveLimits{}, a, reason), kArchiveOk) << *reason;
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ArchiveStatus status = lha_write_replacing(ifd.fd, *a, keep, replaced, ofd.fd, reason, threads);
  ArchiveLimits limits;
  limits.threads = threads;
  if (status == kArchiveOk) status = lha_verify_replacing(ifd.fd, *a, keep, replaced, ofd.fd, limits, reason);
  return status;
}

// The raw bytes of a member, header to data end, in the archive's bytes.
std::string raw_member(const std::string& bytes, const ArchiveMember& m) {
  return bytes.substr(static_cast<size_t>(m.local_offset), static_cast<size_t>(m.data_end - m.local_offset));
}

// Checks the archive written from in: the kept members that were not
// replaced byte for byte as in in, each replaced one (by its index in a)
// stored under its old name, time and header length and decoding to its
// new bytes.
void expect_written(const std::string& in, const Archive& a, const std::vector<bool>& keep,
                    const std::map<size_t, std::string>& replaced, const std::string& out, const std::string& what) {
  Archive back;
  std::string reason;
  ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << what << ": " << reason;
  ASSERT_EQ(back.members.size(), static_cast<size_t>(std::count(keep.begin(), keep.end(), true))) << what;
  const std::string original = get_file(in), written = get_file(out);
  Fd fd(open(out.c_str(), O_RDONLY));
  for (size_t i = 0, k = 0; i < a.members.size(); ++i) {
    if (!keep[i]) continue;
    const ArchiveMember& m = a.members[i];
    const ArchiveMember& w = back.members[k++];
    const auto data = replaced.find(i);
    if (data == replaced.end()) {
      EXPECT_TRUE(raw_member(written, w) == raw_member(original, m)) << what << ": " << m.name;
      continue;
    }
    EXPECT_EQ(w.name, m.name) << what;
    EXPECT_EQ(w.method_name, "-lh0-") << what;
    EXPECT_EQ(w.dos_time, m.dos_time) << what;
    EXPECT_EQ(w.dos_date, m.dos_date) << what;
    EXPECT_EQ(w.external_attributes, m.external_attributes) << what;
    EXPECT_EQ(written[static_cast<size_t>(w.local_offset) + 20], original[static_cast<size_t>(m.local_offset) + 20])
        << what << ": the header level";
    EXPECT_EQ(w.data_start - w.local_offset, m.data_start - m.local_offset) << what << ": the header's length";
    std::string got;
    EXPECT_EQ(lha_extract(fd.fd, w, 1 << 24, &got, &reason), kArchiveOk) << what << ": " << reason;
    EXPECT_TRUE(got == data->second) << what;
  }
}

// A member of archives jlha writes at each level, replaced by new bytes
// more, fewer and none, beside a member removed: lhasa and jlha test the
// result clean and extract every other member as it was.
TEST(LhaReplace, ReplacedMembersReadBackWithLhasaAndJlha) {
  if (!have("jlha") || !have("lhasa")) GTEST_SKIP() << "jlha (Debian jlha-utils) or lhasa is not installed";
  ScratchDir s;
  const std::pair<int, std::string> forms[] = {{0, "5"}, {1, "5"}, {2, "5"}, {1, "0"}};
  const std::string datas[] = {noise(150000), "a few new bytes", ""};
  for (const auto& [level, method] : forms) {
    const std::string in = make_lha(s, level, method), out = s / "out.lzh";
    for (const std::string& data : datas) {
      const std::string what = "level " + std::to_string(level) + " -lh" + method + "-, " +
                               std::to_string(data.size()) + " new bytes";
      NewBytes fresh(s, "new.bin", data);
      const std::vector<bool> keep = {false, true, true, true};
      Archive a;
      std::string reason, text;
      ASSERT_EQ(replace_into(in, &a, keep, {fresh.replacing(1, data)}, out, &reason), kArchiveOk)
          << what << ": " << reason;
      EXPECT_EQ(run("lhasa t " + out, &text), 0) << what << ": " << text;
      EXPECT_EQ(run("jlha -t " + out, &text), 0) << what << ": " << text;
      for (size_t i = 0; i < kFiles.size(); ++i) {
        run("lhasa -pq " + out + " " + kFiles[i].name + " >" + s / "p" + " 2>/dev/null");
        const std::string expected = !keep[i] ? "" : i == 1 ? data : kFiles[i].data;
        EXPECT_TRUE(get_file(s / "p") == expected) << what << ": " << kFiles[i].name;
      }
      expect_written(in, a, keep, {{1, data}}, out, what);
    }
  }
}

// The header forms of other archivers made over in their own form: level
// 3, LHa for OS-9's short level 2 size, Amiga's comment after the name, a
// level 2 header with 64-bit sizes (made new too) and a header CRC before
// a later extension.
TEST(LhaReplace, OtherArchiversHeaderFormsAreMadeOverInTheirOwnForm) {
  Entry os9 = entry("os9.txt", "LHa 2.01 for OS-9/68k", 2);
  os9.short_by = 2;
  Entry sized = entry("big.txt", "sizes in 64 bits", 2);
  sized.extensions = {std::string("\x42") + le(16, 8) + le(16, 8), std::string("\x50") + std::string("\xa4\x81", 2)};
  const struct Case {
    const char* what;
    Entry first;
    bool lhasa;  // lhasa tests the form
  } cases[] = {
      {"level 3", entry("os2.txt", "LHA for OS/2 2.08", 3), true},
      {"OS-9 level 2 two bytes short", os9, false},
      {"Amiga comment after a NUL", entry(std::string("ad.txt\0Visit our BBS", 20), "Amiga", 0), true},
      {"MorphOS level 1 comment", entry(std::string("ad1.txt\0comment", 15), "MorphOS", 1), true},
      {"level 2 with 64-bit sizes", sized, true},
  };
  ScratchDir s;
  const std::string data = noise(5000);
  NewBytes fresh(s, "new.bin", data);
  for (const Case& c : cases) {
    const std::string in = s / "forms.lzh", out = s / "out.lzh";
    put_file(in, lha_of({c.first, entry("second.txt", "stays", c.first.level)}));
    Archive a;
    std::string reason, text;
    ASSERT_EQ(replace_into(in, &a, {true, true}, {fresh.replacing(0, data)}, out, &reason), kArchiveOk)
        << c.what << ": " << reason;
    expect_written(in, a, {true, true}, {{0, data}}, out, c.what);
    if (c.lhasa) {
      EXPECT_EQ(run("lhasa t " + out, &text), 0) << c.what << ": " << text;
    }
    const std::string written = get_file(out);
    const size_t sizes_at = written.find("\x42" + le(16, 8));
    if (!c.first.extensions.empty()) {
      ASSERT_NE(written.find('\x42'), std::string::npos);
      EXPECT_EQ(sizes_at, std::string::npos) << "the 64-bit sizes were left as they were";
      EXPECT_NE(written.find("\x42" + le(data.size(), 8) + le(data.size(), 8)), std::string::npos);
    }
  }
}

// A large archive copied on threads is the one copied on one thread, the
// replaced member's room left between parts.
TEST(LhaReplace, ALargeArchiveOnThreadsIsWrittenAsOnOne) {
  ScratchDir s;
  std::vector<Entry> entries;
  for (int i = 0; i < 6; ++i) entries.push_back(entry("m" + std::to_string(i) + ".bin", noise(3u << 20) + char('a' + i), 1));
  const std::string in = s / "large.lzh";
  put_file(in, lha_of(entries));
  const std::string data = noise(5u << 20);
  NewBytes fresh(s, "new.bin", data);
  const std::vector<bool> keep = {true, true, false, true, true, true};
  std::string written[2];
  for (unsigned threads : {1u, 4u}) {
    Archive a;
    std::string reason;
    const std::string out = s / ("out" + std::to_string(threads) + ".lzh");
    ASSERT_EQ(replace_into(in, &a, keep, {fresh.replacing(3, data), fresh.replacing(0, "")}, out, &reason, threads),
              kArchiveOk)
        << threads << ": " << reason;
    written[threads == 1 ? 0 : 1] = get_file(out);
  }
  EXPECT_TRUE(written[0] == written[1]);
  Archive back;
  std::string reason;
  ASSERT_EQ(read_path(s / "out1.lzh", &back, &reason), kArchiveOk) << reason;
  ASSERT_EQ(back.members.size(), 5u);
  EXPECT_EQ(back.members[0].uncompressed_size, 0u);
  EXPECT_EQ(back.members[2].uncompressed_size, data.size());
  Archive a;
  ASSERT_EQ(read_path(in, &a, &reason), kArchiveOk) << reason;
  expect_written(in, a, keep, {{0, ""}, {3, data}}, s / "out4.lzh", "on 4 threads");
}

// The check of a replacing write catches a replaced member that is not its
// new bytes: a byte of them changed after the write, a CRC-16 or CRC-32
// given that is not theirs, other bytes or another size than written.
TEST(LhaReplace, TheCheckRefusesAReplacedMemberThatIsNotItsNewBytes) {
  ScratchDir s;
  const std::string in = s / "in.lzh", out = s / "out.lzh";
  put_file(in, lha_of({entry("a.txt", "first", 2), entry("b.bin", noise(4000), 2), entry("c.txt", "last", 2)}));
  const std::string data = noise(9000), other = noise(8999) + "!";
  NewBytes fresh(s, "new.bin", data), changed(s, "other.bin", other);
  const ReplacedMember good = fresh.replacing(1, data);
  ReplacedMember bad_crc16 = good, bad_crc32 = good, other_bytes = changed.replacing(1, other), shorter = good;
  bad_crc16.crc16 ^= 1;
  bad_crc32.crc32 ^= 1;
  other_bytes.crc16 = good.crc16, other_bytes.crc32 = good.crc32;
  shorter.size -= 1;
  const struct Case {
    const char* what;
    ReplacedMember written, checked;
    bool flip;  // a byte of the written member's data changed after the write
    const char* says;
  } cases[] = {
      {"a byte of the new bytes changed", good, good, true, "does not hold its new bytes"},
      {"a CRC-16 not theirs", bad_crc16, bad_crc16, false, "CRC-16"},
      {"a CRC-32 not theirs", bad_crc32, bad_crc32, false, "CRC-32"},
      {"other bytes than written", good, other_bytes, false, "does not hold its new bytes"},
      {"another size than written", good, shorter, false, "differs"},
  };
  for (const Case& c : cases) {
    Fd ifd(open(in.c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(lha_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    {
      Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
      ASSERT_EQ(lha_write_replacing(ifd.fd, a, {true, true, true}, {c.written}, ofd.fd, &reason), kArchiveOk) << reason;
    }
    if (c.flip) {
      std::string bytes = get_file(out);
      bytes[static_cast<size_t>(a.members[1].data_start) + 4500] ^= 0x20;
      put_file(out, bytes);
    }
    Fd ofd(open(out.c_str(), O_RDONLY));
    EXPECT_EQ(lha_verify_replacing(ifd.fd, a, {true, true, true}, {c.checked}, ofd.fd, ArchiveLimits{}, &reason),
              kArchiveDamaged)
        << c.what;
    EXPECT_NE(reason.find(c.says), std::string::npos) << c.what << ": " << reason;
  }
}

// Replacements that cannot be are refused before anything is written: a
// member that is not there, not kept, a directory, named twice, new bytes
// without a file, and more than an LHA header's sizes hold.
TEST(LhaReplace, ReplacementsThatCannotBeAreRefusedBeforeAnyWrite) {
  ScratchDir s;
  const std::string in = s / "in.lzh", out = s / "out.lzh";
  put_file(in, lha_of({entry("a.txt", "first", 1), entry("dir", "", 1, "-lhd-"), entry("c.txt", "last", 1)}));
  NewBytes fresh(s, "new.bin", "new");
  const ReplacedMember a_txt = fresh.replacing(0, "new");
  ReplacedMember past = a_txt, dir = a_txt, no_file = a_txt, huge = a_txt;
  past.index = 3, dir.index = 1, no_file.fd = -1, huge.size = uint64_t{5} << 30;
  const struct Case {
    const char* what;
    std::vector<ReplacedMember> replaced;
    std::vector<bool> keep;
    ArchiveStatus status;
  } cases[] = {
      {"no such member", {past}, {true, true, true}, kArchiveBadArgument},
      {"a member not kept", {a_txt}, {false, true, true}, kArchiveBadArgument},
      {"a directory", {dir}, {true, true, true}, kArchiveBadArgument},
      {"named twice", {a_txt, a_txt}, {true, true, true}, kArchiveBadArgument},
      {"no file", {no_file}, {true, true, true}, kArchiveBadArgument},
      {"5 GiB of new bytes", {huge}, {true, true, true}, kArchiveUnsupported},
      {"a keep list too short", {a_txt}, {true, true}, kArchiveBadArgument},
  };
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(lha_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  for (const Case& c : cases) {
    Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(lha_write_replacing(ifd.fd, a, c.keep, c.replaced, ofd.fd, &reason), c.status) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(get_file(out), "") << c.what;
    EXPECT_EQ(lha_verify_replacing(ifd.fd, a, c.keep, c.replaced, ofd.fd, ArchiveLimits{}, &reason), c.status)
        << c.what;
  }
}

}  // namespace
