// The ZIP reader, inflater and writer against archives that real tools write
// (Python's zipfile, Info-ZIP zip) and small hand-built hostile ones; what the
// writer writes is read back by libzip, unzip and Python's zipfile.
#include "archive/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#ifdef PURGEX_HAVE_LIBZIP
#include <zip.h>
#endif

#include "archive/archive_io.h"
#include "scratch.h"
#include "probed.h"

namespace {

// Runs the shell command; its exit status, and its output and errors in *out.
int run(const std::string& command, std::string* out = nullptr) { return run_command(command + " 2>&1", out); }

// Runs a Python script with the arguments; fails the test when it fails.
std::string python(const ScratchDir& s, const std::string& script, const std::string& args) {
  // The script goes to one fixed path that each call overwrites, so calls on one scratch directory
  // must run one after another. The arguments go into the shell command as they stand, and errors
  // are merged into the output, so a Python warning would become part of the text that is
  // returned. A failure is an EXPECT, since ASSERT cannot return from a function that has a value.
  put_file(s / "script.py", script);
  std::string out;
  int rc = run("python3 " + s / "script.py" + " " + args, &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Python's view of an archive, one line per member: name bytes, method, CRC,
// sizes, header offset, data (all hex); then the comment.
const char kListScript[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        print(raw.hex(), i.compress_type, '%08x' % i.CRC, i.file_size, i.compress_size,
              i.header_offset, z.read(i).hex() or '-')
    print('comment', z.comment.hex() or '-')
)";

// Empty input gives "-", as the Python script does, so that each field of a listing stays one word
// and splitting on blanks finds the same count of fields. The loop variable is unsigned because a
// byte such as 0xE9 in a signed char would give a negative index; here it gives "e9".
std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out.empty() ? "-" : out;
}

// Eight digits padded with zeros, the same form as '%08x' in the Python script: 0x1F becomes
// "0000001f". The buffer has room for them and the closing NUL.
std::string crc_hex(uint32_t crc) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%08x", crc);
  return buffer;
}

// The same listing made from this reader and inflater.
std::string our_listing(int fd, const Archive& a) {
  // Each member is inflated in full with a bound of 16 MiB, so a test archive with a larger member
  // would fail here with kArchiveTooBig. The fields must keep the order and the spelling of
  // kListScript, because the tests compare the two listings as whole strings.
  std::ostringstream out;
  for (const ArchiveMember& m : a.members) {
    std::string data, reason;
    int status = zip_inflate(fd, m, 1 << 24, &data, &reason);
    EXPECT_EQ(status, kArchiveOk) << reason;
    out << hex(m.name) << ' ' << m.method << ' ' << crc_hex(m.crc32) << ' ' << m.uncompressed_size << ' '
        << m.compressed_size << ' ' << m.local_offset << ' ' << hex(data) << '\n';
  }
  out << "comment " << hex(a.comment) << '\n';
  return out.str();
}

// The listing without its header offsets, which the writer changes.
std::string without_offsets(const std::string& listing) {
  // Works on listings from any source: a line is split on blanks and joined again with single
  // blanks, so both sides of a comparison end up in the same form.
  std::istringstream in(listing);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // A full member line has seven fields, and index 5 is the header offset. The comment line has
    // two fields and the lines made from libzip have six, so the test on the count leaves those
    // alone.
    if (f.size() == 7) f.erase(f.begin() + 5);
    for (size_t i = 0; i < f.size(); ++i) out << (i ? " " : "") << f[i];
    out << '\n';
  }
  return out.str();
}

// zip_probe on the file in fd, as archive_probe gives it the file.
ProbeBid probe(int fd, ProbeReach reach) {
  std::string head;
  ProbeInput file;
  EXPECT_EQ(archive_io::probe_input(fd, &head, &file, nullptr), kArchiveOk);
  return zip_probe(file, reach);
}

// The value -1 stands for a file that could not be opened, in which case *a and *reason stay as
// the caller had them. The default limits are those of ArchiveLimits; tests with many members pass
// wider ones.
int read_path(const std::string& path, Archive* a, std::string* reason, ArchiveLimits limits = {}) {
  Fd fd(open(path.c_str(), O_RDONLY));
  if (fd.fd < 0) return -1;
  return zip_read(fd.fd, limits, a, reason);
}

// --- hand-built archives ---

enum Descriptor { kNoDescriptor, kSig32, kNoSig32, kSig64, kNoSig64 };

// One member of a hand-built archive; the fields past data make it lie.
struct Fx {
  std::string name;
  std::string data;
  bool deflate = false;
  uint32_t mode = 0100644;           // Unix mode in the high attribute bits
  std::string unicode;               // the name of a Unicode Path extra, when set
  Descriptor descriptor = kNoDescriptor;
  uint16_t flags = 0;                // extra general purpose flags, in both headers
  uint16_t method = 0xFFFF;          // a method other than the data's, in both headers
  std::string local_name;            // the local header's name, when it differs
  int local_method = -1;             // the local header's method, when it differs
  uint16_t local_flags = 0;          // flags only in the local header
  uint32_t local_crc_xor = 0;        // changes the local CRC only
  uint32_t local_size_bonus = 0;     // changes the local compressed size only
  uint32_t local_usize_bonus = 0;    // changes the local uncompressed size only
  uint32_t descriptor_crc_xor = 0;   // changes the data descriptor's CRC only
  uint32_t crc_xor = 0;              // changes the CRC in every header
  uint64_t size_bonus = 0;           // declared compressed size beyond the data, everywhere
  int64_t declared_size = -1;        // the uncompressed size declared everywhere, when set
  std::string local_extra;           // an extra field only in the local header
  std::string gap_after;             // bytes after the member's data that no header lists
  uint32_t unicode_crc_xor = 0;      // changes the CRC of the header name in the Unicode Path field
  uint32_t attributes = 0;           // DOS attributes in the low external attribute bits
};

// ZIP numbers are little-endian, so the low byte goes first: 0x031E is appended as 1E 03. Bits
// above the width are dropped without notice, and the wider functions are built from this one in
// the same low-first order.
void put16(std::string* s, uint32_t v) { s->append({char(v & 0xFF), char((v >> 8) & 0xFF)}); }
void put32(std::string* s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }
void put64(std::string* s, uint64_t v) { put32(s, uint32_t(v)), put32(s, uint32_t(v >> 32)); }

// The negative window bits give a bare deflate stream without the zlib header and checksum, which
// is the form a ZIP member holds. The output is sized by deflateBound, so a single call with
// Z_FINISH can complete the stream, and is then cut to the bytes that were really produced.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t crc_of(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string unicode_extra(const std::string& name, const std::string& unicode, uint32_t crc_xor) {
  std::string e;
  put16(&e, 0x7075);
  put16(&e, static_cast<uint32_t>(5 + unicode.size()));
  e.push_back(1);
  put32(&e, crc_of(name) ^ crc_xor);
  return e + unicode;
}

// The archive of the members, with the comment, its end record on disk.
std::string build(const std::vector<Fx>& members, const std::string& comment = "", uint16_t disk = 0) {
  std::string file, directory;
  for (const Fx& m : members) {
    std::string stored = m.deflate ? raw_deflate(m.data) : m.data;
    uint16_t method = m.method != 0xFFFF ? m.method : m.deflate ? 8 : 0;
    uint16_t flags = static_cast<uint16_t>(m.flags | (m.descriptor != kNoDescriptor ? 8 : 0));
    uint32_t crc = crc_of(m.data) ^ m.crc_xor;
    uint64_t csize = stored.size() + m.size_bonus;
    uint64_t usize = m.declared_size >= 0 ? uint64_t(m.declared_size) : m.data.size();
    bool deferred = m.descriptor != kNoDescriptor;
    std::string local_name = m.local_name.empty() ? m.name : m.local_name;
    uint32_t offset = static_cast<uint32_t>(file.size());
    put32(&file, 0x04034b50);
    put16(&file, 20);
    put16(&file, flags | m.local_flags);
    put16(&file, m.local_method >= 0 ? uint32_t(m.local_method) : method);
    put32(&file, 0x5A210000);
    put32(&file, deferred ? 0 : crc ^ m.local_crc_xor);
    put32(&file, deferred ? 0 : uint32_t(csize + m.local_size_bonus));
    put32(&file, deferred ? 0 : uint32_t(usize + m.local_usize_bonus));
    put16(&file, static_cast<uint32_t>(local_name.size()));
    put16(&file, static_cast<uint32_t>(m.local_extra.size()));
    file += local_name + m.local_extra + stored;
    if (deferred) {
      if (m.descriptor == kSig32 || m.descriptor == kSig64) put32(&file, 0x08074b50);
      put32(&file, crc ^ m.descriptor_crc_xor);
      bool wide = m.descriptor == kSig64 || m.descriptor == kNoSig64;
      if (wide) put64(&file, csize), put64(&file, usize);
      else put32(&file, uint32_t(csize)), put32(&file, uint32_t(usize));
    }
    file += m.gap_after;
    std::string extra = m.unicode.empty() ? "" : unicode_extra(m.name, m.unicode, m.unicode_crc_xor);
    put32(&directory, 0x02014b50);
    put16(&directory, 0x031E);
    put16(&directory, 20);
    put16(&directory, flags);
    put16(&directory, method);
    put32(&directory, 0x5A210000);
    put32(&directory, crc);
    put32(&directory, uint32_t(csize));
    put32(&directory, uint32_t(usize));
    put16(&directory, static_cast<uint32_t>(m.name.size()));
    put16(&directory, static_cast<uint32_t>(extra.size()));
    put16(&directory, 0);
    put16(&directory, 0);
    put16(&directory, 0);
    put32(&directory, m.mode << 16 | m.attributes);
    put32(&directory, offset);
    directory += m.name + extra;
  }
  uint64_t start = file.size(), count = members.size();
  file += directory;
  std::string tail;
  zip_end_records(count, start, directory.size(), comment, &tail);
  if (disk != 0) tail.replace(tail.size() - comment.size() - 18, 2, std::string{char(disk), 0});
  return file + tail;
}

// The default data is the four bytes "data". Several cases count on that length, such as the one
// that expects "inflates to 4 bytes" and those that work out where records overlap.
Fx member(const std::string& name, const std::string& data = "data") {
  Fx m;
  m.name = name;
  m.data = data;
  return m;
}

// The constraint keeps this overload away from calls such as member("a", "alpha"). Without it the
// template would take the string literal as an exact match, ahead of the conversion to
// std::string, and fail to compile on change(m).
template <typename Change>
  requires std::invocable<Change, Fx&>
Fx member(const std::string& name, Change change) {
  Fx m = member(name);
  change(m);
  return m;
}

// --- reading what tools write ---

struct ToolCase {
  // Becomes the name of the test, so within a suite it must be unique and made of letters, digits
  // and underscores.
  const char* label;
  const char* make;  // a shell command run in the scratch directory, writing a.zip
  bool zip64;
  // The count of bytes expected before the first local header, whether or not the archive's own
  // offsets include them.
  uint64_t stub;
  bool descriptor;
};

const char kPyMixed[] = R"(python3 -c "
import zipfile
with zipfile.ZipFile('a.zip', 'w') as z:
    z.writestr('stored.txt', b'plain text ' * 20, zipfile.ZIP_STORED)
    z.writestr('deep/deflated.bin', bytes(range(256)) * 40, zipfile.ZIP_DEFLATED)
    dos = zipfile.ZipInfo('no-mode.txt')
    dos.create_system, dos.external_attr = 0, 0x20
    z.writestr(dos, b'no unix mode')
    z.writestr('dir/', b'')
    z.writestr('caf\u00e9 \u2603.txt', b'utf-8 name', zipfile.ZIP_DEFLATED)
    z.writestr('empty', b'')
    z.comment = b'the archive comment'
