// The ARJ reader, our decoders of methods 0 to 4 and the writer, against
// archives that the Debian arj program writes (and its self-extractor), and
// damaged, multi-volume and secured copies; what the writer writes is tested
// and extracted by arj.
#include "archive/arj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/arj_decode.h"
#include "scratch.h"

namespace {

// Runs the shell command; its exit status, and its output and errors in *out.
int run(const std::string& command, std::string* out = nullptr) { return run_command(command + " 2>&1", out); }

// The exit status alone answers: run adds its own 2>&1 after the redirect, so neither output nor
// errors of the lookup reach the test log.
bool have_arj() { return run("command -v arj >/dev/null") == 0; }

// Shared by noise and words, so what each returns depends on the calls made before it. The fixed
// start value makes the test files the same on each run as long as files() keeps its order.
uint32_t noise_state = 1;
std::string noise(size_t n) {
  std::string s(n, '\0');
  // The state is stepped before each byte, and bits 23 to 30 become the byte: the low bits of such
  // a generator repeat after short periods and would be easy to compress.
  for (char& c : s) noise_state = noise_state * 1103515245 + 12345, c = static_cast<char>(noise_state >> 23);
  return s;
}
// Words drawn at random: matches of every length and distance, many blocks.
std::string words(size_t n) {
  static const char* kWords[] = {"call", "our", "BBS", "today", "at", "300", "baud", "warez", "sysop", "node",
                                 "\r\n", "the", "best", "files", "in", "town", "ANSI", "art", "  ", "24h"};
  std::string s;
  while (s.size() < n) s += kWords[(noise_state = noise_state * 1103515245 + 12345) >> 27 & 15], s += ' ';
  // The loop adds whole words and a space, so it can overshoot n; the cut makes the size exact,
  // which the tests rely on.
  return s.substr(0, n);
}

// The name is both the path below src and the member name expected in the archive.
struct File {
  std::string name;
  std::string data;
};

// Built once on the first call, so what is archived and what is compared later are the same bytes.
// Tests address members by position and pass five keep flags, so a file added, removed or moved
// here changes them too. The set has short text, long repetitive text, noise that hardly packs, an
// empty file and a long run, which can be sent as matches at distance 0 where copy_match reads
// bytes it has just appended.
const std::vector<File>& files() {
  static const std::vector<File> kFiles = {
      {"a.txt", "hello world\n"},
      {"words.txt", words(300000)},
      {"d/c.bin", noise(3000)},
      {"e.txt", ""},
      {"run.txt", std::string(5000, 'x') + "y"},
  };
  return kFiles;
}

// arj's archive of the files with the method, and the archive comment when given.
std::string make_arj(const ScratchDir& s, int method, const std::string& comment = "", const std::string& name = "") {
  std::string src = s / "src", list;
  std::filesystem::create_directories(src + "/d");
  // The list keeps the order of files(), which gives the member order that the tests compare by
  // index.
  for (const File& f : files()) put_file(src + "/" + f.name, f.data), list += " " + f.name;
  std::string archive = s / (name.empty() ? "m" + std::to_string(method) + ".arj" : name);
  std::string option;
  if (!comment.empty()) put_file(s / "comment.txt", comment), option = " -z" + s / "comment.txt";
  std::string out;
  // Running from src keeps the stored names relative. The check is an EXPECT because ASSERT needs
  // a function returning void, so a path comes back even when arj fails.
  EXPECT_EQ(run("cd " + src + " && arj a -y -m" + std::to_string(method) + option + " " + archive + list, &out), 0)
      << out;
  return archive;
}

// Gives -1 when the file cannot be opened. The archive holds offsets into the file, so a test that
// extracts members opens the path again.
int read_path(const std::string& path, Archive* a, std::string* reason) {
  Fd fd(open(path.c_str(), O_RDONLY));
  if (fd.fd < 0) return -1;
  return arj_read(fd.fd, ArchiveLimits{}, a, reason);
}

// Reads, writes and verifies in one step. A failed ASSERT leaves only this function, and the
// calling test goes on. keep needs one flag for each member, in file order.
void write_without(const std::string& in, const std::vector<bool>& keep, bool keep_comment, const std::string& out) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(arj_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  // Opened for reading too because arj_verify reads the result back through the same descriptor;
  // truncated because callers reuse the path and arj_write needs an empty file.
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(arj_write(ifd.fd, a, keep, keep_comment, ofd.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(arj_verify(ifd.fd, a, keep, keep_comment, ofd.fd, ArchiveLimits{}, &reason), kArchiveOk) << reason;
}

class ArjMethod : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies need no check of their own.
    if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  }
};

TEST_P(ArjMethod, ListsAndDecodesWhatArjWrote) {
  ScratchDir s;
  std::string path = make_arj(s, GetParam());
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), files().size());
  Fd fd(open(path.c_str(), O_RDONLY));
  for (size_t i = 0; i < files().size(); ++i) {
    const File& f = files()[i];
    const ArchiveMember& m = a.members[i];
    EXPECT_EQ(m.name, f.name);
    EXPECT_EQ(m.uncompressed_size, f.data.size());
    EXPECT_EQ(m.crc32, crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size())));
    std::string data;
    EXPECT_EQ(arj_extract(fd.fd, m, 1 << 20, &data, &reason), kArchiveOk) << m.name << ": " << reason;
    // Compared with EXPECT_TRUE so that a mismatch does not print up to 300000 bytes.
    EXPECT_TRUE(data == f.data) << m.name << ", method " << m.method;
  }
  std::string data;
  // Member 1 is words.txt with 300000 bytes, so a bound of 299999 is one byte too small; the
  // output must then be left empty.
  EXPECT_EQ(arj_extract(fd.fd, a.members[1], 299999, &data, &reason), kArchiveTooBig);
  EXPECT_TRUE(data.empty());
}

