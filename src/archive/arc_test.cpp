// The ARC reader, decoders and writer against archives that Debian's arc
// writes with each of its methods, hand-built headers (method 1, methods no
// decoder has, unsafe names) and damaged copies; what the writer writes,
// members removed or replaced by new stored bytes, is tested by arc and by
// nomarch, a second reader.
#include "archive/arc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "probed.h"
#include "database_bytes.h"
#include "scratch.h"
#include "stored_zip.h"

namespace {

// arc_probe on the file in fd, as archive_probe gives it the file.
ProbeBid probe(int fd, ProbeReach reach) {
  std::string head;
  ProbeInput file;
  EXPECT_EQ(archive_io::probe_input(fd, &head, &file, nullptr), kArchiveOk);
  return arc_probe(file, reach);
}

// Runs the shell command; its exit status, and its output and errors in *out.
int run(const std::string& command, std::string* out = nullptr) { return run_command(command + " 2>&1", out); }

bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null") == 0; }

// Bytes of a small generator, the same on every run.
struct Random {
  uint32_t x;
  unsigned next(unsigned n) {
    x = x * 1103515245 + 12345;
    return (x >> 16) % n;
  }
};

std::string text_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the BBS ad text\r\n";
  return s.substr(0, n);
}
std::string noise(size_t n, uint32_t seed = 7) {
  Random r{seed};
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r.next(256));
  return s;
}
// Runs of one byte, 0x90 (the run marker) among them.
std::string runs(size_t count, unsigned longest, uint32_t seed) {
  Random r{seed};
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    const unsigned pick = r.next(64);
    const char c = pick == 0 ? '\x90' : static_cast<char>(r.next(256));
    s.append(1 + r.next(longest), c);
  }
  return s;
}
// Text, then noise, then text again: long enough that LZW fills its table
// and clears it.
std::string mixed(size_t n) {
  std::string s;
  for (uint32_t seed = 1; s.size() < n; ++seed) s += text_bytes(20000) + noise(40000, seed) + runs(500, 300, seed);
  return s.substr(0, n);
}
// Words of a small vocabulary, a stretch of noise now and then: LZW pays
// (crunched or squashed), fills its table and clears it many times.
std::string words(size_t n) {
  Random r{9};
  std::vector<std::string> vocabulary(300);
  for (std::string& w : vocabulary)
    for (unsigned k = 2 + r.next(8); k > 0; --k) w.push_back(static_cast<char>('a' + r.next(26)));
  std::string s;
  for (uint32_t seed = 20; s.size() < n; ++seed) {
    for (int i = 0; i < 2000; ++i) s += vocabulary[r.next(300)] + " ";
    s += "\r\n";
    if (r.next(10) == 0) s += noise(20000, seed);
  }
  return s.substr(0, n);
}
// Bytes of a few values, skewed: Huffman codes pay, LZW little.
std::string skewed(size_t n) {
  Random r{3};
  const std::string values = "aaaaaaaabbbbccd\x90";
  std::string s(n, '\0');
  for (char& c : s) c = values[r.next(static_cast<unsigned>(values.size()))];
  return s;
}

struct File {
  std::string name;
  std::string data;
};

// Sorted by name, as arc stores them.
const std::vector<File>& files() {
  static const std::vector<File> kFiles = {
      {"BIG.BIN", mixed(400000)},  {"EMPTY.TXT", ""},         {"NOISE.BIN", noise(3000)},
      {"RLE.BIN", runs(300, 8, 2)}, {"RUNS.BIN", runs(2000, 30, 5)}, {"SKEW.BIN", skewed(3000)},
      {"TEXT.TXT", text_bytes(83690)}, {"TINY.TXT", "hi"}, {"WORDS.TXT", words(600000)},
  };
  return kFiles;
}

// arc's archive of the files: "a" crunches, "aq" squashes; each also
// stores, packs or squeezes a member where that is smaller.
std::string make_arc(const ScratchDir& s, const std::string& command) {
  const std::string src = s / "src", archive = s / (command + ".arc");
  std::filesystem::create_directories(src);
  std::string list, out;
  for (const File& f : files()) put_file(src + "/" + f.name, f.data), list += " " + f.name;
  EXPECT_EQ(run("cd " + src + " && arc " + command + " " + archive + list, &out), 0) << out;
  return archive;
}

ArchiveStatus read_path(const std::string& path, Archive* a, std::string* reason) {
  Fd fd(open(path.c_str(), O_RDONLY));
  if (fd.fd < 0) return kArchiveIoError;
  return arc_read(fd.fd, ArchiveLimits{}, a, reason);
}