")";

// Every size past the limits, so that each Python writes ZIP64 fields and
// end records the same way.
const char kPyZip64[] = R"(python3 -c "
import zipfile
zipfile.ZIP64_LIMIT = 0
zipfile.ZIP_FILECOUNT_LIMIT = 0
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('one.txt', 'two.txt'):
        with z.open(name, 'w', force_zip64=True) as f:
            f.write(name.encode() * 100)
")";

// The class has no tell or seek, so zipfile takes the output for a stream. It cannot go back to
// fill in a local header, and so puts the CRC and sizes in a descriptor after each member.
const char kPyStream[] = R"(python3 -c "
import zipfile, sys
class Pipe:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): pass
with zipfile.ZipFile(Pipe(open('a.zip', 'wb')), 'w') as z:
    z.writestr('streamed.txt', b'streamed ' * 50, zipfile.ZIP_DEFLATED)
    z.writestr('stored.txt', b'raw', zipfile.ZIP_STORED)
")";

// GoogleTest finds this function by the type of its argument and uses it in failure messages;
// without it the parameter would be printed as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

class ToolArchives : public ::testing::TestWithParam<ToolCase> {};

// Every member reads as Python's zipfile reads it: name bytes, method, CRC,
// sizes, header offset and the inflated bytes; so do the comment and stub.
TEST_P(ToolArchives, ReadAsPythonReadsThem) {
  const ToolCase& c = GetParam();
  ScratchDir s;
  std::string out;
  ASSERT_EQ(run("cd " + s.path + " && " + c.make, &out), 0) << out;
  std::string expected = python(s, kListScript, s / "a.zip");
  Archive a;
  std::string reason;
  Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
  ASSERT_EQ(zip_read(fd.fd, {}, &a, &reason), kArchiveOk) << reason;
  EXPECT_EQ(our_listing(fd.fd, a), expected);
  EXPECT_EQ(a.zip64, c.zip64);
  EXPECT_EQ(a.stub_length, c.stub);
  const ProbeBid bid = probe(fd.fd, kProbeWhole);
  EXPECT_EQ(bid.place, c.stub == 0 ? kProbeAtStart : kProbeAfterStub);
  EXPECT_EQ(bid.offset, c.stub);
  EXPECT_EQ(probed(fd.fd), kArchiveFormatZip);
  bool any_descriptor = false;
  for (const ArchiveMember& m : a.members) {
    any_descriptor = any_descriptor || (m.flags & 8) != 0;
    EXPECT_GE(m.data_start, m.local_offset + 30);
    EXPECT_GE(m.data_end, m.data_start + m.compressed_size);
  }
  EXPECT_EQ(any_descriptor, c.descriptor);
  EXPECT_EQ(a.comment_offset + a.comment.size(), a.file_size);
}