TEST_P(ArjMethod, WrittenWithoutMembersTestsAndExtractsWithArj) {
  ScratchDir s;
  std::string path = make_arj(s, GetParam());
  // The sets keep everything, drop the first member, drop the last one, and drop all, so gaps at
  // both ends and in the middle are covered.
  const std::vector<std::vector<bool>> keeps = {{true, true, true, true, true},
                                                {false, true, false, true, true},
                                                {true, false, true, false, false},
                                                {false, false, false, false, false}};
  for (const std::vector<bool>& keep : keeps) {
    std::string out = s / "out.arj", text;
    write_without(path, keep, true, out);
    // arj lists an archive of no files but counts it as one error (it deletes such an archive itself).
    int rc = run("arj t -y " + out, &text);
    if (std::count(keep.begin(), keep.end(), true) == 0) {
      EXPECT_NE(text.find(" 0 file(s)"), std::string::npos) << text;
      EXPECT_NE(text.find("Found     1 error(s)"), std::string::npos) << text;
    } else {
      EXPECT_EQ(rc, 0) << text;
    }
    // Emptied for each set, since a file extracted in an earlier round would otherwise pass for
    // one kept in this round.
    std::filesystem::remove_all(s / "x");
    std::filesystem::create_directories(s / "x");
    if (std::count(keep.begin(), keep.end(), true) > 0) {
      EXPECT_EQ(run("arj x -y " + out + " " + s / "x" + "/", &text), 0) << text;
    }
    for (size_t i = 0; i < files().size(); ++i) {
      std::string got = s / ("x/" + files()[i].name);
      // Checked in both directions: a kept member must be there and a dropped one must not.
      EXPECT_EQ(std::filesystem::exists(got), keep[i]) << files()[i].name;
      if (keep[i]) {
        EXPECT_TRUE(get_file(got) == files()[i].data) << files()[i].name;
      }
    }
  }
}

// Runs each TEST_P above once per method, so all three decoding paths (stored, Huffman, integer
// codes) meet arj's own output.
INSTANTIATE_TEST_SUITE_P(Methods, ArjMethod, ::testing::Values(0, 1, 2, 3, 4));

// A member header longer than the reader's first read (a path of 496
// bytes) is read whole by the second, between short headers.
TEST(Arj, AHeaderLongerThanTheFirstReadIsReadWhole) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string src = s / "src";
  // 200 + 1 + 200 + 1 + 90 + 4 = 496 bytes, split into directories because file systems commonly
  // limit one path component to 255 bytes.
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(90, 'c') + ".txt";
  std::filesystem::create_directories(src + "/" + deep.substr(0, deep.rfind('/')));
  put_file(src + "/first.txt", "first");
  put_file(src + "/" + deep, "deep member");
  put_file(src + "/last.txt", "last");
  std::string out;
  ASSERT_EQ(run("cd " + src + " && arj a -y -m1 " + s / "deep.arj" + " first.txt " + deep + " last.txt", &out), 0)
      << out;
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(s / "deep.arj", &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 3u);
  EXPECT_EQ(a.members[1].name, deep);
  // This difference is the size of the whole header. The name takes 496 bytes, so just over 16
  // bytes of other fields bring it past 512.
  EXPECT_GT(a.members[1].data_start - a.members[1].local_offset, 512u);
  EXPECT_EQ(a.members[2].name, "last.txt");
}

TEST(Arj, CommentIsTheArchiveCommentAndCanBeDropped) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  // The line ending belongs to the comment: the comparison below fails if the reader trims it.
  std::string comment = "Call The Ad Board! 555-0100\r\n";
  std::string path = make_arj(s, 1, comment);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  EXPECT_EQ(a.comment, comment);
  // comment_offset must point at the comment's raw bytes in the file itself.
  EXPECT_EQ(get_file(path).substr(a.comment_offset, a.comment.size()), a.comment);
  for (bool keep_comment : {true, false}) {
    std::string out = s / "out.arj", text;
    write_without(path, {true, true, false, true, true}, keep_comment, out);
    EXPECT_EQ(run("arj t -y " + out, &text), 0) << text;
    EXPECT_EQ(run("arj l " + out, &text), 0);
    EXPECT_EQ(text.find("Ad Board") != std::string::npos, keep_comment) << text;
    Archive back;
    ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << reason;
    EXPECT_EQ(back.comment, keep_comment ? a.comment : "");
  }
}

