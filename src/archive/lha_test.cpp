// The LHA reader, decoder and writer against archives that jlha writes at
// header levels 0, 1 and 2, with a self-extractor's stub and damaged copies;
// what the writer writes is tested by lhasa and jlha.
#include "archive/lha.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_io.h"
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

bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null") == 0; }

// Text that compresses, and bytes that do not.
std::string text_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the BBS ad text\r\n";
  return s.substr(0, n);
}
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) x = x * 1103515245 + 12345, c = static_cast<char>(x >> 23);
  return s;
}

struct File {
  std::string name;
  std::string data;
};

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
  std::string archive = s / ("level" + std::to_string(level) + "-" + method + ".lzh");
  std::string out;
  EXPECT_EQ(run("cd " + src + " && jlha -c" + std::to_string(level) + (method == "0" ? "z" : "o" + method) + " " + archive + list, &out), 0)
      << out;
  return archive;
}

int read_path(const std::string& path, Archive* a, std::string* reason) {
  Fd fd(open(path.c_str(), O_RDONLY));
  if (fd.fd < 0) return -1;
  return lha_read(fd.fd, ArchiveLimits{}, a, reason);
}

// Writes the archive at in without the members not kept to out; verifies it.
void write_without(const std::string& in, const std::vector<bool>& keep, const std::string& out) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(lha_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(lha_write(ifd.fd, a, keep, ofd.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(lha_verify(ifd.fd, a, keep, ofd.fd, ArchiveLimits{}, &reason), kArchiveOk) << reason;
}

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
  ASSERT_EQ(a.members.size(), kFiles.size());
  EXPECT_EQ(a.stub_length, 0u);
  Fd fd(open(path.c_str(), O_RDONLY));
  for (size_t i = 0; i < kFiles.size(); ++i) {
    const ArchiveMember& m = a.members[i];
    std::string name = m.name;
    std::replace(name.begin(), name.end(), '\\', '/');  // level 0 keeps DOS separators
    EXPECT_EQ(name, kFiles[i].name);
    EXPECT_EQ(archive_base_name(m), kFiles[i].name.substr(kFiles[i].name.find_last_of('/') + 1));
    EXPECT_EQ(m.uncompressed_size, kFiles[i].data.size());
    EXPECT_FALSE(m.has_crc32);
    std::string data;
    EXPECT_EQ(lha_extract(fd.fd, m, 1 << 20, &data, &reason), kArchiveOk) << m.name << ": " << reason;
    EXPECT_EQ(data, kFiles[i].data) << m.name;
  }
  std::string data;
  EXPECT_EQ(lha_extract(fd.fd, a.members[1], 69999, &data, &reason), kArchiveTooBig);
  EXPECT_TRUE(data.empty());
}

TEST_P(LhaLevel, WrittenWithoutMembersTestsCleanWithLhasaAndJlha) {
  if (!have("lhasa")) GTEST_SKIP() << "lhasa is not installed";
  ScratchDir s;
  std::string path = make_lha(s, GetParam().first, GetParam().second);
  const std::vector<std::vector<bool>> keeps = {
      {true, true, true, true}, {false, true, true, true}, {true, false, true, false}, {false, false, false, false}};
  for (const std::vector<bool>& keep : keeps) {
    std::string out = s / "out.lzh", text;
    write_without(path, keep, out);
    EXPECT_EQ(run("lhasa t " + out, &text), 0) << text;
    EXPECT_EQ(run("jlha -t " + out, &text), 0) << text;
    for (size_t i = 0; i < kFiles.size(); ++i) {
      run("lhasa -pq " + out + " " + kFiles[i].name + " >" + s / "p" + " 2>/dev/null");
      EXPECT_EQ(get_file(s / "p"), keep[i] ? kFiles[i].data : "") << kFiles[i].name;
    }
    Archive back;
    std::string reason;
    ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << reason;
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
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                           std::string(90, 'd') + ".txt";
  const std::string src = s / "src";
  std::filesystem::create_directories(src + "/" + deep.substr(0, deep.rfind('/')));
  put_file(src + "/first.txt", "first");
  put_file(src + "/" + deep, "deep member");
  put_file(src + "/last.txt", "last");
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
    EXPECT_GT(a.members[1].data_start - a.members[1].local_offset, 512u) << level;
    Fd fd(open(path.c_str(), O_RDONLY));
    std::string data;
    EXPECT_EQ(lha_extract(fd.fd, a.members[2], 100, &data, &reason), kArchiveOk) << reason;
    EXPECT_EQ(data, "last");
  }
}

TEST(Lha, StubOfASelfExtractorIsFoundAndKept) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  std::string path = make_lha(s, 1);
  std::string stub = "MZ" + noise(1998);
  std::string sfx = s / "sfx.exe";
  put_file(sfx, stub + get_file(path));
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(sfx, &a, &reason), kArchiveOk) << reason;
  EXPECT_EQ(a.stub_length, stub.size());
  ASSERT_EQ(a.members.size(), kFiles.size());
  Fd fd(open(sfx.c_str(), O_RDONLY));
  const ProbeBid bid = probe(fd.fd, kProbeWhole);
  EXPECT_EQ(bid.place, kProbeAfterStub);
  EXPECT_EQ(bid.offset, stub.size());
  EXPECT_EQ(probe(fd.fd, kProbeStartOnly).place, kProbeNone);
  EXPECT_EQ(probed(fd.fd), kArchiveFormatLha);
  std::string out = s / "out.exe";
  write_without(sfx, {true, false, true, true}, out);
  EXPECT_EQ(get_file(out).substr(0, stub.size()), stub);
  write_without(sfx, {false, false, false, false}, out);
  EXPECT_EQ(get_file(out), stub + std::string(1, '\0'));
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
    std::string bad_sum = good, bad_size = good, trailing = good + "junk";
    bad_sum[level == 2 ? 32 : 23] ^= 0x55;  // a byte of the first header's name
    bad_size[7 + 3] = 0x7F;                 // a packed size past the end of the file
    const Case cases[] = {{"cut in the data", good.substr(0, good.size() / 2)},
                          {"cut in a header", good.substr(0, 30)},
                          {"header bytes changed", bad_sum},
                          {"packed size too large", bad_size},
                          {"bytes after the end", trailing}};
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