// The stub cases come in two kinds. With a plain prepend the stored offsets still count from the
// old start, so the reader must find the 1000 or 500 bytes itself; after zip -A the offsets
// already include the 777. The piped cases are ZIP64 because zip does not know the input's size in
// advance, and they have a descriptor only where the output is a pipe too.
INSTANTIATE_TEST_SUITE_P(
    Zip, ToolArchives,
    ::testing::Values(
        ToolCase{"python_mixed", kPyMixed, false, 0, false},
        ToolCase{"python_zip64", kPyZip64, true, 0, false},
        ToolCase{"python_streamed", kPyStream, false, 0, true},
        ToolCase{"zip_from_pipe", "printf 'piped text\\n' | zip -q - - | cat > a.zip", true, 0, true},
        ToolCase{"zip_files", "printf abc > x.txt && mkdir d && seq 1 2000 > d/n.txt && zip -qr a.zip x.txt d",
                 false, 0, false},
        ToolCase{"stub_prepended", "seq 1 50 > x && zip -q b.zip x && head -c 1000 /dev/zero > a.zip && cat b.zip >> a.zip",
                 false, 1000, false},
        ToolCase{"stub_adjusted", "seq 1 50 > x && zip -q b.zip x && head -c 777 /dev/zero > a.zip && cat b.zip >> a.zip && zip -qA a.zip",
                 false, 777, false},
        ToolCase{"stub_prepended_zip64", "printf 'x\\n' | zip -q - - > b.zip && head -c 500 /dev/zero > a.zip && cat b.zip >> a.zip",
                 true, 500, false},
        ToolCase{"empty_archive", "python3 -c \"import zipfile; zipfile.ZipFile('a.zip', 'w').close()\"", false, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The member fields that the listing does not show.
TEST(ZipRead, MemberFields) {
  // The indexes below follow the order in which kPyMixed writes its members. Index 2 is the one
  // made with creator 0 and attributes 0x20, which must not be read as a Unix mode; index 3 is
  // "dir/", whose base name is empty because nothing follows the slash.
  ScratchDir s;
  ASSERT_EQ(run("cd " + s.path + " && " + kPyMixed), 0);
  Archive a;
  std::string reason;
  ASSERT_EQ(read_path(s / "a.zip", &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 6u);
  EXPECT_EQ(archive_base_name(a.members[1]), "deflated.bin");
  EXPECT_EQ(a.members[1].method, 8);
  EXPECT_FALSE(a.members[1].is_directory);
  EXPECT_EQ(a.members[2].external_attributes, 0x20u);
  EXPECT_EQ(a.members[2].creator_os, 0);
  EXPECT_FALSE(a.members[2].is_symlink || a.members[2].is_directory);
  EXPECT_TRUE(a.members[3].is_directory);
  EXPECT_EQ(archive_base_name(a.members[3]), "");
  EXPECT_TRUE(a.members[4].utf8);
  EXPECT_FALSE(a.members[0].utf8);
  EXPECT_EQ(a.members[0].creator_os, 3);
  // Python gives a member added by name the mode 0600 without any file type bits, so the reader
  // must not need a type to accept a regular file.
  EXPECT_EQ(a.members[0].external_attributes >> 16, 0600u);
  EXPECT_EQ(a.comment, "the archive comment");
}

// A large count of members: ZIP64 end records, and the member limit.
TEST(ZipRead, ManyMembers) {
  // The count is above 65,534, so zip_end_records adds the ZIP64 records that the reader then has
  // to follow. The same file is read three times with other limits: refused for its count,
  // accepted at exactly 100,000, which shows that the limit is inclusive, and refused for the size
  // of its directory.
  std::vector<Fx> members;
  for (int i = 0; i < 100000; ++i) members.push_back(member("m" + std::to_string(i), ""));
  ScratchDir s;
  put_file(s / "a.zip", build(members));
  Archive a;
  std::string reason;
  EXPECT_EQ(read_path(s / "a.zip", &a, &reason), kArchiveUnsafe);
  EXPECT_NE(reason.find("100000 members"), std::string::npos) << reason;
  ArchiveLimits wide;
  wide.max_members = 100000;
  ASSERT_EQ(read_path(s / "a.zip", &a, &reason, wide), kArchiveOk) << reason;
  EXPECT_EQ(a.members.size(), 100000u);
  EXPECT_TRUE(a.zip64);
  EXPECT_EQ(a.members[99999].name, "m99999");
  // The member limit stays at 100,000 from above, so only this one can refuse. Each directory
  // record takes 46 bytes and its name, so the directory is more than forty times this bound.
  wide.max_directory_bytes = 100000;
  EXPECT_EQ(read_path(s / "a.zip", &a, &reason, wide), kArchiveUnsafe);
  EXPECT_NE(reason.find("central directory"), std::string::npos) << reason;
}

// --- refusals ---

struct Refusal {
  const char* label;
  std::vector<Fx> members;
  int status;
  // The empty string is found in any reason, so the accepted cases use it to check nothing here.
  const char* reason;  // a part of the reason
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ReadSaysWhy) {
  const Refusal& c = GetParam();
  ScratchDir s;
  put_file(s / "a.zip", build(c.members));
  Archive a;
  std::string reason;
  EXPECT_EQ(read_path(s / "a.zip", &a, &reason), c.status) << reason;
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  // A refused archive must come back without members, so that a caller who overlooks the status
  // has no half-checked list to work on.
  if (c.status != kArchiveOk) {
    EXPECT_TRUE(a.members.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zip, Refusals,
    ::testing::Values(
        Refusal{"case_twins_kept", {member("A.TXT"), member("a.txt")}, kArchiveOk, ""},
        Refusal{"dotdot_inside_a_name_kept", {member("..foo"), member("a/b..")}, kArchiveOk, ""},
        Refusal{"local_extra_and_flags_may_differ",
                {member("x", [](Fx& m) { m.local_extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9); })},
                kArchiveOk, ""},
        Refusal{"descriptor_sig32", {member("x", [](Fx& m) { m.descriptor = kSig32; })}, kArchiveOk, ""},
        Refusal{"descriptor_nosig32", {member("x", [](Fx& m) { m.descriptor = kNoSig32; })}, kArchiveOk, ""},
        Refusal{"descriptor_sig64", {member("x", [](Fx& m) { m.descriptor = kSig64; })}, kArchiveOk, ""},
        Refusal{"descriptor_nosig64", {member("x", [](Fx& m) { m.descriptor = kNoSig64; }), member("y")},
                kArchiveOk, ""},
        Refusal{"descriptor_missing", {member("y", [](Fx& m) { m.flags = 8; })}, kArchiveDamaged,
                "no data descriptor"},
        Refusal{"duplicate", {member("game.com"), member("game.com")}, kArchiveUnsafe, "duplicate"},
        Refusal{"duplicate_dot_slash", {member("./game.com"), member("game.com")}, kArchiveUnsafe, "duplicate"},
        Refusal{"duplicate_double_slash", {member("sub//x"), member("sub/x")}, kArchiveUnsafe, "duplicate"},
        Refusal{"duplicate_backslash", {member("a\\b"), member("a/b")}, kArchiveUnsafe, "duplicate"},
        Refusal{"duplicate_unicode_path",
                {member("x1", [](Fx& m) { m.unicode = "game.com"; }), member("game.com")}, kArchiveUnsafe,
                "duplicate"},
        Refusal{"unicode_path_same_as_own_name_kept", {member("a", [](Fx& m) { m.unicode = "./a"; })},
                kArchiveOk, ""},
        Refusal{"unicode_path_climbs", {member("x", [](Fx& m) { m.unicode = "../x"; })}, kArchiveUnsafe, ".."},
        Refusal{"dotdot", {member("../evil.com")}, kArchiveUnsafe, "climbs out"},
        Refusal{"dotdot_deeper", {member("a/../../evil.com")}, kArchiveUnsafe, "climbs out"},
        Refusal{"dotdot_backslash", {member("a\\..\\..\\evil")}, kArchiveUnsafe, "climbs out"},
        Refusal{"absolute", {member("/etc/passwd")}, kArchiveUnsafe, "absolute"},
        Refusal{"absolute_backslash", {member("\\evil")}, kArchiveUnsafe, "absolute"},
        Refusal{"absolute_drive", {member("C:evil")}, kArchiveUnsafe, "absolute"},
        Refusal{"nul_in_name", {member(std::string("a\0b", 3))}, kArchiveUnsafe, "NUL"},
        Refusal{"names_nothing", {member("./")}, kArchiveUnsafe, "names no file"},
        Refusal{"symlink", {member("link", [](Fx& m) { m.mode = 0120777; })}, kArchiveUnsafe, "symbolic link"},
        Refusal{"local_name_differs", {member("x", [](Fx& m) { m.local_name = "y"; })}, kArchiveDamaged,
                "another name"},
        Refusal{"local_method_differs", {member("x", [](Fx& m) { m.local_method = 8; })}, kArchiveDamaged,
                "another method"},
        Refusal{"local_encryption_differs", {member("x", [](Fx& m) { m.local_flags = 1; })}, kArchiveDamaged,
                "encryption"},
        Refusal{"local_crc_differs", {member("x", [](Fx& m) { m.local_crc_xor = 1; })}, kArchiveDamaged,
                "CRC or sizes"},
        Refusal{"local_size_differs", {member("x", [](Fx& m) { m.local_size_bonus = 1; })}, kArchiveDamaged,
                "CRC or sizes"},
        Refusal{"local_uncompressed_size_differs", {member("x", [](Fx& m) { m.local_usize_bonus = 1; })},
                kArchiveDamaged, "CRC or sizes"},
        Refusal{"descriptor_crc_differs",
                {member("x", [](Fx& m) { m.descriptor = kSig32, m.descriptor_crc_xor = 1; })}, kArchiveDamaged,
                "no data descriptor that agrees"},
        Refusal{"members_overlap", {member("x", [](Fx& m) { m.size_bonus = 31; }), member("y")},
                kArchiveDamaged, "overlap"},
        Refusal{"member_overlaps_directory", {member("x"), member("y", [](Fx& m) { m.size_bonus = 10; })},
                kArchiveDamaged, "overlap"},
        Refusal{"member_past_the_end", {member("x", [](Fx& m) { m.size_bonus = 1000; })}, kArchiveDamaged,
                "truncated"}),
    [](const auto& info) { return std::string(info.param.label); });

// An end record with no members and no comment: what ends an empty ZIP.
std::string empty_end_record() {
  std::string out;
  zip_end_records(0, 0, 0, "", &out);
  return out;
}

// Refusals of the file as a whole, and bytes after the end record: padding
// or stray bytes are read past (as unzip, 7-Zip and Python do) and kept as
// the archive's trailing bytes, unless they hold a ZIP record; a comment
// holding one is refused too, as readers differ on where the archive ends.
TEST(ZipRead, WholeFileRefusals) {
  struct Case {
    const char* label;
    std::string bytes;
    int status;
    const char* reason;
    uint64_t trailing = 0;
  };
  std::string good = build({member("x"), member("y")}, "note");
  std::string lying_comment = good;
  lying_comment[lying_comment.size() - 6] = 9;  // the comment length
  const std::string fake_end = empty_end_record();
  const Case cases[] = {
      {"text", "just some text, not an archive at all", kArchiveNotFormat, "not a ZIP"},
      {"empty_file", "", kArchiveNotFormat, "not a ZIP"},
      {"disk_one", build({member("x")}, "", 1), kArchiveUnsupported, "spanned"},
      {"split_marker", "PK\x07\x08" + good, kArchiveUnsupported, "spanned"},
      {"comment_length_lies", lying_comment, kArchiveDamaged, "comment runs past"},
      {"trailing_bytes", good + "xx", kArchiveOk, "", 2},
      {"trailing_mixed_padding", good + std::string("\x1a\0", 2), kArchiveOk, "", 2},
      {"trailing_text", good + std::string(300, 't'), kArchiveOk, "", 300},
      {"trailing_most", good + std::string(4096, 't'), kArchiveOk, "", 4096},
      {"trailing_too_many", good + std::string(4097, 't'), kArchiveDamaged, "more than the 4096 stray bytes"},
      {"xmodem_padding", good + std::string(100, '\x1a'), kArchiveOk, "", 100},
      {"nul_padding", good + std::string(30, '\0'), kArchiveOk, "", 30},
      {"trailing_local_header", good + "ab" + build({member("ad.txt")}).substr(0, 40), kArchiveUnsafe,
       "after the end record hold a ZIP record"},
      {"trailing_central_header", good + "PK\x01\x02 and more", kArchiveUnsafe, "after the end record"},
      {"trailing_end_record_cut", good + fake_end.substr(0, 20), kArchiveUnsafe, "after the end record"},
      {"trailing_empty_end_record", good + fake_end, kArchiveUnsafe, "another ZIP archive"},
      {"comment_ends_in_empty_end_record", build({member("x")}, "hi" + fake_end), kArchiveUnsafe,
       "another ZIP archive"},
      {"comment_holds_a_local_header", build({member("x")}, "see PK\x03\x04 here"), kArchiveUnsafe,
       "comment holds a ZIP record signature"},
      {"comment_holds_an_end_record_cut", build({member("x")}, "a" + fake_end.substr(0, 21)), kArchiveUnsafe,
       "comment holds a ZIP record signature"},
      {"comment_holds_a_zip", build({member("x")}, build({member("ad.txt")})), kArchiveUnsafe, "ambiguous"},
      {"comment_with_pk_text", build({member("x")}, "PKZIP 2.04g PK\x03 PK\x05"), kArchiveOk, ""},
      {"directory_offset_past", good.substr(0, good.size() - 10) + std::string("\xff\xff\x00\x00", 4) +
                                    good.substr(good.size() - 6), kArchiveDamaged, "offset"},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", c.bytes);
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(s / "a.zip", &a, &reason), c.status) << c.label << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
    EXPECT_EQ(a.trailing_length, c.trailing) << c.label;
    if (c.status == kArchiveOk) {
      EXPECT_EQ(a.comment_offset + a.comment.size() + a.trailing_length, a.file_size) << c.label;
      std::string out;
      EXPECT_EQ(run("python3 -c \"import sys, zipfile; zipfile.ZipFile(sys.argv[1]).testzip()\" " + s / "a.zip", &out),
                0)
          << c.label << ": " << out;
    }
  }
}

// Bytes before the first member, between members and before the directory
// are accounted for: a stub that holds another ZIP or a record that the
// directory does not list, and a local header in a gap, are refused; other
// bytes there (a self-extractor's code, padding) are read past.
TEST(ZipRead, EveryByteAccountedFor) {
  struct Case {
    const char* label;
    std::string bytes;
    int status;
    const char* reason;
    uint64_t stub = 0;
  };
  const std::string game = build({member("GAME.EXE", "the game"), member("README", "play it")});
  const std::string ad = build({member("AD.TXT", "call our BBS")});
  const std::string ad_local = ad.substr(0, 30 + 6 + 12);  // the ad's local header and data alone
  // An unlisted local header that a reader going by local headers reads.
  const std::string unlisted = ad_local;
  const std::string code = "MZ" + std::string(200, '\x90');
  // Info-ZIP's self-extractor, where it is installed; else code alone.
  const std::string sfx = access("/usr/bin/unzipsfx", R_OK) == 0 ? get_file("/usr/bin/unzipsfx") : code;
  const Case cases[] = {
      {"self_extractor_code", code + game, kArchiveOk, "", code.size()},
      {"unzipsfx", sfx + game, kArchiveOk, "", sfx.size()},
      {"code_holding_the_signature", code + "\x81\x38PK\x03\x04\x8b\x45\x08" + code + game, kArchiveOk, "",
       2 * code.size() + 9},
      {"zip_before_the_zip", ad + game, kArchiveUnsafe, "another ZIP archive (its end record at 100)"},
      {"zip_junk_and_the_zip", ad + std::string(100000, 'j') + game, kArchiveUnsafe, "another ZIP archive"},
      {"starts_with_an_unlisted_member", ad_local + game, kArchiveUnsafe, "a ZIP record at 0"},
      {"unlisted_member_in_the_stub", code + ad_local + game, kArchiveUnsafe, "a ZIP record at 202"},
      {"junk_between_members", build({member("x", [](Fx& m) { m.gap_after = "junk"; }), member("y")}), kArchiveOk,
       ""},
      {"member_between_members", build({member("x", [&](Fx& m) { m.gap_after = unlisted; }), member("y")}),
       kArchiveUnsafe, "between members hold a local header at 35"},
      {"member_before_the_directory", build({member("x"), member("y", [&](Fx& m) { m.gap_after = "ab" + unlisted; })}),
       kArchiveUnsafe, "between members hold a local header at 72"},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", c.bytes);
    Archive a;
    std::string reason;
    Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
    // Through archive_read: the stub is looked through for every format.
    EXPECT_EQ(archive_read(fd.fd, kArchiveFormatZip, {}, &a, &reason), c.status) << c.label << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
    EXPECT_EQ(a.stub_length, c.stub) << c.label;
  }
}

// Why a ZIP before the ZIP and a comment ending in an empty end record are
// refused: Python (like unzip) and 7-Zip read other members.
TEST(ZipRead, ReadersDifferOnWhatIsRefusedAsAmbiguous) {
  if (run("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z (Debian p7zip-full) is not installed";
  struct Case {
    const char* label;
    std::string bytes;
    const char* python;    // the names Python lists
    const char* seven_zip; // a name 7-Zip lists
  };
  const std::string game = build({member("GAME.EXE", "the game")});
  const Case cases[] = {
      {"zip_before_the_zip", build({member("AD.TXT", "call our BBS")}) + game, "['GAME.EXE']\n", "AD.TXT"},
      {"comment_ends_in_empty_end_record", build({member("GAME.EXE", "the game")}, "hi" + empty_end_record()),
       "[]\n", "GAME.EXE"},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", c.bytes);
    EXPECT_EQ(python(s, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n", s / "a.zip"),
              c.python)
        << c.label;
    std::string out;
    run("7z l -slt " + s / "a.zip", &out);
    EXPECT_NE(out.find(std::string("Path = ") + c.seven_zip), std::string::npos) << c.label << ": " << out;
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(s / "a.zip", &a, &reason), kArchiveUnsafe) << c.label << ": " << reason;
    EXPECT_NE(reason.find("ambiguous"), std::string::npos) << c.label << ": " << reason;
  }
}

// The end records of a ZIP64 archive whose classic end record is all 0xFFFF
// and 0xFFFFFFFF: its disk numbers are the ZIP64 end record's, where disk 0
// of 1 (or of 0) is one volume; Python and unzip read it the same.
TEST(ZipRead, Zip64EndRecordsGiveTheDiskNumbers) {
  const std::string plain = build({member("ONE.TXT", "one"), member("TWO.TXT", "two")});
  const archive_io::Bytes end = reinterpret_cast<archive_io::Bytes>(plain.data() + plain.size() - 22);
  const uint64_t size = archive_io::le32(end + 12), offset = archive_io::le32(end + 16);
  auto with_disks = [&](uint32_t disk, uint32_t disks) {
    std::string out = plain.substr(0, plain.size() - 22);
    put32(&out, 0x06064b50);
    put64(&out, 44);
    put16(&out, 45);
    put16(&out, 45);
    put32(&out, disk);
    put32(&out, disk);
    put64(&out, 2);
    put64(&out, 2);
    put64(&out, size);
    put64(&out, offset);
    put32(&out, 0x07064b50);
    put32(&out, disk);
    put64(&out, offset + size);
    put32(&out, disks);
    put32(&out, 0x06054b50);
    for (int i = 0; i < 4; ++i) put16(&out, 0xFFFF);
    put32(&out, 0xFFFFFFFF);
    put32(&out, 0xFFFFFFFF);
    put16(&out, 0);
    return out;
  };
  struct Case {
    const char* label;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"disk_0_of_1", with_disks(0, 1), kArchiveOk},
      {"disk_0_of_0", with_disks(0, 0), kArchiveOk},
      {"disk_1_of_2", with_disks(1, 2), kArchiveUnsupported},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", c.bytes);
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(s / "a.zip", &a, &reason), c.status) << c.label << ": " << reason;
    if (c.status != kArchiveOk) {
      EXPECT_NE(reason.find("spanned"), std::string::npos) << reason;
      continue;
    }
    EXPECT_TRUE(a.zip64);
    Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
    EXPECT_EQ(our_listing(fd.fd, a), python(s, kListScript, s / "a.zip")) << c.label;
    std::string out;
    EXPECT_EQ(run("unzip -tqq " + s / "a.zip", &out), 0) << c.label << ": " << out;
  }
}

// A member flagged as a directory (DOS attribute, Unix mode, a name ending
// in / or \) is one only while it carries no data: unzip and Python extract
// one with data as a file, so it is judged as one.
TEST(ZipRead, ADirectoryWithDataIsAFile) {
  struct Case {
    const char* label;
    Fx fx;
    bool directory;
  };
  const Case cases[] = {
      {"dos_attribute_empty", member("D", [](Fx& m) { m.data = "", m.mode = 0, m.attributes = 0x10; }), true},
      {"dos_attribute_with_data", member("D", [](Fx& m) { m.mode = 0, m.attributes = 0x10; }), false},
      {"unix_mode_empty", member("D", [](Fx& m) { m.data = "", m.mode = 040755; }), true},
      {"unix_mode_with_data", member("D", [](Fx& m) { m.mode = 040755; }), false},
      {"slash_empty", member("D/", ""), true},
      {"slash_with_data", member("D/", "hidden"), false},
      {"backslash_with_data", member("D\\", "hidden"), false},
      {"declared_data_only", member("D/", [](Fx& m) { m.data = "", m.declared_size = 5; }), false},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", build({c.fx}));
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(s / "a.zip", &a, &reason), kArchiveOk) << c.label << ": " << reason;
    EXPECT_EQ(a.members[0].is_directory, c.directory) << c.label;
  }
}

// The Info-ZIP Unicode Path field names the member only when its CRC is the
// header name's, as unzip takes it; Python agrees on which name it shows.
TEST(ZipRead, UnicodePathOnlyWhenItsCrcHolds) {
  struct Case {
    const char* label;
    Fx fx;
    const char* unicode;
  };
  const Case cases[] = {
      {"crc_holds", member("caf\x82.txt", [](Fx& m) { m.unicode = "caf\xc3\xa9.txt"; }), "caf\xc3\xa9.txt"},
      {"crc_of_another_name", member("caf\x82.txt", [](Fx& m) { m.unicode = "ad.txt", m.unicode_crc_xor = 1; }), ""},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", build({c.fx}));
    Archive a;
    std::string reason;
    ASSERT_EQ(read_path(s / "a.zip", &a, &reason), kArchiveOk) << c.label << ": " << reason;
    EXPECT_EQ(a.members[0].unicode_name, c.unicode) << c.label;
    const std::string shown = python(s, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist()[0])\n",
                                     s / "a.zip");
    EXPECT_EQ(shown, std::string(*c.unicode != '\0' ? c.unicode : "caf\xc3\xa9.txt") + "\n") << c.label;
  }
}

// Every cut of an archive is refused: damaged once it starts like a ZIP.
TEST(ZipRead, EveryTruncationRefused) {
  // The second member has a descriptor and the archive has a comment, so that cuts fall inside
  // those parts too. The last cut loses only the comment's one byte, and even that must be
  // refused. Below four bytes there is no whole signature, so the file is not yet known as a ZIP.
  std::string good = build({member("x", "some data"), member("y", [](Fx& m) { m.descriptor = kSig32; })}, "c");
  ScratchDir s;
  for (size_t n = 0; n < good.size(); ++n) {
    put_file(s / "a.zip", good.substr(0, n));
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(s / "a.zip", &a, &reason), n < 4 ? kArchiveNotFormat : kArchiveDamaged)
        << "cut at " << n << ": " << reason;
  }
}

// Archives that zip writes and the reader refuses: both pieces of a spanned
// archive (zip -s) and a stored symbolic link (zip -y).
TEST(ZipRead, ToolArchivesRefused) {
  struct Case {
    const char* make;
    const char* file;
    int status;
    const char* reason;
  };
  // Random bytes do not compress, so 200,000 of them need more than three pieces of 64 KiB and the
  // archive is sure to be split. The first piece begins with the spanning marker, and a.zip is the
  // last piece, with the end record.
  const char kSpanned[] = "head -c 200000 /dev/urandom > r && zip -q -s 64k a.zip r";
  const Case cases[] = {
      {kSpanned, "a.zip", kArchiveUnsupported, "spanned"},
      {kSpanned, "a.z01", kArchiveUnsupported, "spanned"},
      {"echo x > t && ln -s t link && zip -qy a.zip t link", "a.zip", kArchiveUnsafe, "symbolic link"},
  };
  // Each case has its own scratch directory, because zip would update an a.zip left by the case
  // before it instead of making a new one.
  for (const Case& c : cases) {
    ScratchDir s;
    std::string out;
    ASSERT_EQ(run("cd " + s.path + " && " + c.make, &out), 0) << out;
    Archive a;
    std::string reason;
    EXPECT_EQ(read_path(s / (c.file), &a, &reason), c.status) << c.make << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// The bid says where the ZIP starts: its magic at offset 0, the first local
// header that the directory points at after a stub, or only the end record.
TEST(ZipProbe, KnowsZipByMagic) {
  ScratchDir s;
  struct Case {
    std::string bytes;
    ProbePlace place;
    uint64_t offset;
    ProbeConfidence confidence;
  };
  const std::string good = build({member("x")});
  const std::string stub = "MZ self-extractor stub";
  std::string lying = stub + good;
  lying[stub.size()] = 'Q';  // the local header that the directory points at is gone
  std::string cut_comment = stub + build({});
  cut_comment[cut_comment.size() - 2] = 5;  // a comment of 5 bytes that the file does not hold
  const Case cases[] = {
      {good, kProbeAtStart, 0, kProbeMagic},
      {good.substr(0, 40), kProbeAtStart, 0, kProbeMagic},  // read as damaged, but a ZIP
      {stub + good, kProbeAfterStub, stub.size(), kProbeChecked},
      {build({}), kProbeAtStart, 0, kProbeMagic},
      {stub + build({}), kProbeTail, stub.size(), kProbeMagic},  // no member to place the start
      {lying, kProbeTail, lying.size() - 22, kProbeMagic},
      {cut_comment, kProbeTail, cut_comment.size(), kProbeMagic},
      {"PK\x07\x08", kProbeAtStart, 0, kProbeMagic},
      {"plain text that is not a zip", kProbeNone, 0, kProbeMagic},
      {"", kProbeNone, 0, kProbeMagic},
      {"MZ" + std::string(70000, 'x') + good.substr(0, 40), kProbeNone, 0, kProbeMagic},
  };
  for (const Case& c : cases) {
    put_file(s / "f.bin", c.bytes);
    Fd fd(open((s / "f.bin").c_str(), O_RDONLY));
    const ProbeBid bid = probe(fd.fd, kProbeWhole);
    EXPECT_EQ(bid.place, c.place) << hex(c.bytes.substr(0, 8));
    EXPECT_EQ(bid.offset, c.offset) << hex(c.bytes.substr(0, 8));
    EXPECT_EQ(bid.confidence, c.confidence) << hex(c.bytes.substr(0, 8));
    EXPECT_EQ(probe(fd.fd, kProbeStartOnly).place, c.place == kProbeAtStart ? kProbeAtStart : kProbeNone);
    EXPECT_EQ(probed(fd.fd), c.place == kProbeNone ? kArchiveFormatUnknown : kArchiveFormatZip);
  }
}

// --- inflate ---

TEST(ZipInflate, StatusAndBytes) {
  std::string big(200000, 'z');
  // A deflate stream without its last byte, declared with the full data's size and CRC.
  std::string full = std::string(3000, 't') + "end";
  // The shortened stream is given as the member's data with method 8, so build() stores it as it
  // is. build() would then take the CRC and the size from the stream, so the declared size is set
  // to 3,003 and the xor of the two CRCs turns the one into the other. The lost last byte is then
  // the only fault.
  std::string stream = raw_deflate(full);
  Fx cut = member("t", stream.substr(0, stream.size() - 1));
  cut.method = 8;
  cut.declared_size = static_cast<int64_t>(full.size());
  cut.crc_xor = crc_of(cut.data) ^ crc_of(full);
  struct Case {
    const char* label;
    Fx fx;
    size_t bound;
    int status;
    const char* reason;
  };
  // In "bomb" 200,000 bytes are declared as 1,000: the bound of 65,535 would allow the declared
  // size, so it is the inflater that has to stop when the output passes it. The two bound cases
  // stand on either side of the limit, 64 bytes fitting in 64 and 65 not. A stored member must
  // have equal sizes, and here it declares 3 for 4 bytes.
  const Case cases[] = {
      {"stored", member("s", "stored bytes"), 100, kArchiveOk, ""},
      {"deflated", member("d", [](Fx& m) { m.data = std::string(5000, 'q') + "tail", m.deflate = true; }), 65535,
       kArchiveOk, ""},
      {"exactly_the_bound", member("e", std::string(64, 'e')), 64, kArchiveOk, ""},
      {"over_the_bound", member("o", std::string(65, 'e')), 64, kArchiveTooBig, "over the bound"},
      {"crc_lies_stored", member("c", [](Fx& m) { m.crc_xor = 0x10; }), 100, kArchiveDamaged, "CRC"},
      {"crc_lies_deflated", member("c", [](Fx& m) { m.deflate = true, m.crc_xor = 1; }), 100, kArchiveDamaged,
       "CRC"},
      {"bomb", member("b", [&](Fx& m) { m.data = big, m.deflate = true, m.declared_size = 1000; }), 65535,
       kArchiveDamaged, "past its declared size"},
      {"inflates_short", member("b", [](Fx& m) { m.deflate = true, m.declared_size = 10; }), 100,
       kArchiveDamaged, "inflates to 4 bytes"},
      {"deflate_cut_short", cut, 100000, kArchiveDamaged, "cut short"},
      {"stored_sizes_differ", member("x", [](Fx& m) { m.declared_size = 3; }), 100, kArchiveDamaged, "two sizes"},
      {"encrypted", member("e", [](Fx& m) { m.flags = 1; }), 100, kArchiveUnsupported, "encrypted"},
      {"bzip2", member("b", [](Fx& m) { m.method = 12; }), 100, kArchiveUnsupported, "method 12 not supported"},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", build({c.fx}));
    Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
    Archive a;
    std::string reason, data;
    // The reader must accept all of these: the faults lie in the data or in what the headers agree
    // on, and reading the directory does not inflate anything.
    ASSERT_EQ(zip_read(fd.fd, {}, &a, &reason), kArchiveOk) << c.label << ": " << reason;
    EXPECT_EQ(zip_inflate(fd.fd, a.members[0], c.bound, &data, &reason), c.status) << c.label << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
    if (c.status == kArchiveOk) {
      EXPECT_EQ(data, c.fx.data) << c.label;
    }
    // The bound holds for refused members as well, so a caller can rely on it for memory whatever
    // the status is.
    EXPECT_LE(data.size(), c.bound) << c.label;
  }
}

// --- streaming decode ---

// What zip_decode handed over: the bytes, the largest piece, and how many.
struct Pieces {
  std::string data;
  size_t largest = 0;
  size_t count = 0;
  size_t stop_after = SIZE_MAX;  // the piece after which the sink refuses more
};

ArchiveStatus take_piece(void* context, const unsigned char* data, size_t size, std::string* reason) {
  Pieces* p = static_cast<Pieces*>(context);
  if (p->count == p->stop_after) {
    *reason = "the sink is full";
    return kArchiveTooBig;
  }
  p->data.append(reinterpret_cast<const char*>(data), size);
  p->largest = std::max(p->largest, size);
  ++p->count;
  return kArchiveOk;
}

// Bytes that deflate compresses but not to nothing: a counter's text.
std::string counted(size_t size) {
  std::string out;
  for (uint32_t i = 0; out.size() < size; ++i) out += std::to_string(i * 2654435761u) + ' ';
  out.resize(size);
  return out;
}

// The decoder streams every member in pieces of at most 256 KB, whatever its
// size, and refuses what the data itself gives away; unzip -t agrees on
// every archive that it can judge.
TEST(ZipDecode, StreamsInPiecesAndRefusesWhatTheDataGivesAway) {
  const std::string large = counted(3u << 20);
  const std::string small = counted(5000);
  Fx padded = member("p", raw_deflate(small) + "hidden bytes");
  padded.method = 8;
  padded.declared_size = static_cast<int64_t>(small.size());
  padded.crc_xor = crc_of(padded.data) ^ crc_of(small);
  Fx cut = member("t", raw_deflate(small).substr(0, 100));
  cut.method = 8;
  cut.declared_size = static_cast<int64_t>(small.size());
  cut.crc_xor = crc_of(cut.data) ^ crc_of(small);
  struct Case {
    const char* label;
    Fx fx;
    size_t stop_after;
    int status;
    const char* reason;
    int unzip;  // unzip -tqq's exit status (0, or 2 for any failure); -1 where it does not check
  };
  const Case cases[] = {
      {"stored_large", member("s", large), SIZE_MAX, kArchiveOk, "", 0},
      {"deflated_large", member("d", [&](Fx& m) { m.data = large, m.deflate = true; }), SIZE_MAX, kArchiveOk, "", 0},
      {"deflated_empty", member("e", [](Fx& m) { m.data = "", m.deflate = true; }), SIZE_MAX, kArchiveOk, "", 0},
      {"stored_empty", member("e", ""), SIZE_MAX, kArchiveOk, "", 0},
      {"bytes_after_the_stream", padded, SIZE_MAX, kArchiveDamaged, "ends before its packed bytes do", -1},
      {"stream_cut_short", cut, SIZE_MAX, kArchiveDamaged, "cut short", 2},
      {"bomb", member("b", [&](Fx& m) { m.data = large, m.deflate = true, m.declared_size = 1000; }), SIZE_MAX,
       kArchiveDamaged, "past its declared size of 1000", -1},
      {"sink_stops_it", member("d", [&](Fx& m) { m.data = large, m.deflate = true; }), 2, kArchiveTooBig,
       "the sink is full", 0},
      {"stored_sink_stops_it", member("s", large), 1, kArchiveTooBig, "the sink is full", 0},
      {"encrypted", member("e", [](Fx& m) { m.flags = 1; }), SIZE_MAX, kArchiveUnsupported, "encrypted", -1},
      {"winzip_aes_without_the_flag", member("a", [](Fx& m) { m.method = 99; }), SIZE_MAX, kArchiveUnsupported,
       "encrypted", -1},
      {"bzip2", member("b", [](Fx& m) { m.method = 12; }), SIZE_MAX, kArchiveUnsupported, "method 12", -1},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", build({c.fx}));
    Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(zip_read(fd.fd, {}, &a, &reason), kArchiveOk) << c.label << ": " << reason;
    Pieces pieces;
    pieces.stop_after = c.stop_after;
    EXPECT_EQ(zip_decode(fd.fd, a.members[0], DecodeSink{&pieces, take_piece}, &reason), c.status)
        << c.label << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
    EXPECT_LE(pieces.largest, 256u << 10) << c.label;
    EXPECT_LE(pieces.data.size(), a.members[0].uncompressed_size) << c.label;
    if (c.status == kArchiveOk) {
      EXPECT_TRUE(pieces.data == c.fx.data) << c.label;
      EXPECT_EQ(pieces.count, (c.fx.data.size() + (256u << 10) - 1) / (256u << 10)) << c.label;
    }
    if (c.unzip >= 0) {
      EXPECT_EQ(run("unzip -tqq " + s / "a.zip") != 0 ? 2 : 0, c.unzip) << c.label;
    }
  }
}

// What the header shows cannot be decoded is known before any data is read:
// WinZip AES (encrypted, flag or not), shrink and implode too large to
// decode in memory, methods without a decoder; archive_test_member then
// refuses to test the member, and says why.
TEST(ZipDecode, WhatCannotBeDecodedIsKnownFromTheHeader) {
  struct Case {
    const char* label;
    Fx fx;
    const char* undecodable;
    const char* why;  // archive_can_decode's
  };
  const int64_t large = static_cast<int64_t>(kZipLegacyBound) + 1;
  const Case cases[] = {
      {"winzip_aes", member("a", [](Fx& m) { m.method = 99, m.flags = 1; }), "WinZip AES", "encrypted"},
      {"winzip_aes_without_the_flag", member("a", [](Fx& m) { m.method = 99; }), "WinZip AES", "encrypted"},
      {"large_shrunk", member("s", [&](Fx& m) { m.method = 1, m.declared_size = large; }), "more than is decoded",
       "method 1 over 8388608 bytes"},
      {"large_imploded", member("i", [&](Fx& m) { m.method = 6, m.declared_size = large; }), "more than is decoded",
       "method 6 over"},
      {"small_shrunk", member("s", [](Fx& m) { m.method = 1, m.declared_size = 100; }), "", ""},
      {"bzip2", member("b", [](Fx& m) { m.method = 12; }), "", "method 12"},
  };
  ScratchDir s;
  for (const Case& c : cases) {
    put_file(s / "a.zip", build({c.fx}));
    Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
    Archive a;
    std::string reason, why;
    ASSERT_EQ(archive_read(fd.fd, kArchiveFormatZip, {}, &a, &reason), kArchiveOk) << c.label << ": " << reason;
    const ArchiveMember& m = a.members[0];
    EXPECT_NE(m.undecodable.find(c.undecodable), std::string::npos) << c.label << ": " << m.undecodable;
    EXPECT_EQ(m.undecodable.empty(), *c.undecodable == '\0') << c.label;
    EXPECT_EQ(archive_can_decode(a, m, &why), *c.why == '\0') << c.label;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.label << ": " << why;
    if (*c.why != '\0') {
      MemberTest test;
      EXPECT_EQ(archive_test_member(fd.fd, a, m, 0, &test, &reason), kArchiveUnsupported) << c.label;
      EXPECT_NE(reason.find(c.why), std::string::npos) << c.label << ": " << reason;
    }
  }
}

// Through the format table: a member larger than any in-memory extraction
// is tested whole, its true size and CRC-32 against both headers.
TEST(ZipDecode, ArchiveTestMemberTestsALargeMemberWhole) {
  const std::string data = counted(20u << 20);
  ScratchDir s;
  put_file(s / "a.zip", build({member("big.dat", [&](Fx& m) { m.data = data, m.deflate = true; }),
                               member("liar.dat", [&](Fx& m) { m.data = data.substr(0, 1 << 20), m.crc_xor = 4; })}));
  Fd fd(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd.fd, kArchiveFormatZip, {}, &a, &reason), kArchiveOk) << reason;
  MemberTest test;
  ASSERT_EQ(archive_test_member(fd.fd, a, a.members[0], 16, &test, &reason), kArchiveOk) << reason;
  EXPECT_EQ(test.size, data.size());
  EXPECT_EQ(test.crc32, crc_of(data));
  EXPECT_EQ(test.head, data.substr(0, 16));
  EXPECT_EQ(archive_test_member(fd.fd, a, a.members[1], 16, &test, &reason), kArchiveDamaged);
  EXPECT_NE(reason.find("CRC-32"), std::string::npos) << reason;
}

// --- writer ---

// What a written archive must show to every independent reader. libzip's
// consistency check takes bytes after the end record for damage: an
// archive with trailing bytes is read without it.
void check_readers(const ScratchDir& s, const std::string& path, const std::string& expected, size_t members,
                   bool trailing = false) {
  EXPECT_EQ(without_offsets(python(s, kListScript, path)), without_offsets(expected));
  std::string out;
  if (members > 0) {
    EXPECT_EQ(run("unzip -tq " + path, &out), 0) << out;
    std::string python_bytes = python(s, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
sys.stdout.write(b''.join(z.read(n) for n in z.namelist()).hex()))", path);
    EXPECT_EQ(run("unzip -p " + path + " | od -An -tx1 -v | tr -d ' \\n'", &out), 0);
    EXPECT_EQ(out, python_bytes);
  } else {
    EXPECT_EQ(run("unzip -tq " + path, &out), 1) << out;  // unzip's warning for an empty archive
    EXPECT_NE(out.find("zipfile is empty"), std::string::npos) << out;
  }
#ifdef PURGEX_HAVE_LIBZIP
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | (trailing ? 0 : ZIP_CHECKCONS), &error);
  ASSERT_NE(z, nullptr) << "libzip error " << error;
  std::ostringstream listing;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, ZIP_FL_ENC_RAW, &st), 0);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    ASSERT_NE(f, nullptr) << zip_strerror(z);
    EXPECT_EQ(zip_fread(f, data.data(), st.size), zip_int64_t(st.size));
    zip_fclose(f);
    listing << hex(st.name) << ' ' << st.comp_method << ' ' << crc_hex(st.crc) << ' ' << st.size << ' '
            << st.comp_size << ' ' << hex(data) << '\n';
  }
  int length = 0;
  const char* comment = zip_get_archive_comment(z, &length, ZIP_FL_ENC_RAW);
  listing << "comment " << hex(std::string(comment != nullptr ? comment : "", size_t(length))) << '\n';
  zip_discard(z);
  EXPECT_EQ(listing.str(), without_offsets(expected));