// Writes the archive at in without the members not kept to out; verifies it.
void write_without(const std::string& in, const std::vector<bool>& keep, const std::string& out) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(arc_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(arc_write(ifd.fd, a, keep, true, ofd.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(arc_verify(ifd.fd, a, keep, true, ofd.fd, ArchiveLimits{}, &reason), kArchiveOk) << reason;
}

// A header as ARC writes it: method 1 without the original size.
std::string header(int method, const std::string& name, uint32_t packed, uint16_t crc, uint32_t original) {
  std::string h = "\x1A";
  h.push_back(static_cast<char>(method));
  std::string field = name;
  field.resize(13, '\0');
  h += field;
  auto le = [&h](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(packed, 4);
  le(0x5E22, 2);  // 2 Jan 2027
  le(0x4000, 2);  // 8:00
  le(crc, 2);
  if (method != 1) le(original, 4);
  return h;
}

uint16_t crc16_of(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// A member stored (method 1 or 2) or of another method with data as it is.
std::string stored(int method, const std::string& name, const std::string& data) {
  return header(method, name, static_cast<uint32_t>(data.size()), crc16_of(data),
                static_cast<uint32_t>(data.size())) +
         data;
}

const std::string kEnd("\x1A\0", 2);

// ARC's run-length packing: a run of 3 to 255 bytes as the byte, 0x90 and
// the count; 0x90 itself as 0x90 0.
std::string rle_pack(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size();) {
    size_t run = 1;
    while (i + run < data.size() && data[i + run] == data[i] && run < 255) ++run;
    if (data[i] == '\x90') {
      out += std::string("\x90\0", 2), i += 1;
    } else if (run >= 3) {
      out += data[i], out += '\x90', out += static_cast<char>(run), i += run;
    } else {
      out += data[i], i += 1;
    }
  }
  return out;
}

// The old crunching (methods 5 to 7) as ARC 4 wrote it: LZW of 12-bit codes
// that name the slots of a table filled by a hash of each string's prefix
// code and last byte, collisions chained and probed for 101 slots on.
std::string old_crunch(const std::string& data, bool new_hash) {
  struct Slot {
    bool used = false;
    uint16_t next = 0;
  };
  std::vector<Slot> slots(4096);
  std::map<std::pair<int, int>, int> where;  // (prefix, last) to its slot
  auto add = [&](int prefix, int last) {
    const uint32_t key = static_cast<uint16_t>(prefix + last);
    unsigned at = new_hash ? key * 15073u & 0xFFF
                           : static_cast<unsigned>((key | 0x800) * uint64_t{key | 0x800} >> 6 & 0xFFF);
    if (slots[at].used) {
      while (slots[at].next != 0) at = slots[at].next;
      unsigned free_slot = (at + 101) & 0xFFF;
      while (slots[free_slot].used) free_slot = (free_slot + 1) & 0xFFF;
      slots[at].next = static_cast<uint16_t>(free_slot);
      at = free_slot;
    }
    slots[at].used = true;
    where[{prefix, last}] = static_cast<int>(at);
  };
  for (int c = 0; c < 256; ++c) add(0xFFFF, c);
  std::vector<int> codes;
  int left = 4096 - 256;
  if (!data.empty()) {
    int w = where[{0xFFFF, static_cast<unsigned char>(data[0])}];
    for (size_t i = 1; i < data.size(); ++i) {
      const int c = static_cast<unsigned char>(data[i]);
      auto found = where.find({w, c});
      if (found != where.end()) {
        w = found->second;
        continue;
      }
      codes.push_back(w);
      if (left > 0) add(w, c), --left;
      w = where[{0xFFFF, c}];
    }
    codes.push_back(w);
  }
  std::string out;
  for (size_t i = 0; i < codes.size(); i += 2) {
    out += static_cast<char>(codes[i] >> 4);
    const int low = i + 1 < codes.size() ? codes[i + 1] : 0;
    out += static_cast<char>((codes[i] & 0xF) << 4 | low >> 8);
    if (i + 1 < codes.size()) out += static_cast<char>(low & 0xFF);
  }
  return out;
}

// A member of the method (5, 6 or 7) whose data is crunched so.
std::string old_crunched(int method, const std::string& name, const std::string& data) {
  const std::string packed = old_crunch(method == 5 ? data : rle_pack(data), method == 7);
  return header(method, name, static_cast<uint32_t>(packed.size()), crc16_of(data), static_cast<uint32_t>(data.size())) +
         packed;
}

class ArcWritten : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  }
};

// Every member lists as arc wrote it and decodes to the file's bytes, through
// the format table as clean reads it, and as nomarch extracts it.
TEST_P(ArcWritten, ListsAndDecodesEveryMember) {
  ScratchDir s;
  const std::string path = make_arc(s, GetParam());
  Fd fd(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(probed(fd.fd), kArchiveFormatArc);
  EXPECT_EQ(probe(fd.fd, kProbeStartOnly).confidence, kProbeChecked);
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd.fd, kArchiveFormatArc, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), files().size());
  EXPECT_EQ(a.stub_length, 0u);
  // arc leaves bytes of a longer try after the end marker at times.
  EXPECT_EQ(a.trailing_length, a.file_size - a.members.back().data_end - 2);
  for (size_t i = 0; i < files().size(); ++i) {
    const ArchiveMember& m = a.members[i];
    const File& f = files()[i];
    EXPECT_EQ(m.name, f.name);
    EXPECT_EQ(m.uncompressed_size, f.data.size()) << m.name;
    EXPECT_EQ(m.crc16, crc16_of(f.data)) << m.name;
    EXPECT_FALSE(m.has_crc32);
    std::string why;
    EXPECT_TRUE(archive_can_decode(a, m, &why)) << m.name << ": " << why;
    MemberTest test;
    EXPECT_EQ(archive_test_member(fd.fd, a, m, 100, &test, &reason), kArchiveOk) << m.name << ": " << reason;
    EXPECT_EQ(test.size, f.data.size());
    EXPECT_EQ(test.head, f.data.substr(0, 100));
    std::string data;
    EXPECT_EQ(archive_extract(fd.fd, a, m, 1 << 20, &data, &reason), kArchiveOk) << m.name << ": " << reason;
    EXPECT_TRUE(data == f.data) << m.name << " (" << m.method_name << ")";
  }
  std::string data;
  EXPECT_EQ(arc_extract(fd.fd, a.members[0], 399999, &data, &reason), kArchiveTooBig);
  EXPECT_TRUE(data.empty());
  if (!have("nomarch")) return;
  std::string out;
  EXPECT_EQ(run("nomarch -t " + path, &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Methods, ArcWritten, ::testing::Values("a", "aq"));

// The two runs of arc between them use every method it writes: stored,
// packed, squeezed, crunched and squashed.
TEST(Arc, ArcWritesEveryMethodThatIsDecoded) {
  if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  ScratchDir s;
  std::set<int> methods;
  for (const char* command : {"a", "aq"}) {
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(make_arc(s, command), &a, &reason), kArchiveOk) << reason;
    for (const ArchiveMember& m : a.members) methods.insert(m.method);
    EXPECT_EQ(a.members.back().method, command[1] == 'q' ? 9 : 8) << "WORDS.TXT, arc " << command;
  }
  EXPECT_EQ(methods, (std::set<int>{2, 3, 4, 8, 9}));
}

// The lines of "arc t" that tell a member's test ("Testing file: ...").
std::vector<std::string> tested_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = text.find("Testing file:"); at != std::string::npos; at = text.find("Testing file:", at + 1))
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  return lines;
}