TEST(Arj, SelfExtractorStubIsFoundAndKept) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string src = s / "src";
  // Called for the source files it leaves in src; its archive is not used here.
  make_arj(s, 1);
  std::string sfx = s / "sfx.exe", text;
  ASSERT_EQ(run("cd " + src + " && arj a -y -je " + sfx + " a.txt words.txt", &text), 0) << text;
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(sfx, &a, &reason), kArchiveOk) << reason;
  // A plain archive would have no stub, so this shows that the main header was found further into
  // the file.
  EXPECT_GT(a.stub_length, 1000u);
  ASSERT_EQ(a.members.size(), 2u);
  std::string out = s / "out.exe";
  write_without(sfx, {false, true}, true, out);
  EXPECT_EQ(get_file(out).substr(0, a.stub_length), get_file(sfx).substr(0, a.stub_length));
  EXPECT_EQ(run("arj t -y " + out, &text), 0) << text;
}

// A garbled archive is read: its garbled members are encrypted and not
// decoded, its plain ones decode, and a rewrite keeps the garbled bytes as
// they are (arj tests them with the password).
TEST(Arj, GarbledMembersAreListedAsEncryptedAndKept) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string src = s / "src", text;
  make_arj(s, 1);
  const std::string path = s / "g.arj";
  ASSERT_EQ(run("cd " + src + " && arj a -y -m1 -gsecret " + path + " a.txt words.txt", &text), 0) << text;
  ASSERT_EQ(run("cd " + src + " && arj a -y -m1 " + path + " run.txt", &text), 0) << text;
  Fd fd(open(path.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd.fd, kArchiveFormatArj, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const ArchiveMember& m = a.members[i];
    const bool garbled = i < 2;
    EXPECT_EQ(m.encrypted, garbled) << m.name;
    EXPECT_EQ(m.undecodable, garbled ? "garbled" : "") << m.name;
    MemberTest test;
    EXPECT_EQ(archive_test_member(fd.fd, a, m, 0, &test, &reason), garbled ? kArchiveUnsupported : kArchiveOk)
        << m.name << ": " << reason;
    std::string data;
    EXPECT_EQ(arj_extract(fd.fd, m, 1 << 20, &data, &reason), garbled ? kArchiveUnsupported : kArchiveOk) << m.name;
  }
  EXPECT_EQ(a.members[0].crc32, crc32(0, reinterpret_cast<const Bytef*>("hello world\n"), 12));
  write_without(path, {false, true, true}, true, s / "out.arj");
  EXPECT_EQ(run("arj t -y -gsecret " + s / "out.arj", &text), 0) << text;
  EXPECT_NE(run("arj t -y -gwrong " + s / "out.arj", &text), 0) << text;
}

// A stub of any length before the main header is found by the scan, a
// header across the scan's chunks among them, and bid on as after a stub.
TEST(Arj, AStubOfAnyLengthIsFound) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string good = get_file(make_arj(s, 1));
  const size_t chunk = size_t{1} << 20;
  for (size_t stub : {size_t{1}, size_t{300} << 10, chunk - 20, chunk - 1, chunk, chunk + 1, 3 * chunk + 7}) {
    // A stub of noise with stray header ids in it, none a main header.
    std::string bytes = noise(stub);
    for (size_t i = 1; i + 2 < stub; i += 4099) bytes[i] = '\x60', bytes[i + 1] = '\xea';
    bytes += good;
    put_file(s / "sfx.exe", bytes);
    Fd fd(open((s / "sfx.exe").c_str(), O_RDONLY));
    ArchiveFormat format = kArchiveFormatUnknown;
    std::string reason;
    ASSERT_EQ(archive_probe(fd.fd, &format, &reason), kArchiveOk) << reason;
    EXPECT_EQ(format, kArchiveFormatArj) << stub;
    std::string head = bytes.substr(0, std::min<size_t>(bytes.size(), kProbeHead));
    const ProbeBid bid = arj_probe(ProbeInput{fd.fd, bytes.size(), head}, kProbeWhole);
    EXPECT_EQ(bid.place, kProbeAfterStub) << stub;
    EXPECT_EQ(bid.offset, stub);
    Archive a;
    ASSERT_EQ(arj_read(fd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << stub << ": " << reason;
    EXPECT_EQ(a.stub_length, stub);
    EXPECT_EQ(a.members.size(), files().size());
  }
  put_file(s / "plain.bin", noise(2 * chunk + 5));
  Fd fd(open((s / "plain.bin").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  EXPECT_EQ(arj_read(fd.fd, ArchiveLimits{}, &a, &reason), kArchiveNotFormat) << reason;
}

// Sets flags in the main header of the ARJ bytes and makes its CRC-32 anew.
std::string with_main_flags(std::string bytes, uint8_t flags) {
  // The basic header's size is in bytes 2 and 3, low byte first: 0x2A 0x01 gives 0x2A + 0x100 =
  // 298. The casts keep bytes from 0x80 up from turning negative.
  size_t basic = static_cast<unsigned char>(bytes[2]) | static_cast<unsigned char>(bytes[3]) << 8;
  bytes[8] = static_cast<char>(bytes[8] | flags);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 4), static_cast<uInt>(basic));
  // The CRC-32 covers the basic header from offset 4 and follows it directly, low byte first. With
  // the old value the archive would count as damaged, not as unsupported.
  for (int i = 0; i < 4; ++i) bytes[4 + basic + i] = static_cast<char>(crc >> (8 * i));
  return bytes;
}

// Sets byte index of the basic header at offset header of the ARJ bytes and
// makes that header's CRC-32 anew.
std::string with_header_byte(std::string bytes, size_t header, size_t index, uint8_t value) {
  size_t basic = static_cast<unsigned char>(bytes[header + 2]) | static_cast<unsigned char>(bytes[header + 3]) << 8;
  bytes[header + 4 + index] = static_cast<char>(value);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + header + 4), static_cast<uInt>(basic));
  for (int i = 0; i < 4; ++i) bytes[header + 4 + basic + i] = static_cast<char>(crc >> (8 * i));
  return bytes;
}