#else
  GTEST_SKIP() << "built without libzip: its reader is not checked";
#endif
}

// Python's listing of the original, only the kept members, the comment or not.
std::string kept_listing(const std::string& listing, const std::vector<bool>& keep, bool keep_comment) {
  // The index counts lines, which match the members one for one. The comment line comes last,
  // where the index equals keep.size(), so it has to be tested first or keep would be read past
  // its end. A dropped comment is listed as "-", like one that was empty.
  std::istringstream in(listing);
  std::string out, line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (line.starts_with("comment ")) out += keep_comment ? line + "\n" : "comment -\n";
    else if (keep[i]) out += line + "\n";
  }
  return out;
}

struct WriteCase {
  const char* label;
  const char* make;
  // Its length must equal the count of members that make produces; the test asserts this before it
  // writes.
  const char* keep;  // one 0/1 per member, or "" for none
  bool keep_comment;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class Writer : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Writer, KeptMembersReadTheSameEverywhere) {
  const WriteCase& c = GetParam();
  ScratchDir s;
  std::string out;
  ASSERT_EQ(run("cd " + s.path + " && " + c.make, &out), 0) << out;
  std::string original = python(s, kListScript, s / "a.zip");
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  std::vector<bool> keep;
  for (const char* k = c.keep; *k != '\0'; ++k) keep.push_back(*k == '1');
  ASSERT_EQ(keep.size(), a.members.size());
  Fd written(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(zip_write(in.fd, a, keep, c.keep_comment, written.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(zip_verify(in.fd, a, keep, c.keep_comment, written.fd, {}, &reason), kArchiveOk) << reason;
  Archive b;
  ASSERT_EQ(zip_read(written.fd, {}, &b, &reason), kArchiveOk) << reason;
  EXPECT_EQ(b.stub_length, a.stub_length);
  EXPECT_EQ(get_file(s / "b.zip").substr(0, a.stub_length), get_file(s / "a.zip").substr(0, a.stub_length));
  size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
  check_readers(s, s / "b.zip", kept_listing(original, keep, c.keep_comment), kept, a.trailing_length > 0);
  EXPECT_EQ(b.trailing_length, a.trailing_length);
  EXPECT_EQ(b.comment_offset + b.comment.size() + b.trailing_length, b.file_size);
  EXPECT_EQ(get_file(s / "b.zip").substr(b.file_size - b.trailing_length),
            get_file(s / "a.zip").substr(a.file_size - a.trailing_length));
}

INSTANTIATE_TEST_SUITE_P(
    Zip, Writer,
    ::testing::Values(
        WriteCase{"remove_some_keep_comment", kPyMixed, "101101", true},
        WriteCase{"remove_some_drop_comment", kPyMixed, "010110", false},
        WriteCase{"keep_all", kPyMixed, "111111", true},
        WriteCase{"remove_all", kPyMixed, "000000", true},
        WriteCase{"remove_all_drop_comment", kPyMixed, "000000", false},
        WriteCase{"zip64_members", kPyZip64, "01", true},
        WriteCase{"descriptors", kPyStream, "10", true},
        WriteCase{"descriptors_zip64", "printf 'piped text\\n' | zip -q - - | cat > a.zip", "1", true},
        WriteCase{"stub_prepended", "seq 1 50 > x && seq 1 9 > y && zip -q b.zip x y && head -c 1000 /dev/zero > a.zip && cat b.zip >> a.zip",
                  "01", true},
        WriteCase{"stub_prepended_zip64", "printf 'x\\n' | zip -q - - > b.zip && head -c 500 /dev/zero > a.zip && cat b.zip >> a.zip",
                  "1", false},
        WriteCase{"xmodem_padding_kept", "seq 1 50 > x && seq 1 9 > y && zip -q a.zip x y && printf '\\32\\32\\32\\32' >> a.zip",
                  "10", true},
        WriteCase{"stray_trailing_bytes_kept", "seq 1 50 > x && seq 1 9 > y && zip -qz a.zip x y < x && printf 'uploaded by a BBS\\r\\n' >> a.zip",
                  "01", false},
        WriteCase{"stub_adjusted_remove_all", "seq 1 50 > x && zip -q b.zip x && head -c 777 /dev/zero > a.zip && cat b.zip >> a.zip && zip -qA a.zip",
                  "0", true}),
    [](const auto& info) { return std::string(info.param.label); });

// More than 65,534 members written out: ZIP64 end records that the other
// readers take.
TEST(ZipWrite, Zip64Output) {
  // Every thousandth member holds "x" and the others are empty, which keeps the file small while
  // m1000 still has data to read back. The wider member limit is passed to zip_verify as well,
  // since it reads the written archive again under the limits it is given.
  std::vector<Fx> members;
  for (int i = 0; i < 70000; ++i) members.push_back(member("m" + std::to_string(i), i % 1000 == 0 ? "x" : ""));
  ScratchDir s;
  put_file(s / "a.zip", build(members, "big"));
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  ArchiveLimits wide;
  wide.max_members = 70000;
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, wide, &a, &reason), kArchiveOk) << reason;
  std::vector<bool> keep(a.members.size(), true);
  // One is removed near the start and one is the last, leaving 69,998, still above what the plain
  // end record can count. Index 5 of the result must then be "m6" and the last name "m69998".
  keep[5] = keep[69999] = false;
  Fd written(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(zip_write(in.fd, a, keep, true, written.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(zip_verify(in.fd, a, keep, true, written.fd, wide, &reason), kArchiveOk) << reason;
  Archive b;
  ASSERT_EQ(zip_read(written.fd, wide, &b, &reason), kArchiveOk) << reason;
  EXPECT_TRUE(b.zip64);
  EXPECT_EQ(b.members.size(), 69998u);
  std::string out = python(s, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
print(len(names), names[5], names[-1], z.read('m1000').decode(), z.testzip(), z.comment.decode()))",
                           s / "b.zip");
  EXPECT_EQ(out, "69998 m6 m69998 x None big\n");
  EXPECT_EQ(run("unzip -tq " + s / "b.zip", &out), 0) << out;
#ifdef PURGEX_HAVE_LIBZIP
  int error = 0;
  zip_t* z = zip_open((s / "b.zip").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr) << "libzip error " << error;
  EXPECT_EQ(zip_get_num_entries(z, 0), 69998);
  zip_discard(z);
#endif
}

// The copy through memory, taken where the kernel will not copy (an output
// opened to append), writes the same bytes as the kernel's copy.
TEST(ZipWrite, SameBytesWithoutKernelCopy) {
  ScratchDir s;
  std::string big(300000, '\0');
  // The bytes vary along the data, so a block copied to the wrong place would show as a
  // difference; a constant filler would hide it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 5);
  put_file(s / "a.zip", "stub" + build({member("a", big), member("b", "bravo"), member("c", big)}, "n"));
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  std::vector<bool> keep = {true, false, true};
  std::string written[2];
  // The first round writes to a plain file and the second to one opened with O_APPEND, for which
  // Linux refuses copy_file_range. Each result is verified before the two are compared, so the
  // files cannot match by being wrong in the same way.
  for (int append = 0; append < 2; ++append) {
    std::string path = s / ("out" + std::to_string(append));
    Fd out(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | (append ? O_APPEND : 0), 0644));
    ASSERT_EQ(zip_write(in.fd, a, keep, true, out.fd, &reason), kArchiveOk) << reason;
    ASSERT_EQ(zip_verify(in.fd, a, keep, true, out.fd, {}, &reason), kArchiveOk) << reason;
    written[append] = get_file(path);
  }
  EXPECT_EQ(written[0], written[1]);
  // The output loses the whole record of "b", 30 + 1 + 5 = 36 bytes, and its directory entry, 46 +
  // 1 = 47 bytes; the stub, the comment and the end record keep their sizes.
  EXPECT_EQ(written[0].size(), a.file_size - (a.members[1].data_end - a.members[1].local_offset) - 47);
}

// Bytes before the end record that look like a ZIP64 locator (the end of a
// kept member's name, or of the stub) get real ZIP64 end records after them.
TEST(ZipWrite, LocatorLookalikeBeforeEnd) {
  // The signature and 16 more bytes make 20, the length of a ZIP64 locator, which a reader looks
  // for in the 20 bytes just before the end record.
  std::string look = std::string("PK\x06\x07", 4) + std::string(16, 'a');
  struct Case {
    std::string stub;
    std::vector<Fx> members;
    std::vector<bool> keep;
  };
  // In the sources another record stands between the lookalike and the end record. Removing "z"
  // brings the two together: in the first case the kept name ends the directory, and in the second
  // the directory is empty and the stub comes straight before the end record.
  const Case cases[] = {
      {"", {member("n" + look), member("z")}, {true, false}},
      {"MZ" + look, {member("z")}, {false}},
  };
  for (const Case& c : cases) {
    ScratchDir s;
    put_file(s / "a.zip", c.stub + build(c.members));
    Fd in(open((s / "a.zip").c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
    Fd out(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(zip_write(in.fd, a, c.keep, true, out.fd, &reason), kArchiveOk) << reason;
    EXPECT_EQ(zip_verify(in.fd, a, c.keep, true, out.fd, {}, &reason), kArchiveOk) << reason;
    std::string count = python(s, "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
                               s / "b.zip");
    EXPECT_EQ(count, c.keep[0] ? "1\n" : "0\n");
  }
}

// Verify catches a written archive whose member bytes or members differ.
TEST(ZipWrite, VerifyCatchesChanges) {
  ScratchDir s;
  std::string original = build({member("a", "alpha"), member("b", "bravo"), member("c", "charlie")}, "note") + "tail";
  put_file(s / "a.zip", original);
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  std::vector<bool> keep = {true, false, true};
  struct Case {
    const char* label;
    std::vector<bool> verify_keep;
    bool verify_comment;
    size_t flip;  // a byte offset in the written file to change, or 0; SIZE_MAX for its last byte
  };
  const Case cases[] = {
      {"unchanged", keep, true, 0},
      {"member_byte", keep, true, 30 + 1 + 2},  // in the data of "a"
      {"other_keep", {true, true, true}, true, 0},
      {"other_comment", keep, false, 0},
      {"trailing_byte", keep, true, SIZE_MAX},
  };
  for (const Case& c : cases) {
    Fd out(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(zip_write(in.fd, a, keep, true, out.fd, &reason), kArchiveOk) << reason;
    const size_t flip = c.flip == SIZE_MAX ? static_cast<size_t>(lseek(out.fd, 0, SEEK_END)) - 1 : c.flip;
    if (flip != 0) {
      ASSERT_EQ(pwrite(out.fd, "#", 1, off_t(flip)), 1);
    }
    int status = zip_verify(in.fd, a, c.verify_keep, c.verify_comment, out.fd, {}, &reason);
    EXPECT_EQ(status, std::string(c.label) == "unchanged" ? kArchiveOk : kArchiveDamaged) << c.label << ": " << reason;
  }
}

// Verify compares the bytes in chunks of 1 MiB: a change past the first
// chunk of a large member is caught too, and the runs of kept members that
// the writer copies at once land at the offsets the directory gives.
TEST(ZipWrite, VerifyCatchesALateChangeInALargeMember) {
  ScratchDir s;
  std::string large(3u << 20, 'x');
  // The pattern repeats after 251 bytes, which does not divide 1 MiB, so the chunks of a member
  // differ and comparing the wrong chunk would be noticed.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  put_file(s / "a.zip", build({member("a", large), member("b", "bravo"), member("c", large), member("d", "d")}));
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  const std::vector<bool> keep = {true, false, true, true};
  // The first change falls in the second MiB of "a". For the second, "c" begins in the output
  // where "a" ends, because "b" is gone; adding its header length and 2 MiB + 3 lands in its third
  // chunk. Zero means no change, and the check must then pass.
  for (const off_t flip : {off_t(0), off_t((1u << 20) + 7), off_t(a.members[2].data_start - a.members[2].local_offset +
                                                                   a.members[0].data_end + (2u << 20) + 3)}) {
    // The copy records describe the bytes as they were when written, before the change below, so
    // verify must find the change both with their CRCs and by comparing the two files.
    for (bool with_copied : {false, true}) {
      Fd out(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
      std::vector<CopiedMember> copied;
      ASSERT_EQ(zip_write(in.fd, a, keep, true, out.fd, &reason, &copied), kArchiveOk) << reason;
      if (flip != 0) {
        ASSERT_EQ(pwrite(out.fd, "#", 1, flip), 1);
      }
      EXPECT_EQ(zip_verify(in.fd, a, keep, true, out.fd, {}, &reason, with_copied ? &copied : nullptr),
                flip == 0 ? kArchiveOk : kArchiveDamaged)
          << flip << " " << with_copied << ": " << reason;
    }
  }
}

// The kept members before the first removed one keep their offsets and go
// by the kernel's copy, unseen; those after it move by other than whole
// pages and go through memory, each with the CRC-32 of its raw bytes. A
// removed member of exactly one page keeps the kernel's copy for the rest.
TEST(ZipWrite, RunsMovedByWholePagesGoByTheKernelTheOthersAreHashed) {
  struct Case {
    const char* label;
    size_t removed_bytes;  // the whole record of member "b", header included
    // One flag for each kept member, "a", "c" and "d": true when its bytes passed through memory
    // and so have a CRC.
    std::vector<bool> seen;
  };
  const Case cases[] = {
      {"unaligned", 1000, {false, true, true}},
      {"one_page", 4096, {false, false, false}},
  };
  for (const Case& c : cases) {
    ScratchDir s;
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    // A stored member's record is a 30-byte header, its one-byte name and its data.
    const std::vector<Fx> members = {member("a", data), member("b", std::string(c.removed_bytes - 31, 'b')),
                                     member("c", data), member("d", "delta")};
    put_file(s / "a.zip", build(members));
    Fd in(open((s / "a.zip").c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
    // The case rests on this length: it is how far "c" and "d" move. By 1,000 they no longer line
    // up with pages of 4,096 bytes, by 4,096 they do.
    ASSERT_EQ(a.members[1].data_end - a.members[1].local_offset, c.removed_bytes) << c.label;
    const std::vector<bool> keep = {true, false, true, true};
    Fd out(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    std::vector<CopiedMember> copied;
    ASSERT_EQ(zip_write(in.fd, a, keep, true, out.fd, &reason, &copied), kArchiveOk) << reason;
    ASSERT_EQ(copied.size(), 3u) << c.label;
    // The copy records are numbered by kept member, so this maps them back to the positions in the
    // source archive.
    const size_t kept[] = {0, 2, 3};
    for (size_t k = 0; k < copied.size(); ++k) {
      EXPECT_EQ(copied[k].seen, c.seen[k]) << c.label << " " << k;
      const ArchiveMember& m = a.members[kept[k]];
      // The CRC covers the raw record from the local header to the end of the data, descriptor
      // included, and is not the CRC of the inflated contents that the directory stores.
      std::string raw = get_file(s / "a.zip").substr(m.local_offset, m.data_end - m.local_offset);
      if (copied[k].seen) {
        EXPECT_EQ(copied[k].crc, crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())))
            << c.label;
      }
    }
    EXPECT_EQ(zip_verify(in.fd, a, keep, true, out.fd, {}, &reason, &copied), kArchiveOk) << c.label << ": " << reason;
  }
}

// A large archive is copied and checked in parts on several threads: the
// same bytes and CRC-32s as one thread's, and of two changed members the
// check names the first in order, whichever part reads it.
TEST(ZipWrite, PartsOnThreadsWriteAndCheckAsOneThreadDoes) {
  ScratchDir s;
  std::vector<Fx> members;
  for (int i = 0; i < 18; ++i) {
    // Each member has its own length and a shifted pattern, so bytes that land in another member's
    // place cannot pass for the right ones. Together they come to more than 18 MiB, enough to be
    // split among threads.
    std::string data((1u << 20) + 1000 * i, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k + i) * 2654435761u >> 24);
    members.push_back(member("m" + std::to_string(i), data));
  }
  put_file(s / "a.zip", build(members));
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  // The members before the removed one keep their offsets (the kernel's
  // copy), those after it move by other than whole pages (through memory).
  std::vector<bool> keep(a.members.size(), true);
  // This record is 30 + 2 + 1,048,576 + 5,000 bytes long, which is 936 more than a whole number of
  // 4,096-byte pages, so the members after it move by an unaligned distance.
  keep[5] = false;
  std::string bytes[2];
  std::vector<CopiedMember> copied[2];
  for (int t = 0; t < 2; ++t) {
    Fd out(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(zip_write(in.fd, a, keep, true, out.fd, &reason, &copied[t], t == 0 ? 1 : 4), kArchiveOk) << reason;
    bytes[t] = get_file(s / "b.zip");
  }
  // A plain truth check, because EXPECT_EQ would print both archives in full when they differ.
  EXPECT_TRUE(bytes[0] == bytes[1]);
  ASSERT_EQ(copied[0].size(), copied[1].size());
  for (size_t k = 0; k < copied[0].size(); ++k) {
    // Kept members 0 to 4 are m0 to m4, before the removed one, and go by the kernel. From kept
    // member 5, which is m6, they pass through memory; the split into parts must not change which
    // way a member goes.
    EXPECT_EQ(copied[1][k].seen, k >= 5) << k;
    EXPECT_EQ(copied[1][k].seen, copied[0][k].seen) << k;
    EXPECT_EQ(copied[1][k].crc, copied[0][k].crc) << k;
  }
  ArchiveLimits four;
  four.threads = 4;
  // The written archive is read to learn where each kept member's data begins in the output, as
  // those offsets differ from the ones in a.
  Fd written(open((s / "b.zip").c_str(), O_RDONLY));
  Archive b;
  ASSERT_EQ(zip_read(written.fd, {}, &b, &reason), kArchiveOk) << reason;
  // Kept member 2 (copied by the kernel) is read by the first of the four
  // parts, 8 by the second or third, 16 (the last) by the fourth.
  struct Case {
    std::vector<size_t> changed;  // kept members with a byte changed
    const char* named;
  };
  // From kept member 5 on the number in the name is one higher than the index, so 8 is "m9" and 16
  // is "m17". With two changes the lower one must be named, even if another thread meets the later
  // one first.
  const Case cases[] = {{{}, ""}, {{16}, "\"m17\""}, {{2, 16}, "\"m2\""}, {{8, 16}, "\"m9\""}};
  for (const Case& c : cases) {
    for (bool with_copied : {false, true}) {
      // Starts again from the unchanged bytes, so that only this round's changes are in the file.
      put_file(s / "c.zip", bytes[1]);
      Fd out(open((s / "c.zip").c_str(), O_RDWR));
      for (size_t k : c.changed) {
        ASSERT_EQ(pwrite(out.fd, "#", 1, off_t(b.members[k].data_start + 100)), 1);
      }
      const int status = zip_verify(in.fd, a, keep, true, out.fd, four, &reason, with_copied ? &copied[1] : nullptr);
      ASSERT_EQ(status, c.changed.empty() ? kArchiveOk : kArchiveDamaged) << c.named << ": " << reason;
      if (!c.changed.empty()) {
        EXPECT_NE(reason.find(std::string("member ") + c.named + " has other bytes"), std::string::npos) << reason;
      }
    }
  }
}

// The writer's directory record: the offset in place, in an existing ZIP64
// extra, or in a new ZIP64 extra when it no longer fits 32 bits.
TEST(ZipWrite, RewriteCentralEntry) {
  std::string plain = build({member("n", "x")});
  std::string entry = plain.substr(32, 46 + 1);  // the central entry after the member's 32 bytes
  // A second entry is made whose offset is already in a ZIP64 extra: the 32-bit field at 42 is all
  // ones, the extra length at 30 becomes 12, and the extra is id 1, length 8 and an 8-byte value.
  // The strings that hold NUL bytes need their lengths given, or they would end at the first one.
  std::string zip64_entry = entry;
  zip64_entry.replace(42, 4, "\xff\xff\xff\xff");
  zip64_entry.replace(30, 2, std::string("\x0c\x00", 2));
  zip64_entry += std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0');
  struct Case {
    const char* label;
    std::string entry;
    uint64_t offset;
    uint32_t field;        // expected 32-bit offset field
    uint64_t zip64_value;  // expected offset in the ZIP64 extra, 0 when none
  };
  // An existing extra stays in use even for 99, which would fit the plain field. The offset
  // 0xFFFFFFFF fits 32 bits but is itself the mark for "see the extra", so it has to go there too.
  const Case cases[] = {
      {"in_place", entry, 1234, 1234, 0},
      {"existing_zip64", zip64_entry, 99, 0xFFFFFFFF, 99},
      {"needs_zip64", entry, 0x123456789ull, 0xFFFFFFFF, 0x123456789ull},
      {"needs_zip64_exactly_max", entry, 0xFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFFull},
  };
  for (const Case& c : cases) {
    std::string out, reason;
    ASSERT_EQ(zip_rewrite_central_entry(c.entry, c.offset, &out, &reason), kArchiveOk) << c.label << reason;
    // Reads n bytes at a position as a little-endian number, starting from the highest: D2 04
    // gives 0x04D2, which is 1234.
    auto u = [&](size_t at, int n) {
      uint64_t v = 0;
      for (int i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(out[at + i]);
      return v;
    };
    EXPECT_EQ(u(42, 4), c.field) << c.label;
    size_t extra_len = u(30, 2);
    EXPECT_EQ(out.size(), 46 + 1 + extra_len) << c.label;
    if (c.zip64_value != 0) {
      // The extra is 4 bytes of id and length and 8 of offset, with no other ZIP64 value. It
      // begins at 47, after the fixed 46 bytes and the one-byte name, so the offset itself is at
      // 51.
      ASSERT_EQ(extra_len, 12u) << c.label;
      EXPECT_EQ(u(47, 2), 1u) << c.label;
      EXPECT_EQ(u(51, 8), c.zip64_value) << c.label;
      if (std::string_view(c.label).starts_with("needs")) {
        // The entry from build() asks for version 20, and ZIP64 fields call for 45, so the writer
        // must raise the version when it adds the extra.
        EXPECT_GE(u(6, 2), 45u) << c.label;
      }
    }
  }
}

// End records: ZIP64 ones exactly when the count or an offset needs them.
TEST(ZipWrite, EndRecords) {
  struct Case {
    uint64_t entries, offset, size;
    bool zip64;
  };
  // The cases stand on both sides of the marks 65,535 and 0xFFFFFFFF: a value equal to its mark
  // cannot be stored in the plain field, while one less can. Count, offset and size are each tried
  // alone, as any one of them is enough.
  const Case cases[] = {
      {0, 0, 0, false},
      {65534, 100, 200, false},
      {65535, 100, 200, true},
      {3, 0xFFFFFFFFull, 10, true},
      {3, 10, 0xFFFFFFFFull, true},
      {3, 0xFFFFFFFEull, 0, false},
  };
  for (const Case& c : cases) {
    std::string out;
    zip_end_records(c.entries, c.offset, c.size, "cm", &out);
    // The plain end record is 22 bytes and the comment 2, so 24 in all; the ZIP64 end record and
    // its locator add 56 and 20, which makes 100. The plain record must come last in both cases,
    // so its signature is found 24 bytes from the end.
    EXPECT_EQ(out.size(), (c.zip64 ? 56 + 20 : 0) + 22 + 2u) << c.entries << " " << c.offset;
    EXPECT_EQ(out.substr(out.size() - 24, 4), "PK\x05\x06");
    EXPECT_EQ(out.substr(out.size() - 2), "cm");
  }
}

// --- members replaced by new stored bytes ---

// New bytes that replace a member, in a file of their own, with their CRC-32.
struct NewBytes {
  NewBytes(const ScratchDir& s, const std::string& data) : fd(-1) {
    put_file(s / "new.bin", data);
    fd.fd = open((s / "new.bin").c_str(), O_RDONLY);
  }
  ReplacedMember replacing(size_t index, const std::string& data) const {
    ReplacedMember r;
    r.index = index, r.fd = fd.fd, r.size = data.size(), r.crc32 = crc_of(data);
    return r;
  }
  Fd fd;
};

// Python's listing of the original with only the kept members, the line of
// the replaced one (index replaced) telling its new bytes, stored.
std::string replaced_listing(const std::string& listing, const std::vector<bool>& keep, size_t replaced,
                             const std::string& data) {
  std::istringstream in(listing);
  std::string out, line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (line.starts_with("comment ") || !keep[i]) {
      out += line.starts_with("comment ") ? line + "\n" : "";
    } else if (i != replaced) {
      out += line + "\n";
    } else {
      out += line.substr(0, line.find(' ')) + " 0 " + crc_hex(crc_of(data)) + " " + std::to_string(data.size()) + " " +
             std::to_string(data.size()) + " 0 " + hex(data) + "\n";
    }
  }
  return out;
}

// The extra field ids of an extra area, in order.
std::vector<uint16_t> extra_ids(std::string_view extra) {
  std::vector<uint16_t> ids;
  for (size_t at = 0; extra.size() - at >= 4;) {
    auto p = reinterpret_cast<const unsigned char*>(extra.data() + at);
    ids.push_back(static_cast<uint16_t>(p[0] | p[1] << 8));
    at += 4 + static_cast<size_t>(p[2] | p[3] << 8);
  }
  return ids;
}

// The ids of the extra fields in the member's local header and in its
// directory record, in the archive's bytes.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> member_extras(const std::string& bytes, const ArchiveMember& m) {
  auto u16 = [&](uint64_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  const size_t local = static_cast<size_t>(m.local_offset), central = static_cast<size_t>(m.directory_offset);
  return {extra_ids(std::string_view(bytes).substr(local + 30 + u16(local + 26), u16(local + 28))),
          extra_ids(std::string_view(bytes).substr(central + 46 + u16(central + 28), u16(central + 30)))};
}

struct ReplaceCase {
  const char* label;
  const char* make;  // a shell command run in the scratch directory, writing a.zip
  const char* keep;  // one 0/1 per member
  size_t replaced;   // the member replaced
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.label; }

class Replacer : public ::testing::TestWithParam<ReplaceCase> {};

// A member replaced by new bytes more, fewer and none: Python, unzip and
// libzip read the new bytes, stored, and every other kept member as
// before; its local header and directory record keep the extra fields that
// still hold, in the same order, and drop the data descriptor.
TEST_P(Replacer, ReplacedMembersReadTheSameEverywhere) {
  const ReplaceCase& c = GetParam();
  ScratchDir s;
  std::string out;
  ASSERT_EQ(run("cd " + s.path + " && " + c.make, &out), 0) << out;
  const std::string original = python(s, kListScript, s / "a.zip");
  std::vector<bool> keep;
  for (const char* k = c.keep; *k != '\0'; ++k) keep.push_back(*k == '1');
  for (const std::string& data : {std::string(70000, 'n') + "ew", std::string("few"), std::string()}) {
    const std::string what = std::string(c.label) + ", " + std::to_string(data.size()) + " new bytes";
    NewBytes fresh(s, data);
    Fd in(open((s / "a.zip").c_str(), O_RDONLY));
    Archive a;
    std::string reason;
    ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
    ASSERT_EQ(keep.size(), a.members.size());
    const std::vector<ReplacedMember> replaced = {fresh.replacing(c.replaced, data)};
    Fd written(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(zip_write_replacing(in.fd, a, keep, true, replaced, written.fd, &reason), kArchiveOk) << what << reason;
    ASSERT_EQ(zip_verify_replacing(in.fd, a, keep, true, replaced, written.fd, {}, &reason), kArchiveOk)
        << what << ": " << reason;
    const size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
    check_readers(s, s / "b.zip", replaced_listing(original, keep, c.replaced, data), kept, a.trailing_length > 0);
    Archive b;
    ASSERT_EQ(zip_read(written.fd, {}, &b, &reason), kArchiveOk) << reason;
    const size_t at = static_cast<size_t>(std::count(keep.begin(), keep.begin() + long(c.replaced), true));
    const ArchiveMember &m = a.members[c.replaced], &w = b.members[at];
    EXPECT_EQ(w.method, 0) << what;
    EXPECT_EQ(w.flags & 8, 0) << what << ": a data descriptor";
    EXPECT_EQ(w.flags & 0x800, m.flags & 0x800) << what << ": the UTF-8 flag";
    EXPECT_EQ(w.unicode_name, m.unicode_name) << what;
    EXPECT_EQ(w.external_attributes, m.external_attributes) << what;
    EXPECT_EQ(w.data_end, w.data_start + data.size()) << what;
    auto without_zip64 = [](std::vector<uint16_t> ids) {
      ids.erase(std::remove(ids.begin(), ids.end(), uint16_t{1}), ids.end());
      return ids;
    };
    const auto before = member_extras(get_file(s / "a.zip"), m), after = member_extras(get_file(s / "b.zip"), w);
    EXPECT_EQ(after.first, without_zip64(before.first)) << what << ": the local extra fields";
    EXPECT_EQ(after.second, without_zip64(before.second)) << what << ": the directory's extra fields";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zip, Replacer,
    ::testing::Values(
        ReplaceCase{"deflated_beside_a_removed_one", kPyMixed, "011111", 1},
        ReplaceCase{"utf8_name", kPyMixed, "110111", 4},
        ReplaceCase{"zip64_fields", kPyZip64, "11", 0},
        ReplaceCase{"data_descriptor", kPyStream, "11", 0},
        ReplaceCase{"info_zip_extra_fields", "seq 1 5000 > x && seq 1 9 > y && zip -q9 a.zip x y", "11", 0},
        ReplaceCase{"stub_and_trailing_bytes",
                    "seq 1 50 > x && seq 1 9 > y && zip -q b.zip x y && head -c 1000 /dev/zero > a.zip && cat b.zip "
                    ">> a.zip && printf '\\32\\32\\32' >> a.zip",
                    "11", 1}),
    [](const auto& info) { return std::string(info.param.label); });

// A replaced member keeps its Unicode Path field, which still holds (its
// CRC is of the unchanged name): the name that unzip and this reader take.
TEST(ZipWrite, AReplacedMemberKeepsItsUnicodePath) {
  ScratchDir s;
  const auto unicode = [](Fx& m) {
    m.unicode = "caf\xc3\xa9.txt";
    m.local_extra = unicode_extra(m.name, m.unicode, 0);
  };
  put_file(s / "a.zip", build({member("caf\x82.txt", unicode), member("b")}));
  const std::string data = "the new bytes";
  NewBytes fresh(s, data);
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason, out;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  const std::vector<ReplacedMember> replaced = {fresh.replacing(0, data)};
  Fd written(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_EQ(zip_write_replacing(in.fd, a, {true, true}, true, replaced, written.fd, &reason), kArchiveOk) << reason;
  ASSERT_EQ(zip_verify_replacing(in.fd, a, {true, true}, true, replaced, written.fd, {}, &reason), kArchiveOk) << reason;
  Archive b;
  ASSERT_EQ(zip_read(written.fd, {}, &b, &reason), kArchiveOk) << reason;
  EXPECT_EQ(b.members[0].unicode_name, "caf\xc3\xa9.txt");
  EXPECT_EQ(run("unzip -tq " + s / "b.zip", &out), 0) << out;
  EXPECT_EQ(run("unzip -p " + s / "b.zip" + " 'caf\xc3\xa9.txt'", &out), 0) << out;
  EXPECT_EQ(out, data);
}

// The directory record of a replaced member: ZIP64 fields exactly where a
// size or the offset needs them (both sizes, then the offset), the old
// ZIP64 field dropped and every other field kept in its order, stored, no
// data descriptor, the version needed raised to 4.5 with ZIP64 fields.
TEST(ZipWrite, StoredCentralEntry) {
  std::string entry;
  put32(&entry, 0x02014b50);
  for (uint32_t v : {0x031Eu, 20u, 0x0808u, 8u, 0x1234u, 0x5678u}) put16(&entry, v);
  for (uint32_t v : {0xDEADBEEFu, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(&entry, v);
  const std::string name = "n", ut = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9);
  std::string zip64_old;
  put16(&zip64_old, 1), put16(&zip64_old, 16), put64(&zip64_old, 5), put64(&zip64_old, 4);
  const std::string extra = ut + zip64_old + unicode_extra(name, "n", 0);
  put16(&entry, uint32_t(name.size())), put16(&entry, uint32_t(extra.size())), put16(&entry, 2);
  put16(&entry, 0), put16(&entry, 0), put32(&entry, 0x81A40000u), put32(&entry, 77);
  entry += name + extra + "cm";
  struct Case {
    const char* label;
    uint64_t size, offset;
    std::vector<uint64_t> zip64;  // the new ZIP64 field's values, empty for none
  };
  const uint64_t big = uint64_t{5} << 30;
  const Case cases[] = {
      {"fits", 1000, 2000, {}},
      {"far", 1000, big, {big}},
      {"large", big, 2000, {big, big}},
      {"large_and_far", big, big + 1, {big, big, big + 1}},
      {"exactly_max", 0xFFFFFFFFu, 0xFFFFFFFFu, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    ReplacedMember r;
    r.size = c.size, r.crc32 = 0x01020304u, r.fd = 0;
    std::string out, reason;
    ASSERT_EQ(zip_stored_central_entry(entry, r, c.offset, &out, &reason), kArchiveOk) << c.label << reason;
    auto u = [&](size_t at, int n) {
      uint64_t v = 0;
      for (int i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(out[at + i]);
      return v;
    };
    const bool zip64 = !c.zip64.empty();
    EXPECT_EQ(u(6, 2), zip64 ? 45u : 20u) << c.label;
    EXPECT_EQ(u(8, 2), 0x0800u) << c.label << ": the UTF-8 flag kept, the descriptor's and deflate's dropped";
    EXPECT_EQ(u(10, 2), 0u) << c.label;
    EXPECT_EQ(u(12, 4), 0x56781234u) << c.label;
    EXPECT_EQ(u(16, 4), 0x01020304u) << c.label;
    EXPECT_EQ(u(20, 4), c.size >= 0xFFFFFFFFu ? 0xFFFFFFFFu : c.size) << c.label;
    EXPECT_EQ(u(24, 4), c.size >= 0xFFFFFFFFu ? 0xFFFFFFFFu : c.size) << c.label;
    EXPECT_EQ(u(38, 4), 0x81A40000u) << c.label;
    EXPECT_EQ(u(42, 4), c.offset >= 0xFFFFFFFFu ? 0xFFFFFFFFu : c.offset) << c.label;
    const size_t extra_len = u(30, 2);
    std::string expected_extra;
    if (zip64) {
      put16(&expected_extra, 1), put16(&expected_extra, uint32_t(8 * c.zip64.size()));
      for (uint64_t v : c.zip64) put64(&expected_extra, v);
    }
    expected_extra += ut + unicode_extra(name, "n", 0);
    EXPECT_EQ(out.substr(47, extra_len), expected_extra) << c.label;
    EXPECT_EQ(out.substr(47 + extra_len), "cm") << c.label;
  }
}

// The check of a replacing write catches a replaced member that is not its
// new bytes, and the write refuses replacements that cannot be.
TEST(ZipWrite, ReplacingRefusesWhatIsNotTheNewBytes) {
  ScratchDir s;
  put_file(s / "a.zip", build({member("a", "alpha"), member("b", "bravo"), member("d/", "")}, "note"));
  const std::string data = "the new bytes of b";
  NewBytes fresh(s, data);
  const ReplacedMember good = fresh.replacing(1, data);
  ReplacedMember bad_crc = good, shorter = good, dir = good;
  bad_crc.crc32 ^= 1, shorter.size -= 1, dir.index = 2;
  const struct Case {
    const char* label;
    ReplacedMember written, checked;
    bool flip;             // a byte of the written member's data changed after the write
    ArchiveStatus status;  // of the write, or of the check when the write is ok
    const char* says;
  } cases[] = {
      {"a byte of the new bytes changed", good, good, true, kArchiveDamaged, "does not hold its new bytes"},
      {"a CRC-32 not theirs", bad_crc, bad_crc, false, kArchiveDamaged, "CRC-32"},
      {"another size than written", good, shorter, false, kArchiveDamaged, "differs"},
      {"a directory", dir, dir, false, kArchiveBadArgument, "directory"},
      {"named twice", good, good, false, kArchiveBadArgument, "twice"},
  };
  Fd in(open((s / "a.zip").c_str(), O_RDONLY));
  Archive a;
  std::string reason;
  ASSERT_EQ(zip_read(in.fd, {}, &a, &reason), kArchiveOk) << reason;
  const std::vector<bool> keep = {true, true, true};
  for (const Case& c : cases) {
    std::vector<ReplacedMember> written = {c.written};
    if (std::string_view(c.label) == "named twice") written.push_back(c.written);
    Fd out(open((s / "b.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    const ArchiveStatus status = zip_write_replacing(in.fd, a, keep, true, written, out.fd, &reason);
    if (status != kArchiveOk) {
      EXPECT_EQ(status, c.status) << c.label;
      EXPECT_EQ(lseek(out.fd, 0, SEEK_END), 0) << c.label;
    } else {
      const ArchiveMember& m = a.members[0];
      const off_t in_data = off_t(m.data_end + 30 + 1 + data.size() / 2);  // past "a", "b"'s header, in its data
      if (c.flip) {
        ASSERT_EQ(pwrite(out.fd, "#", 1, in_data), 1);
      }
      EXPECT_EQ(zip_verify_replacing(in.fd, a, keep, true, {c.checked}, out.fd, {}, &reason), c.status) << c.label;
    }
    EXPECT_NE(reason.find(c.says), std::string::npos) << c.label << ": " << reason;
  }
}

}  // namespace