// Those lines of the original's test for the kept members.
std::vector<std::string> kept_lines(const std::string& text, const std::vector<bool>& keep) {
  std::vector<std::string> lines = tested_lines(text), kept;
  for (size_t i = 0; i < lines.size() && i < keep.size(); ++i)
    if (keep[i]) kept.push_back(lines[i]);
  return kept;
}

// What the writer leaves, for each set of kept members, tests as the
// original did with arc (which fails its own squeezed members on 64-bit
// systems: it finds no end code and counts the padding's bits) and clean
// with nomarch, and each kept member extracts as it was.
TEST(Arc, WrittenWithoutMembersTestsCleanWithArcAndNomarch) {
  if (!have("arc") || !have("nomarch")) GTEST_SKIP() << "arc and nomarch (Debian arc, nomarch) are not installed";
  ScratchDir s;
  const std::string path = make_arc(s, "aq");
  Archive a;
  std::string why;
  ASSERT_EQ(read_path(path, &a, &why), kArchiveOk) << why;
  std::string original;
  run("arc t " + path, &original);
  const size_t n = files().size();
  std::vector<std::vector<bool>> keeps = {std::vector<bool>(n, true), std::vector<bool>(n, false)};
  for (size_t i = 0; i < n; ++i) keeps.push_back(std::vector<bool>(n, true)), keeps.back()[i] = false;
  for (const std::vector<bool>& keep : keeps) {
    const std::string out = s / "out.arc";
    write_without(path, keep, out);
    std::string text;
    if (std::count(keep.begin(), keep.end(), true) > 0) {
      run("arc t " + out, &text);
      EXPECT_EQ(tested_lines(text), kept_lines(original, keep)) << text;
      EXPECT_EQ(run("nomarch -t " + out, &text), 0) << text;
    }
    for (size_t i = 0; i < n; ++i) {
      run("cd " + s.path + " && nomarch -pU " + out + " " + files()[i].name + " >" + s / "p" + " 2>/dev/null");
      EXPECT_TRUE(get_file(s / "p") == (keep[i] ? files()[i].data : "")) << files()[i].name;
    }
    Archive back;
    std::string reason;
    const size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
    if (kept == 0 && a.trailing_length != 0) {
      // The end marker and arc's leftover bytes: no archive a probe takes.
      EXPECT_EQ(read_path(out, &back, &reason), kArchiveNotFormat) << reason;
      continue;
    }
    ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << reason;
    EXPECT_EQ(back.members.size(), kept);
  }
}

// A self-extractor's stub before the first header is found, told by the
// probe after it, and kept by the writer; so are bytes after the end marker.
TEST(Arc, StubAndTrailingBytesAreFoundAndKept) {
  ScratchDir s;
  const std::string body = stored(2, "A.TXT", "first member") + stored(2, "AD.TXT", "an ad") + kEnd;
  const std::string stub = "MZ" + noise(1998, 11);
  struct Case {
    const char* what;
    std::string prefix, suffix;
  };
  const Case cases[] = {{"a stub", stub, ""},
                        {"transfer padding", "", std::string(100, '\x1A')},
                        {"stray bytes", "", "SAUCE00 and some text"},
                        {"a stub and stray bytes", stub, std::string(3000, 'x')}};
  for (const Case& c : cases) {
    const std::string path = s / "in.arc";
    put_file(path, c.prefix + body + c.suffix);
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << c.what << ": " << reason;
    EXPECT_EQ(a.stub_length, c.prefix.size()) << c.what;
    EXPECT_EQ(a.trailing_length, c.suffix.size()) << c.what;
    ASSERT_EQ(a.members.size(), 2u) << c.what;
    Fd fd(open(path.c_str(), O_RDONLY));
    const ProbeBid bid = probe(fd.fd, kProbeWhole);
    EXPECT_EQ(bid.place, c.prefix.empty() ? kProbeAtStart : kProbeAfterStub) << c.what;
    EXPECT_EQ(bid.offset, c.prefix.size()) << c.what;
    EXPECT_EQ(bid.confidence, kProbeChecked) << c.what;
    EXPECT_EQ(probed(fd.fd), kArchiveFormatArc) << c.what;
    const std::string out = s / "out.arc";
    write_without(path, {true, false}, out);
    EXPECT_EQ(get_file(out), c.prefix + stored(2, "A.TXT", "first member") + kEnd + c.suffix) << c.what;
    write_without(path, {false, false}, out);
    EXPECT_EQ(get_file(out), c.prefix + kEnd + c.suffix) << c.what;
  }
}