// A stub that holds an ARJ archive whose first header arj takes for a main
// header though its type or fixed size is wrong (arj lists and extracts
// the members after it), or holds a member header alone: the read starts
// at that first header whose CRC-32 holds and refuses it, never passing
// over those members to the archive after the stub.
TEST(Arj, AHeaderInTheStubThatArjStartsAtIsNotPassedOver) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string good = get_file(make_arj(s, 1));
  const size_t main_length = 4 + (static_cast<unsigned char>(good[2]) | static_cast<unsigned char>(good[3]) << 8) + 4 + 2;
  struct Case {
    const char* what;
    std::string earlier;
    bool arj_lists;  // arj lists the earlier archive's members
  } cases[] = {
      {"main header of file type 0", with_header_byte(good, 0, 6, 0), true},
      {"main header's fixed part 29 bytes", with_header_byte(good, 0, 0, 29), true},
      {"member headers without a main header", good.substr(main_length), false},
  };
  for (const Case& c : cases) {
    const std::string bytes = "MZ" + noise(500) + c.earlier + good;
    put_file(s / "sfx.exe", bytes);
    Fd fd(open((s / "sfx.exe").c_str(), O_RDONLY));
    ArchiveFormat format = kArchiveFormatUnknown;
    std::string reason, text;
    ASSERT_EQ(archive_probe(fd.fd, &format, &reason), kArchiveOk) << reason;
    EXPECT_EQ(format, kArchiveFormatArj) << c.what;
    Archive a;
    EXPECT_EQ(arj_read(fd.fd, ArchiveLimits{}, &a, &reason), kArchiveDamaged) << c.what << ": " << reason;
    EXPECT_TRUE(a.members.empty()) << c.what;
    if (c.arj_lists) {
      run("arj l " + s / "sfx.exe", &text);
      EXPECT_NE(text.find("words.txt"), std::string::npos) << c.what << ": " << text;
    }
  }
}

// A chapter archive (one path in two chapters, a chapter label after each
// chapter) is read, its labels as entries without data, and a rewrite
// without one version tests with arj; one path twice in one chapter is a
// duplicate.
TEST(Arj, ChapterArchivesAreRead) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string src = s / "src", text;
  make_arj(s, 1);
  const std::string path = s / "c.arj";
  ASSERT_EQ(run("cd " + src + " && arj a -y " + path + " a.txt && arj cc -y " + path + " && arj ac -y " + path +
                    " run.txt && echo changed > a.txt && arj ac -y " + path + " a.txt",
                &text),
            0)
      << text;
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  std::vector<std::string> names;
  for (const ArchiveMember& m : a.members) {
    names.push_back(m.name);
    EXPECT_EQ(m.is_directory, m.name[0] == '<') << m.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "<<<001>>>", "run.txt", "<<<002>>>", "a.txt", "<<<003>>>"}));
  write_without(path, {false, true, true, true, true, true}, true, s / "out.arj");
  EXPECT_EQ(run("arj t -y " + s / "out.arj", &text), 0) << text;
  // The first a.txt made a member of chapters 1 to 3.
  const std::string both = with_header_byte(get_file(path), a.members[0].local_offset, 29, 3);
  put_file(s / "both.arj", both);
  Archive b;
  EXPECT_EQ(read_path(s / "both.arj", &b, &reason), kArchiveUnsafe);
  EXPECT_EQ(reason, "duplicate member path: \"a.txt\" and \"a.txt\"");
}