// Member data that lies: a changed byte fails the CRC-16; a cut stream comes short.
TEST(Lha, DamagedDataIsRefusedOnDecode) {
  if (!have("jlha")) GTEST_SKIP() << "jlha (Debian jlha-utils) is not installed";
  ScratchDir s;
  std::string path = make_lha(s, 2);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) {
    std::string bytes = get_file(path);
    const ArchiveMember& m = a.members[i];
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
    std::string h = "  -lh0-";
    for (int i = 0; i < 8; ++i) h.push_back(i == 0 || i == 4 ? 1 : 0);  // packed 1, original 1
    h += std::string("\0\0\0\0\x20\x00", 6);
    h.push_back(static_cast<char>(strlen(name)));
    h += name;
    h += std::string("\0\0", 2);
    h[0] = static_cast<char>(h.size() - 2);
    unsigned sum = 0;
    for (size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
    h[1] = static_cast<char>(sum);
    std::string path = s / "unsafe.lzh";
    put_file(path, h + "x" + std::string(1, '\0'));
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(path, &a, &reason), kArchiveUnsafe) << name << ": " << reason;
  }
}

TEST(Lha, OtherBytesAreNotLha) {
  ScratchDir s;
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
  keep[0] = false;
  write_without(in, keep, out);
  std::string written = get_file(out);
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(lha_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  // The middle of the largest kept member's data, where it lies in the output.
  const uint64_t shift = a.members[1].local_offset - a.members[0].local_offset;
  size_t largest = 1;
  for (size_t i = 1; i < a.members.size(); ++i)
    if (a.members[i].data_end - a.members[i].data_start > a.members[largest].data_end - a.members[largest].data_start)
      largest = i;
  const ArchiveMember& m = a.members[largest];
  ASSERT_GT(m.data_end, m.data_start);
  written[static_cast<size_t>(m.data_start + (m.data_end - m.data_start) / 2 - shift)] ^= 1;
  put_file(out, written);
  Fd ofd(open(out.c_str(), O_RDONLY));
  EXPECT_EQ(lha_verify(ifd.fd, a, keep, ofd.fd, ArchiveLimits{}, &reason), kArchiveDamaged);
  EXPECT_NE(reason.find("has other bytes"), std::string::npos) << reason;
}

}  // namespace