// Which format a file that holds ARC's and ZIP's signatures is: an ARC with
// an empty ZIP's end record after it (bytes after its end marker) is an
// ARC; a ZIP whose member is a stored ARC is a ZIP (its directory points at
// the start, or at its own header after the stub, before the ARC's).
TEST(Arc, BesideAZipTheProbeTakesTheEarlierOrRefuses) {
  const std::string stub = "MZ" + std::string(198, 'x');
  const std::string arc = stored(2, "A.TXT", "first member") + kEnd;
  const std::string arc_in_zip = stored_zip({{"inner.arc", arc}});
  struct Case {
    const char* what;
    std::string bytes;
    ArchiveStatus status;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {"ARC with an empty ZIP's end record appended", arc + stored_zip({}), kArchiveOk, kArchiveFormatArc},
      {"an ARC self-extractor with an end record appended", stub + arc + stored_zip({}), kArchiveOk,
       kArchiveFormatArc},
      {"a ZIP whose member is a stored ARC", arc_in_zip, kArchiveOk, kArchiveFormatZip},
      {"a ZIP self-extractor whose member is a stored ARC", stub + arc_in_zip, kArchiveOk, kArchiveFormatZip},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    const std::string path = s / "both";
    put_file(path, c.bytes);
    Fd fd(open(path.c_str(), O_RDONLY));
    ArchiveFormat format = kArchiveFormatUnknown;
    std::string why;
    EXPECT_EQ(archive_probe(fd.fd, &format, &why), c.status) << c.what << ": " << why;
    EXPECT_EQ(format, c.format) << c.what;
    if (c.status == kArchiveUnsafe) {
      EXPECT_NE(why.find("ambiguous"), std::string::npos) << c.what;
    }
  }
}

// Hand-built members: method 1's old header, and methods no decoder has,
// listed and judged by name and size, each with the reason it is not decoded.
TEST(Arc, OldHeadersAndUndecodedMethods) {
  ScratchDir s;
  const std::string path = s / "old.arc";
  put_file(path, stored(1, "OLD.TXT", "old header") + stored(2, "NEW.TXT", "new header") +
                     stored(11, "DISTILL.TXT", "xyz") + stored(10, "CRUSHED.TXT", "xyz") + kEnd);
  Fd fd(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(probed(fd.fd), kArchiveFormatArc);
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd.fd, kArchiveFormatArc, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 4u);
  EXPECT_EQ(a.members[0].data_start, 25u);
  EXPECT_EQ(a.members[0].uncompressed_size, 10u);
  const char* why_not[] = {"", "", "ARC method 11", "ARC method 10"};
  const char* data[] = {"old header", "new header", "", ""};
  for (size_t i = 0; i < 4; ++i) {
    std::string why, bytes;
    EXPECT_EQ(archive_can_decode(a, a.members[i], &why), why_not[i][0] == 0);
    EXPECT_EQ(why, why_not[i]);
    const ArchiveStatus want = why_not[i][0] == 0 ? kArchiveOk : kArchiveUnsupported;
    EXPECT_EQ(arc_extract(fd.fd, a.members[i], 100, &bytes, &reason), want) << a.members[i].name;
    EXPECT_EQ(bytes, data[i]);
  }
}