// An entry flagged as a directory or label that carries data is a file: its
// data is decoded like any other member's.
TEST(Arj, ADirectoryWithDataIsAFile) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string good = get_file(make_arj(s, 1));
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(s / "m1.arj", &a, &reason), kArchiveOk) << reason;
  for (uint8_t type : {3, 4, 5}) {
    std::string bytes = with_header_byte(good, a.members[0].local_offset, 6, type);
    bytes = with_header_byte(bytes, a.members[3].local_offset, 6, type);  // e.txt, empty
    put_file(s / "dir.arj", bytes);
    Archive b;
    ASSERT_EQ(read_path(s / "dir.arj", &b, &reason), kArchiveOk) << reason;
    EXPECT_FALSE(b.members[0].is_directory) << int{type};
    EXPECT_TRUE(b.members[3].is_directory) << int{type};
    Fd fd(open((s / "dir.arj").c_str(), O_RDONLY));
    std::string data;
    EXPECT_EQ(arj_extract(fd.fd, b.members[0], 1 << 20, &data, &reason), kArchiveOk) << reason;
    EXPECT_EQ(data, files()[0].data);
  }
}

TEST(Arj, MultiVolumeAndSecuredArchivesAreRefused) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string src = s / "src", text;
  make_arj(s, 1);
  // Method 0 stores the 300000 bytes unpacked, so they cannot fit in one 50k volume and vol.arj is
  // only the first.
  ASSERT_EQ(run("cd " + src + " && arj a -y -m0 -v50k " + s / "vol.arj" + " words.txt", &text), 0) << text;
  std::string good = get_file(s / "m1.arj");
  put_file(s / "secured.arj", with_main_flags(good, 0x40));
  put_file(s / "old-secured.arj", with_main_flags(good, 0x02));
  for (const char* name : {"vol.arj", "secured.arj", "old-secured.arj"}) {
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(s / name, &a, &reason), kArchiveUnsupported) << name << ": " << reason;
    EXPECT_TRUE(a.members.empty());
  }
}

TEST(Arj, DamagedArchivesAreRefused) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string good = get_file(make_arj(s, 1));
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(s / "m1.arj", &a, &reason), kArchiveOk) << reason;
  const ArchiveMember& second = a.members[1];
  std::string bad_crc = good, bad_size = good;
  bad_crc[second.local_offset + 40] ^= 0x01;         // a name byte of a local header
  bad_size[second.local_offset + 4 + 12 + 3] = 0x7F;  // packed size past the end (the CRC no longer matches either)
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {{"cut in the data", good.substr(0, good.size() / 2)},
                        {"cut in a header", good.substr(0, second.local_offset + 10)},
                        {"no end marker", good.substr(0, good.size() - 4)},
                        {"local header changed", bad_crc},
                        {"packed size changed", bad_size},
                        {"a header after the end", good + good.substr(second.local_offset, 80)},
                        {"an archive after the end", good + "junk" + good}};
  for (const Case& c : cases) {
    put_file(s / "bad.arj", c.bytes);
    Archive b;
    EXPECT_EQ(read_path(s / "bad.arj", &b, &reason), kArchiveDamaged) << c.what;
    EXPECT_TRUE(b.members.empty());
  }
}

// Bytes after the end marker that hold no ARJ header are the archive's
// trailing bytes: a rewrite keeps them, and its check sees them changed.
TEST(Arj, TrailingBytesAreKeptInARewrite) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string good = get_file(make_arj(s, 1));
  for (const std::string& tail : {std::string("more"), std::string(3000, '\0'), words(3 << 20) + "\x60\xea\x00\x00"}) {
    put_file(s / "tail.arj", good + tail);
    Archive a;
    std::string reason, text;
    ASSERT_EQ(read_path(s / "tail.arj", &a, &reason), kArchiveOk) << reason;
    EXPECT_EQ(a.trailing_length, tail.size());
    write_without(s / "tail.arj", {true, false, true, true, true}, true, s / "out.arj");
    const std::string out = get_file(s / "out.arj");
    EXPECT_TRUE(out.substr(out.size() - tail.size()) == tail);
    EXPECT_EQ(run("arj t -y " + s / "out.arj", &text), 0) << text;
    std::string changed = out;
    changed.back() ^= 1;
    put_file(s / "changed.arj", changed);
    Fd in(open((s / "tail.arj").c_str(), O_RDONLY)), written(open((s / "changed.arj").c_str(), O_RDONLY));
    EXPECT_EQ(arj_verify(in.fd, a, {true, false, true, true, true}, true, written.fd, ArchiveLimits{}, &reason),
              kArchiveDamaged);
    EXPECT_EQ(reason, "the written archive has other bytes after its end marker");
  }
}

// Packed data changed in the middle: the decoder or the CRC-32 tells it.
TEST(Arj, DamagedDataIsRefusedOnDecode) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  // One method for each of the two decoders.
  for (int method : {1, 4}) {
    std::string path = make_arj(s, method);
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
    // Member 3 is empty and is left out: it has no packed byte to change.
    for (size_t i : {size_t{1}, size_t{2}, size_t{4}}) {
      std::string bytes = get_file(path);
      const ArchiveMember& m = a.members[i];
      // Flips one bit halfway through the packed data, for data from 100 to 200 at byte 150. The
      // headers stay as they were, so the member read from the good file still fits.
      bytes[m.data_start + (m.data_end - m.data_start) / 2] ^= 0x10;
      put_file(s / "bad.arj", bytes);
      Fd fd(open((s / "bad.arj").c_str(), O_RDONLY));
      std::string data;
      EXPECT_EQ(arj_extract(fd.fd, m, 1 << 20, &data, &reason), kArchiveDamaged) << m.name << ", method " << method;
      EXPECT_TRUE(data.empty());
    }
  }
}