// The old crunching of ARC 4 (methods 5 to 7): members crunched as it wrote
// them, two long enough to fill the table, test clean with nomarch, a
// second reader (which lacks method 7, whose hash alone differs), and
// decode to their bytes; a code naming a slot not yet filled is refused.
TEST(Arc, OldCrunchedMembersDecode) {
  ScratchDir s;
  const std::string path = s / "old.arc";
  const std::vector<File> members = {{"FIVE.TXT", text_bytes(20000) + runs(300, 8, 3)},
                                     {"SIX.TXT", runs(300, 20, 4) + text_bytes(5000)},
                                     {"SEVEN.TXT", words(200000)},
                                     {"SIXBIG.BIN", words(150000) + noise(50000, 8)},
                                     {"EMPTY.TXT", ""}};
  const int methods[] = {5, 6, 7, 6, 5};
  std::string bytes;
  for (size_t i = 0; i < members.size(); ++i) bytes += old_crunched(methods[i], members[i].name, members[i].data);
  put_file(path, bytes + kEnd);
  // nomarch reads methods 5 and 6 and says it lacks 7.
  if (have("nomarch")) {
    std::string out;
    run("nomarch -t " + path, &out);
    EXPECT_EQ(out,
              "five.txt    \tok\nsix.txt     \tok\nseven.txt   \tunsupported compression method 7\n"
              "sixbig.bin  \tok\nempty.txt   \tok\n");
  }
  Fd fd(open(path.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd.fd, kArchiveFormatArc, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    MemberTest test;
    EXPECT_EQ(archive_test_member(fd.fd, a, a.members[i], 0, &test, &reason), kArchiveOk) << members[i].name << ": " << reason;
    std::string data;
    EXPECT_EQ(arc_extract(fd.fd, a.members[i], 1 << 20, &data, &reason), kArchiveOk) << members[i].name << ": " << reason;
    EXPECT_TRUE(data == members[i].data) << members[i].name;
  }
  // The second code names an empty slot that is not the one it fills.
  std::string packed = old_crunch("ab", false);
  packed[1] = static_cast<char>((packed[1] & 0xF0) | 0x0F), packed[2] = '\xFF';
  const std::string bad = s / "bad.arc";
  put_file(bad, header(5, "BAD.TXT", 3, crc16_of("ab"), 2) + packed + kEnd);
  Fd bad_fd(open(bad.c_str(), O_RDONLY));
  ASSERT_EQ(arc_read(bad_fd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  std::string data;
  EXPECT_EQ(arc_extract(bad_fd.fd, a.members[0], 100, &data, &reason), kArchiveDamaged);
  EXPECT_NE(reason.find("not yet defined"), std::string::npos) << reason;
}

// Headers that a reader must refuse, each with its status.
TEST(Arc, HostileHeadersAreRefused) {
  ScratchDir s;
  const std::string good = stored(2, "A.TXT", "data");
  std::string stored_sizes = good;
  stored_sizes[25] = 5;  // the original size of a stored member other than its packed size
  std::string no_nul = good;
  for (size_t i = 2; i < 15; ++i) no_nul[i] = 'N';
  std::string too_long = good;
  too_long[15] = 100;  // data past the end of the file
  struct Case {
    const char* what;
    std::string bytes;
    ArchiveStatus status;
  };
  const Case cases[] = {
      {"a name climbing out", stored(2, "../EVIL.TXT", "x") + kEnd, kArchiveUnsafe},
      {"a name from the root", stored(2, "/ETC/PASSWD", "x") + kEnd, kArchiveUnsafe},
      {"a DOS name climbing out", stored(2, "A\\..\\..\\X", "x") + kEnd, kArchiveUnsafe},
      {"two members of one name", good + good + kEnd, kArchiveUnsafe},
      {"no end marker", good, kArchiveDamaged},
      {"stray bytes between members", good + "x" + good + kEnd, kArchiveDamaged},
      {"stored sizes that differ", stored_sizes + kEnd, kArchiveDamaged},
      // No header at all: random bytes after the marker are no archive.
      {"a first name without its end", no_nul + kEnd, kArchiveNotFormat},
      {"a later name without its end", good + no_nul + kEnd, kArchiveDamaged},
      {"data past the file", too_long + kEnd, kArchiveDamaged},
      {"a header after the end marker", good + kEnd + stored(2, "B.TXT", "x") + kEnd, kArchiveDamaged},
  };
  for (const Case& c : cases) {
    const std::string path = s / "bad.arc";
    put_file(path, c.bytes);
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(path, &a, &reason), c.status) << c.what << ": " << reason;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_TRUE(a.members.empty()) << c.what;
  }
  ArchiveLimits limits;
  limits.max_members = 1;
  const std::string path = s / "two.arc";
  put_file(path, good + stored(2, "B.TXT", "x") + kEnd);
  Fd fd(open(path.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  EXPECT_EQ(arc_read(fd.fd, limits, &a, &reason), kArchiveUnsafe) << reason;
}

// Every cut of a small archive, at every offset, is refused; none reads as
// an archive, and none passes for another format's.
TEST(Arc, EveryTruncationIsRefused) {
  if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  ScratchDir s;
  const std::string src = s / "src", archive = s / "small.arc";
  std::filesystem::create_directories(src);
  put_file(src + "/A.TXT", text_bytes(700));
  put_file(src + "/B.BIN", runs(40, 8, 9));
  put_file(src + "/C.TXT", "short");
  std::string out;
  ASSERT_EQ(run("cd " + src + " && arc a " + archive + " A.TXT B.BIN C.TXT", &out), 0) << out;
  const std::string good = get_file(archive);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const std::string path = s / "cut.arc";
    put_file(path, good.substr(0, cut));
    Fd fd(open(path.c_str(), O_RDONLY));
    const ArchiveFormat format = probed(fd.fd);
    EXPECT_TRUE(format == kArchiveFormatArc || format == kArchiveFormatUnknown) << cut;
    Archive a;
    std::string reason;
    EXPECT_NE(arc_read(fd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << "cut at " << cut;
    EXPECT_EQ(get_file(path), good.substr(0, cut));
  }
}

// A member whose data lies: a crunched one declared smaller than it
// decodes stops at the declared size; declared larger, it comes short; a
// CRC-16 that is not its data's, or a changed byte of any member's data,
// fails the decode.
TEST(Arc, LyingMembersFailTheDecode) {
  if (!have("arc")) GTEST_SKIP() << "arc (Debian arc) is not installed";
  ScratchDir s;
  for (const char* command : {"a", "aq"}) {
    const std::string path = make_arc(s, command);
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(path, &a, &reason), kArchiveOk) << reason;
    const std::string good = get_file(path);
    for (const ArchiveMember& m : a.members) {
      if (m.compressed_size == 0) continue;
      struct Lie {
        const char* what;
        size_t at;  // the byte changed
        char value;
        const char* said;
      };
      const size_t middle = static_cast<size_t>(m.data_start + m.compressed_size / 2);
      std::vector<Lie> lies = {{"a CRC-16 not its data's", m.local_offset + 23, static_cast<char>(good[m.local_offset + 23] ^ 1), ""},
                               {"a data byte changed", middle, static_cast<char>(good[middle] ^ 0x24), ""}};
      if (m.method != 2) {
        lies.push_back({"declared smaller", m.local_offset + 25, static_cast<char>(good[m.local_offset + 25] - 1),
                        "decodes past its declared size"});
        lies.push_back({"declared larger", m.local_offset + 28, 1, "decodes to"});
      }
      for (const Lie& lie : lies) {
        std::string bytes = good;
        bytes[lie.at] = lie.value;
        const std::string bad = s / "bad.arc";
        put_file(bad, bytes);
        Fd fd(open(bad.c_str(), O_RDONLY));
        Archive b;
        ASSERT_EQ(archive_read(fd.fd, kArchiveFormatArc, ArchiveLimits{}, &b, &reason), kArchiveOk) << reason;
        const ArchiveMember& lying = b.members[static_cast<size_t>(&m - a.members.data())];
        MemberTest test;
        EXPECT_EQ(archive_test_member(fd.fd, b, lying, 0, &test, &reason), kArchiveDamaged)
            << command << " " << m.name << ", " << lie.what;
        EXPECT_NE(reason.find(lie.said), std::string::npos) << m.name << ", " << lie.what << ": " << reason;
        std::string data;
        EXPECT_EQ(arc_extract(fd.fd, lying, 1 << 30, &data, &reason), kArchiveDamaged) << m.name << ", " << lie.what;
        EXPECT_TRUE(data.empty());
      }
    }
  }
}

// The read-back check compares every kept member's bytes and the trailing
// bytes with the original's: one changed byte in what was written is caught.
TEST(Arc, VerifyCatchesAChangedByte) {
  ScratchDir s;
  const std::string in = s / "in.arc", out = s / "out.arc";
  put_file(in, stored(2, "A.TXT", "first member") + stored(2, "AD.TXT", "an ad") + stored(2, "C.TXT", "last") +
                   kEnd + "trailing");
  const std::vector<bool> keep = {true, false, true};
  write_without(in, keep, out);
  const std::string written = get_file(out);
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(arc_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  for (size_t at : {written.find("last"), written.find("trailing") + 3}) {
    std::string changed = written;
    changed[at] ^= 1;
    put_file(out, changed);
    Fd ofd(open(out.c_str(), O_RDONLY));
    EXPECT_EQ(arc_verify(ifd.fd, a, keep, true, ofd.fd, ArchiveLimits{}, &reason), kArchiveDamaged) << at;
    EXPECT_NE(reason.find("other bytes"), std::string::npos) << reason;
  }
}

TEST(Arc, OtherBytesAreNotArc) {
  ScratchDir s;
  const std::string cases[] = {"PK\x03\x04 not arc at all", std::string(100, 'x'), "", std::string(1, '\x1A'),
                               "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", std::string(200, '\x1A')};
  for (const std::string& bytes : cases) {
    const std::string path = s / "x.bin";
    put_file(path, bytes);
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(path, &a, &reason), kArchiveNotFormat) << bytes;
    Fd fd(open(path.c_str(), O_RDONLY));
    EXPECT_EQ(probe(fd.fd, kProbeWhole).place, kProbeNone) << bytes;
  }
}

}  // namespace

namespace {

// New bytes that replace a member, in a file of their own, with their CRCs.
struct NewBytes {
  NewBytes(const ScratchDir& s, const std::string& name, const std::string& data) : data(data), fd(-1) {
    put_file(s / name, data);
    fd.fd = open((s / name).c_str(), O_RDONLY);
  }
  ReplacedMember replacing(size_t index) const {
    ReplacedMember r;
    r.index = index, r.fd = fd.fd, r.size = data.size();
    r.crc32 = archive_io::crc32_of(data.data(), data.size());
    r.crc16 = crc16_of(data);
    return r;
  }
  std::string data;
  Fd fd;
};

// Writes in (read into *a) to out with the members kept and replaced,
// through the format table as clean does; the write's and the check's
// status, their reasons in *reason.
ArchiveStatus replace_into(const std::string& in, Archive* a, const std::vector<bool>& keep,
                           const std::vector<ReplacedMember>& replaced, const std::string& out, std::string* reason) {
  Fd ifd(open(in.c_str(), O_RDONLY));
  EXPECT_EQ(archive_read(ifd.fd, kArchiveFormatArc, ArchiveLimits{}, a, reason), kArchiveOk) << *reason;
  Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ArchiveStatus status = archive_write_replacing(ifd.fd, *a, keep, true, replaced, ofd.fd, reason);
  if (status == kArchiveOk)
    status = archive_verify_replacing(ifd.fd, *a, keep, true, replaced, ofd.fd, ArchiveLimits{}, reason);
  return status;
}

// The low bytes of v, least significant first.
std::string le_bytes(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The raw bytes of a member, header to data end, in the archive's bytes.
std::string raw_member(const std::string& bytes, const ArchiveMember& m) {
  return bytes.substr(static_cast<size_t>(m.local_offset), static_cast<size_t>(m.data_end - m.local_offset));
}

// Checks the archive written from in: the stub, the trailing bytes and the
// kept members that were not replaced byte for byte as in in; each
// replaced one (by its index in a) under a 29-byte header of the old name
// field, date and time, stored (method 2) with its new sizes and CRC-16,
// its data the new bytes.
void expect_written(const std::string& in, const Archive& a, const std::vector<bool>& keep,
                    const std::map<size_t, std::string>& replaced, const std::string& out, const std::string& what) {
  Archive back;
  std::string reason;
  ASSERT_EQ(read_path(out, &back, &reason), kArchiveOk) << what << ": " << reason;
  ASSERT_EQ(back.members.size(), static_cast<size_t>(std::count(keep.begin(), keep.end(), true))) << what;
  const std::string original = get_file(in), written = get_file(out);
  EXPECT_EQ(written.substr(0, a.stub_length), original.substr(0, a.stub_length)) << what;
  EXPECT_EQ(back.trailing_length, a.trailing_length) << what;
  EXPECT_TRUE(written.substr(written.size() - a.trailing_length) == original.substr(original.size() - a.trailing_length))
      << what;
  for (size_t i = 0, k = 0; i < a.members.size(); ++i) {
    if (!keep[i]) continue;
    const ArchiveMember& m = a.members[i];
    const ArchiveMember& w = back.members[k++];
    const auto data = replaced.find(i);
    if (data == replaced.end()) {
      EXPECT_TRUE(raw_member(written, w) == raw_member(original, m)) << what << ": " << m.name;
      continue;
    }
    const std::string& d = data->second;
    const std::string expected_header =
        "\x1A\x02" + original.substr(static_cast<size_t>(m.local_offset) + 2, 13) + le_bytes(d.size(), 4) +
        original.substr(static_cast<size_t>(m.local_offset) + 19, 4) + le_bytes(crc16_of(d), 2) +
        le_bytes(d.size(), 4);
    EXPECT_TRUE(raw_member(written, w) == expected_header + d) << what << ": " << m.name;
    EXPECT_EQ(w.dos_date, m.dos_date) << what;
    EXPECT_EQ(w.dos_time, m.dos_time) << what;
  }
}

// The members arc writes, one removed and others replaced by new bytes
// more, fewer and none: nomarch tests the result clean and arc as it did
// the original (it fails its own squeezed members on 64-bit systems), each
// replaced member okay; both extract every other member as it was.
TEST(ArcReplace, ReplacedMembersReadBackWithNomarchAndArc) {
  if (!have("arc") || !have("nomarch")) GTEST_SKIP() << "arc and nomarch (Debian arc, nomarch) are not installed";
  ScratchDir s;
  const std::string in = make_arc(s, "aq"), out = s / "out.arc";
  std::string original;
  run("arc t " + in, &original);
  const std::string datas[] = {noise(150000, 3), "a few new bytes", ""};
  const size_t n = files().size();
  // TEXT.TXT and WORDS.TXT (the last, squashed); NOISE.BIN removed.
  const size_t text = 6, words = 8, removed = 2;
  for (const std::string& data : datas) {
    const std::string what = std::to_string(data.size()) + " new bytes";
    NewBytes fresh(s, "new.bin", data), other(s, "other.bin", data + "!");
    std::vector<bool> keep(n, true);
    keep[removed] = false;
    Archive a;
    std::string reason, tested;
    ASSERT_EQ(replace_into(in, &a, keep, {other.replacing(words), fresh.replacing(text)}, out, &reason), kArchiveOk)
        << what << ": " << reason;
    expect_written(in, a, keep, {{text, data}, {words, data + "!"}}, out, what);
    EXPECT_EQ(run("nomarch -t " + out, &tested), 0) << what << ": " << tested;
    run("arc t " + out, &tested);
    std::vector<std::string> lines = kept_lines(original, keep), got = tested_lines(tested);
    ASSERT_EQ(got.size(), lines.size()) << what << ": " << tested;
    for (size_t k : {text - 1, words - 1}) {
      EXPECT_NE(got[k].find(files()[k + 1].name), std::string::npos) << what << ": " << got[k];
      EXPECT_NE(got[k].find("okay"), std::string::npos) << what << ": " << got[k];
      lines[k] = got[k];
    }
    EXPECT_EQ(got, lines) << what;
    for (size_t i = 0; i < n; ++i) {
      run("cd " + s.path + " && nomarch -pU " + out + " " + files()[i].name + " >" + s / "p" + " 2>/dev/null");
      const std::string expected = !keep[i] ? "" : i == text ? data : i == words ? data + "!" : files()[i].data;
      EXPECT_TRUE(get_file(s / "p") == expected) << what << ": " << files()[i].name;
    }
  }
}

// A method 1 member (25-byte header) and a method 2 one replaced, written
// out byte for byte: each under a method 2 header of its name, date and
// time, the stub and the bytes after the end marker kept.
TEST(ArcReplace, OldAndNewHeadersAreWrittenStoredWithStubAndTrailingKept) {
  ScratchDir s;
  const std::string stub = "MZ" + noise(1998, 11), trailing = "SAUCE00 and some text";
  const std::string in = s / "in.arc", out = s / "out.arc";
  const std::string crunched = old_crunched(5, "C.TXT", text_bytes(3000));
  put_file(in, stub + stored(1, "OLD.TXT", "old header") + stored(2, "AD.NFO", "an ad") + crunched +
                   stored(2, "NEW.TXT", "new header") + kEnd + trailing);
  NewBytes longer(s, "longer.bin", text_bytes(5000)), shorter(s, "shorter.bin", "x");
  Archive a;
  std::string reason;
  ASSERT_EQ(replace_into(in, &a, {true, false, true, true}, {shorter.replacing(3), longer.replacing(0)}, out, &reason),
            kArchiveOk)
      << reason;
  EXPECT_EQ(a.stub_length, stub.size());
  EXPECT_TRUE(get_file(out) ==
              stub + stored(2, "OLD.TXT", text_bytes(5000)) + crunched + stored(2, "NEW.TXT", "x") + kEnd + trailing);
  expect_written(in, a, {true, false, true, true}, {{0, text_bytes(5000)}, {3, "x"}}, out, "old and new headers");
  // nomarch reads no self-extractor: the archive after the stub.
  if (have("nomarch")) {
    std::string tested;
    put_file(s / "bare.arc", get_file(out).substr(stub.size()));
    EXPECT_EQ(run("nomarch -t " + s / "bare.arc", &tested), 0) << tested;
    EXPECT_EQ(tested, "old.txt     \tok\nc.txt       \tok\nnew.txt     \tok\n");
  }
}

// The check of a replacing write catches a replaced member that is not its
// new bytes: a byte of them changed after the write, a CRC-16 or CRC-32
// given that is not theirs, other bytes or another size than written; and
// a kept member whose byte changed.
TEST(ArcReplace, TheCheckRefusesAReplacedMemberThatIsNotItsNewBytes) {
  ScratchDir s;
  const std::string in = s / "in.arc", out = s / "out.arc";
  put_file(in, stored(2, "A.TXT", "first") + old_crunched(6, "B.BIN", text_bytes(4000)) + stored(2, "C.TXT", "last") +
                   kEnd);
  NewBytes fresh(s, "new.bin", noise(9000)), changed(s, "other.bin", noise(8999) + "!");
  const ReplacedMember good = fresh.replacing(1);
  ReplacedMember bad_crc16 = good, bad_crc32 = good, other_bytes = changed.replacing(1), shorter = good;
  bad_crc16.crc16 ^= 1;
  bad_crc32.crc32 ^= 1;
  other_bytes.crc16 = good.crc16, other_bytes.crc32 = good.crc32;
  shorter.size -= 1;
  const size_t new_data = 29 + 5 + 29 + 4500, kept_data = 29 + 5 + 29 + 9000 + 29 + 2;  // in B.BIN, in "last"
  const struct Case {
    const char* what;
    ReplacedMember written, checked;
    size_t flip;  // a byte of the written archive changed after the write, 0 for none
    const char* says;
  } cases[] = {
      {"a byte of the new bytes changed", good, good, new_data, "does not hold its new bytes"},
      {"a byte of a kept member changed", good, good, kept_data, "other bytes"},
      {"a CRC-16 not theirs", bad_crc16, bad_crc16, 0, "CRC-16"},
      {"a CRC-32 not theirs", bad_crc32, bad_crc32, 0, "CRC-32"},
      {"other bytes than written", good, other_bytes, 0, "does not hold its new bytes"},
      {"another size than written", good, shorter, 0, "differs"},
  };
  for (const Case& c : cases) {
    Fd ifd(open(in.c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(arc_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    {
      Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
      ASSERT_EQ(arc_write_replacing(ifd.fd, a, {true, true, true}, true, {c.written}, ofd.fd, &reason), kArchiveOk)
          << reason;
    }
    if (c.flip != 0) {
      std::string bytes = get_file(out);
      bytes[c.flip] ^= 0x20;
      put_file(out, bytes);
    }
    Fd ofd(open(out.c_str(), O_RDONLY));
    EXPECT_EQ(arc_verify_replacing(ifd.fd, a, {true, true, true}, true, {c.checked}, ofd.fd, ArchiveLimits{}, &reason),
              kArchiveDamaged)
        << c.what;
    EXPECT_NE(reason.find(c.says), std::string::npos) << c.what << ": " << reason;
  }
}

// Replacements that cannot be are refused before anything is written: a
// member that is not there, not kept, named twice, new bytes without a
// file, more than an ARC header's sizes hold, and a keep list too short.
TEST(ArcReplace, ReplacementsThatCannotBeAreRefusedBeforeAnyWrite) {
  ScratchDir s;
  const std::string in = s / "in.arc", out = s / "out.arc";
  put_file(in, stored(2, "A.TXT", "first") + stored(2, "B.TXT", "second") + kEnd);
  NewBytes fresh(s, "new.bin", "new");
  const ReplacedMember a_txt = fresh.replacing(0);
  ReplacedMember past = a_txt, no_file = a_txt, huge = a_txt;
  past.index = 2, no_file.fd = -1, huge.size = uint64_t{4} << 30;
  const struct Case {
    const char* what;
    std::vector<ReplacedMember> replaced;
    std::vector<bool> keep;
    ArchiveStatus status;
  } cases[] = {
      {"no such member", {past}, {true, true}, kArchiveBadArgument},
      {"a member not kept", {a_txt}, {false, true}, kArchiveBadArgument},
      {"named twice", {a_txt, a_txt}, {true, true}, kArchiveBadArgument},
      {"no file", {no_file}, {true, true}, kArchiveBadArgument},
      {"4 GiB of new bytes", {huge}, {true, true}, kArchiveUnsupported},
      {"a keep list too short", {a_txt}, {true}, kArchiveBadArgument},
  };
  Fd ifd(open(in.c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(arc_read(ifd.fd, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  for (const Case& c : cases) {
    Fd ofd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    reason.clear();
    EXPECT_EQ(arc_write_replacing(ifd.fd, a, c.keep, true, c.replaced, ofd.fd, &reason), c.status) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(get_file(out), "") << c.what;
    EXPECT_EQ(arc_verify_replacing(ifd.fd, a, c.keep, true, c.replaced, ofd.fd, ArchiveLimits{}, &reason), c.status)
        << c.what;
  }
}

}  // namespace