// What a decoder handed over: bytes, CRC-32 and the largest piece.
struct Taken {
  uint64_t size = 0;
  uint32_t crc = 0;
  size_t largest = 0;
};

ArchiveStatus take_piece(void* context, const unsigned char* data, size_t size, std::string*) {
  Taken* t = static_cast<Taken*>(context);
  t->size += size;
  t->crc = static_cast<uint32_t>(crc32(t->crc, data, static_cast<uInt>(size)));
  t->largest = std::max(t->largest, size);
  return kArchiveOk;
}

// A member larger than any in-memory bound decodes streamed, in pieces no
// larger than the window, to its size and CRC-32, and tests through the
// format table.
TEST(ArjDecode, AMemberLargerThanTheExtractBoundStreams) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string big = words(17u << 20), text;
  put_file(s / "big.txt", big);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size())));
  for (int method : {0, 4}) {
    std::string path = s / ("big" + std::to_string(method) + ".arj");
    ASSERT_EQ(run("cd " + s.path + " && arj a -y -m" + std::to_string(method) + " " + path + " big.txt", &text), 0)
        << text;
    Fd fd(open(path.c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(archive_read(fd.fd, kArchiveFormatArj, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    Taken taken;
    ASSERT_EQ(arj_decode_member(fd.fd, a.members[0], DecodeSink{&taken, take_piece}, &reason), kArchiveOk) << reason;
    EXPECT_EQ(taken.size, big.size());
    EXPECT_EQ(taken.crc, crc);
    EXPECT_LE(taken.largest, size_t{64} << 10);
    MemberTest test;
    EXPECT_EQ(archive_test_member(fd.fd, a, a.members[0], 5, &test, &reason), kArchiveOk) << reason;
    EXPECT_EQ(test.size, big.size());
    EXPECT_EQ(test.head, big.substr(0, 5));
  }
}

// Packed bytes cut short are refused as damaged: the decoder reads only the
// range it is given (a read past it would fail as an I/O error), and a
// stream whose bits run out is no whole stream.
TEST(ArjDecode, PackedBytesCutShortAreDamaged) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  for (int method : {1, 2, 3, 4}) {
    std::string path = make_arj(s, method);
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
    const ArchiveMember& m = a.members[1];
    const std::string packed = get_file(path).substr(m.data_start, m.compressed_size);
    for (size_t cut : {size_t{0}, size_t{1}, packed.size() / 2, packed.size() - 8}) {
      put_file(s / "packed", packed.substr(0, cut));
      Fd fd(open((s / "packed").c_str(), O_RDONLY));
      Taken taken;
      EXPECT_EQ(arj_decode_stream(m.method, fd.fd, 0, cut, m.uncompressed_size, DecodeSink{&taken, take_piece}, &reason),
                kArchiveDamaged)
          << "method " << method << " cut to " << cut << ": " << reason;
    }
    Fd fd(open(path.c_str(), O_RDONLY));
    Taken taken;
    EXPECT_EQ(arj_decode_stream(m.method, fd.fd, m.data_start, m.compressed_size, m.uncompressed_size,
                                DecodeSink{&taken, take_piece}, &reason),
              kArchiveOk)
        << reason;
    EXPECT_EQ(taken.crc, m.crc32);
  }
}

// A sink that stops the decoding has its status and reason returned as they are.
TEST(ArjDecode, ASinkThatStopsEndsTheDecoding) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  std::string path = make_arj(s, 1);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
  Fd fd(open(path.c_str(), O_RDONLY));
  int calls = 0;
  auto stop = [](void* context, const unsigned char*, size_t, std::string* why) {
    ++*static_cast<int*>(context);
    *why = "stopped here";
    return kArchiveTooBig;
  };
  EXPECT_EQ(arj_decode_member(fd.fd, a.members[1], DecodeSink{&calls, stop}, &reason), kArchiveTooBig);
  EXPECT_EQ(reason, "stopped here");
  EXPECT_EQ(calls, 1);
}

// Streams the decoder must refuse without reading outside them.
TEST(ArjDecode, MalformedStreamsAreRefused) {
  struct Case {
    int method;
    std::string in;
    size_t out_size;
    int status;
  };
  // Eight 0xff bytes give a block of 65535 codes, then a table count of 31, above the 19 allowed.
  // In 0x80 0x00, bits 1, 0, 0 make the value 1, a match of 1 - 1 + 3 = 3 bytes at distance 0 with
  // nothing decoded yet. In 0x30 the first 0 bit announces a literal, whose 8 bits already need a
  // ninth bit; zeros fill in until 8 bytes are out, and only the final past_end check refuses the
  // stream.
  const Case cases[] = {
      {1, "", 10, kArchiveDamaged},                       // no bits at all: block size 0
      {1, std::string(8, '\xff'), 100, kArchiveDamaged},  // tables that are not prefix codes
      {4, std::string("\x80\x00", 2), 4, kArchiveDamaged},  // a match before the start
      {0, "abc", 4, kArchiveDamaged},                     // stored sizes differ
      {5, "abc", 3, kArchiveUnsupported},
      {4, std::string(1, '\x30'), 8, kArchiveDamaged},    // literals past the packed bytes
  };
  for (const Case& c : cases) {
    std::string out, reason;
    EXPECT_EQ(arj_decode(c.method, reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), c.out_size, &out,
                         &reason),
              c.status)
        << "method " << c.method << " on " << c.in.size() << " bytes";
    EXPECT_TRUE(out.empty());
  }
}

// New bytes that replace a member, in a file of their own, with their CRC-32.
struct NewBytes {
  NewBytes(const ScratchDir& s, const std::string& name, const std::string& data) : fd(-1) {
    put_file(s / name, data);
    fd.fd = open((s / name).c_str(), O_RDONLY);
  }
  ReplacedMember replacing(size_t index, const std::string& data) const {
    ReplacedMember r;
    r.index = index, r.fd = fd.fd, r.size = data.size();
    r.crc32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return r;
  }
  Fd fd;
};

// The raw bytes of a member, headers to data end, in the archive's bytes.
std::string raw_member(const std::string& bytes, const ArchiveMember& m) {
  return bytes.substr(static_cast<size_t>(m.local_offset), static_cast<size_t>(m.data_end - m.local_offset));
}

// Writes in (read into *a) to out with the members kept and replaced, and
// checks it; the first status that is not ok, its reason in *reason.
ArchiveStatus replace_into(const std::string& in, Archive* a, const std::vector<bool>& keep, bool keep_comment,
                           const std::vector<ReplacedMember>& replaced, const std::string& out, std::string* reason) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  EXPECT_EQ(arj_read(ifd.fd, ArchiveLimits{}, a, reason), kArchiveOk) << *reason;
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ArchiveStatus status = arj_write_replacing(ifd.fd, *a, keep, keep_comment, replaced, ofd.fd, reason);
  if (status == kArchiveOk)
    status = arj_verify_replacing(ifd.fd, *a, keep, keep_comment, replaced, ofd.fd, ArchiveLimits{}, reason);
  return status;
}

// The archive in written with member index's new bytes written first into
// out where archive_replaced_offset puts them: its bytes.
std::string written_in_place(const std::string& in, Archive a, const std::vector<bool>& keep, bool keep_comment,
                             size_t index, const std::string& data, const std::string& out) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  a.format = kArchiveFormatArj;
  uint64_t at = 0;
  std::string reason;
  EXPECT_EQ(archive_replaced_offset(ifd.fd, a, keep, keep_comment, {}, index, &at, &reason), kArchiveOk) << reason;
  EXPECT_EQ(pwrite(ofd.fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
  ReplacedMember r;
  r.index = index, r.fd = ArchiveFile(ofd.fd, at), r.size = data.size();
  r.crc32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  EXPECT_EQ(arj_write_replacing(ifd.fd, a, keep, keep_comment, {r}, ofd.fd, &reason), kArchiveOk) << reason;
  return get_file(out);
}

// A member of archives of every method replaced by new bytes more, fewer
// and none (written first in their place, or copied from a file of their
// own: the same archive), beside a member removed, the comment kept or dropped: arj tests
// the result clean and extracts the new bytes and every other member as it
// was, whose raw bytes are the original's.
TEST_P(ArjMethod, ReplacedMembersTestAndExtractWithArj) {
  ScratchDir s;
  const std::string in = make_arj(s, GetParam(), "Call The Ad Board!\r\n"), out = s / "out.arj";
  const std::string datas[] = {noise(400000), "a few new bytes", ""};
  const std::vector<bool> keep = {false, true, true, true, true};
  for (const std::string& data : datas) {
    for (bool keep_comment : {true, false}) {
      const std::string what = std::to_string(data.size()) + " new bytes, comment " + (keep_comment ? "kept" : "dropped");
      NewBytes fresh(s, "new.bin", data);
      Archive a;
      std::string reason, text;
      ASSERT_EQ(replace_into(in, &a, keep, keep_comment, {fresh.replacing(1, data)}, out, &reason), kArchiveOk)
          << what << ": " << reason;
      EXPECT_EQ(run("arj t -y " + out, &text), 0) << what << ": " << text;
      std::filesystem::remove_all(s / "x");
      std::filesystem::create_directories(s / "x");
      EXPECT_EQ(run("arj x -y " + out + " " + s / "x" + "/", &text), 0) << what << ": " << text;
      for (size_t i = 0; i < files().size(); ++i) {
        const std::string got = s / ("x/" + files()[i].name);
        EXPECT_EQ(std::filesystem::exists(got), keep[i]) << what << ": " << files()[i].name;
        if (keep[i]) {
          EXPECT_TRUE(get_file(got) == (i == 1 ? data : files()[i].data)) << what << ": " << files()[i].name;
        }
      }
      Archive back;
      ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << reason;
      EXPECT_EQ(back.comment, keep_comment ? a.comment : "") << what;
      const std::string original = get_file(in), written = get_file(out);
      for (size_t i = 2; i < files().size(); ++i)
        EXPECT_TRUE(raw_member(written, back.members[i - 1]) == raw_member(original, a.members[i])) << what;
      EXPECT_TRUE(written_in_place(in, a, keep, keep_comment, 1, data, s / "placed.arj") == written) << what;
      const ArchiveMember& m = a.members[1];
      const ArchiveMember& w = back.members[0];
      EXPECT_EQ(w.name, m.name);
      EXPECT_EQ(w.method, 0);
      EXPECT_EQ(w.dos_time, m.dos_time);
      EXPECT_EQ(w.dos_date, m.dos_date);
      EXPECT_EQ(w.external_attributes, m.external_attributes);
      EXPECT_EQ(w.data_start - w.local_offset, m.data_start - m.local_offset) << what << ": the headers' length";
    }
  }
}

// A member that arj marked a text file, replaced by new bytes of an
// archive, is a binary file: arj extracts its bytes unchanged.
TEST(ArjReplace, ATextMemberReplacedIsBinary) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string src = s / "src", in = s / "text.arj", out = s / "out.arj";
  std::filesystem::create_directories(src);
  put_file(src + "/ad.txt", "Call our BBS\nat 300 baud\n");
  put_file(src + "/b.bin", noise(3000));
  std::string text;
  ASSERT_EQ(run("cd " + src + " && arj a -y -t1 " + in + " ad.txt b.bin", &text), 0) << text;
  const std::string data = noise(7000) + "\r\n\n\x1a";
  NewBytes fresh(s, "new.bin", data);
  Archive a;
  std::string reason;
  ASSERT_EQ(replace_into(in, &a, {true, true}, true, {fresh.replacing(0, data)}, out, &reason), kArchiveOk) << reason;
  const std::string original = get_file(in), written = get_file(out);
  EXPECT_EQ(original[static_cast<size_t>(a.members[0].local_offset) + 4 + 6], 1) << "arj -t1 wrote no text file";
  EXPECT_EQ(written[static_cast<size_t>(a.members[0].local_offset) + 4 + 6], 0);
  EXPECT_EQ(run("arj t -y " + out, &text), 0) << text;
  std::filesystem::create_directories(s / "x");
  EXPECT_EQ(run("arj x -y " + out + " " + s / "x" + "/", &text), 0) << text;
  EXPECT_TRUE(get_file(s / "x/ad.txt") == data);
  EXPECT_TRUE(get_file(s / "x/b.bin") == get_file(src + "/b.bin"));
}

// The check of a replacing write catches a replaced member that is not its
// new bytes, and the write refuses replacements that cannot be before
// anything is written.
TEST(ArjReplace, TheCheckAndTheWriteRefuseWhatIsNotTheNewBytes) {
  if (!have_arj()) GTEST_SKIP() << "arj is not installed";
  ScratchDir s;
  const std::string in = make_arj(s, 1), out = s / "out.arj";
  const std::string data = noise(9000);
  NewBytes fresh(s, "new.bin", data);
  const ReplacedMember good = fresh.replacing(2, data);
  ReplacedMember bad_crc = good, shorter = good, huge = good, past = good;
  bad_crc.crc32 ^= 1, shorter.size -= 1, huge.size = uint64_t{5} << 30, past.index = 5;
  const struct Case {
    const char* what;
    ReplacedMember written, checked;
    bool flip;  // a byte of the written member's data changed after the write
    ArchiveStatus status;  // of the write, or of the check when the write is ok
    const char* says;
  } cases[] = {
      {"a byte of the new bytes changed", good, good, true, kArchiveDamaged, "does not hold its new bytes"},
      {"a CRC-32 not theirs", bad_crc, bad_crc, false, kArchiveDamaged, "CRC-32"},
      {"another size than written", good, shorter, false, kArchiveDamaged, "differs"},
      {"5 GiB of new bytes", huge, huge, false, kArchiveUnsupported, "do not fit"},
      {"no such member", past, past, false, kArchiveBadArgument, "not a kept member"},
  };
  const std::vector<bool> keep(files().size(), true);
  for (const Case& c : cases) {
    Fd ifd(open(in.c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(arj_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    ArchiveStatus status;
    {
      Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
      status = arj_write_replacing(ifd.fd, a, keep, true, {c.written}, ofd.fd, &reason);
    }
    if (status != kArchiveOk) {
      EXPECT_EQ(status, c.status) << c.what;
      EXPECT_EQ(get_file(out), "") << c.what;
    } else {
      if (c.flip) {
        std::string bytes = get_file(out);
        bytes[static_cast<size_t>(a.members[2].data_start) + 4500] ^= 0x20;
        put_file(out, bytes);
      }
      Fd ofd(open(out.c_str(), O_RDONLY));
      EXPECT_EQ(arj_verify_replacing(ifd.fd, a, keep, true, {c.checked}, ofd.fd, ArchiveLimits{}, &reason), c.status)
          << c.what;
    }
    EXPECT_NE(reason.find(c.says), std::string::npos) << c.what << ": " << reason;
  }
}

}  // namespace
