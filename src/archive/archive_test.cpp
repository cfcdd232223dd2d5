// The format-neutral calls: the probe tells each format by its bytes and
// picks among the formats whose signatures a file holds by rule (the
// earliest header, then the better checked), a read passes to the format's
// reader and sets the format, a refused archive leaves nothing to write,
// only ZIP, LHA and ARJ are rewritten, and the header tells which members
// a decoder can read.
#include "archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats.h"
#include "probed.h"

namespace {

int memory_file(const std::string& bytes) {
  int fd = memfd_create("archive-test", 0);
  if (fd >= 0 && !bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

void put16(std::string* out, uint32_t v) { out->append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}); }
void put32(std::string* out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// LHA's CRC-16 (polynomial 0xA001 reflected, register started at 0).
uint16_t lha_crc16(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 1 ? crc >> 1 ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// One level 0 LHA member, header and data, stored whatever the method says.
std::string lha_member(const std::string& method, const std::string& name, const std::string& data) {
  std::string h = "  " + method;
  put32(&h, static_cast<uint32_t>(data.size()));
  put32(&h, static_cast<uint32_t>(data.size()));
  h += std::string("\0\0\0\0\x20\x00", 6);
  h += static_cast<char>(name.size()) + name;
  put16(&h, lha_crc16(data));
  h[0] = static_cast<char>(h.size() - 2);
  unsigned sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum += static_cast<unsigned char>(h[i]);
  h[1] = static_cast<char>(sum);
  return h + data;
}

// The smallest archive of each format, by hand.
std::string lha_empty_member() { return lha_member("-lh0-", "a", "") + std::string(1, '\0'); }

// An ARJ archive without members: its main header and the end marker.
std::string arj_empty() {
  std::string basic = {30, 11, 1, 0, 0, 0, 2, 0};  // sizes and versions, no flags, the main header's type
  basic += std::string(22, '\0');                  // times, sizes and positions
  basic += std::string("T.ARJ\0\0", 7);            // the name, an empty comment
  std::string arj = "\x60\xea";
  put16(&arj, static_cast<uint32_t>(basic.size()));
  arj += basic;
  put32(&arj, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(basic.data()), basic.size())));
  put16(&arj, 0);  // no extended header
  return arj + std::string("\x60\xea\0\0", 4);
}

// A ZIP of stored members, its offsets counted from its own start.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string body, central;
  for (const auto& [name, data] : members) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    std::string fields;  // version, flags, method, time, date, CRC and sizes, as both headers hold them
    for (uint32_t v : {10u, 0u, 0u, 0u, 0x21u}) put16(&fields, v);
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())}) put32(&fields, v);
    put16(&fields, static_cast<uint32_t>(name.size()));
    put16(&fields, 0);
    put32(&central, 0x02014b50);
    put16(&central, 10);
    central += fields;
    for (uint32_t v : {0u, 0u, 0u}) put16(&central, v);  // comment, disk, internal attributes
    put32(&central, 0);
    put32(&central, static_cast<uint32_t>(body.size()));
    central += name;
    put32(&body, 0x04034b50);
    body += fields + name + data;
  }
  std::string end = "PK\x05\x06";
  put32(&end, 0);
  put16(&end, static_cast<uint32_t>(members.size()));
  put16(&end, static_cast<uint32_t>(members.size()));
  put32(&end, static_cast<uint32_t>(central.size()));
  put32(&end, static_cast<uint32_t>(body.size()));
  put16(&end, 0);
  return body + central + end;
}

// An empty ZIP: its end record alone, 22 bytes.
std::string zip_end_record() { return stored_zip({}); }

TEST(ArchiveDispatch, ProbeTellsTheFormats) {
  std::string tar(1024, '\0');
  tar.replace(257, 5, "ustar");
  struct Case {
    std::string bytes;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), kArchiveFormatZip},
      {lha_empty_member(), kArchiveFormatLha},
      {std::string("\x60\xea\x00\x00", 4), kArchiveFormatUnknown},  // an end marker alone has no main header
      {std::string("Rar!\x1a\x07\x01\x00", 8), kArchiveFormatRar},
      {std::string("7z\xbc\xaf\x27\x1c", 6), kArchiveFormatSevenZip},
      {tar, kArchiveFormatTar},
      {"\x1f\x8b", kArchiveFormatTar},
      {"plain text, not an archive", kArchiveFormatUnknown},
  };
  for (const Case& c : cases) {
    int fd = memory_file(c.bytes);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(probed(fd), c.format) << c.bytes.substr(0, 8);
    close(fd);
  }
}

TEST(ArchiveDispatch, ReadSetsTheFormatAndOnlySomeAreRewritten) {
  int in = memory_file(lha_empty_member());
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(in, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  EXPECT_EQ(a.format, kArchiveFormatLha);
  ASSERT_EQ(a.members.size(), 1u);
  std::string data;
  EXPECT_EQ(archive_extract(in, a, a.members[0], 16, &data, &reason), kArchiveOk) << reason;
  int out = memory_file("");
  std::vector<bool> keep = {false};
  EXPECT_EQ(archive_write(in, a, keep, true, out, &reason), kArchiveOk) << reason;
  EXPECT_EQ(archive_verify(in, a, keep, true, out, ArchiveLimits{}, &reason), kArchiveOk) << reason;
  for (ArchiveFormat f : {kArchiveFormatZip, kArchiveFormatLha, kArchiveFormatArj, kArchiveFormatArc})
    EXPECT_TRUE(archive_can_rewrite(f));
  for (ArchiveFormat f : {kArchiveFormatRar, kArchiveFormatSevenZip, kArchiveFormatTar, kArchiveFormatUnknown})
    EXPECT_FALSE(archive_can_rewrite(f));
  a.format = kArchiveFormatTar;
  EXPECT_EQ(archive_write(in, a, keep, true, out, &reason), kArchiveUnsupported);
  EXPECT_EQ(archive_read(in, kArchiveFormatUnknown, ArchiveLimits{}, &a, &reason), kArchiveBadArgument);
  close(in);
  close(out);
}

// A member replaced through the table by new bytes in a memory file: the
// row of a format that has it writes and checks them; the others say that
// their members cannot be replaced.
TEST(ArchiveDispatch, MembersAreReplacedThroughTheRowsThatCanReplaceThem) {
  const std::string data = "an inner archive's new bytes";
  int in = memory_file(lha_member("-lh5-", "INNER.ZIP", "old") + lha_member("-lh0-", "b", "kept") + std::string(1, '\0'));
  int fresh = memory_file(data), out = memory_file("");
  ASSERT_GE(fresh, 0);
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(in, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ReplacedMember r;
  r.index = 0, r.fd = fresh, r.size = data.size(), r.crc16 = lha_crc16(data);
  r.crc32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const std::vector<bool> keep = {true, true};
  EXPECT_EQ(archive_write_replacing(in, a, keep, true, {r}, out, &reason), kArchiveOk) << reason;
  EXPECT_EQ(archive_verify_replacing(in, a, keep, true, {r}, out, ArchiveLimits{}, &reason), kArchiveOk) << reason;
  Archive back;
  ASSERT_EQ(archive_read(out, kArchiveFormatLha, ArchiveLimits{}, &back, &reason), kArchiveOk) << reason;
  std::string got;
  EXPECT_EQ(archive_extract(out, back, back.members[0], 100, &got, &reason), kArchiveOk) << reason;
  EXPECT_EQ(got, data);
  for (ArchiveFormat f : {kArchiveFormatRar, kArchiveFormatSevenZip, kArchiveFormatTar, kArchiveFormatUnknown}) {
    a.format = f;
    const ArchiveStatus expected = f == kArchiveFormatUnknown ? kArchiveBadArgument : kArchiveUnsupported;
    EXPECT_EQ(archive_write_replacing(in, a, keep, true, {r}, out, &reason), expected) << f;
    EXPECT_EQ(archive_verify_replacing(in, a, keep, true, {r}, out, ArchiveLimits{}, &reason), expected) << f;
  }
  close(in);
  close(fresh);
  close(out);
}

// A ZIP stored near an LHA archive's end makes the file read as that ZIP
// too (unzip lists the ZIP's members): the check refuses it as ambiguous;
// with more than a few KB of members after it the file is an LHA alone.
TEST(ArchiveDispatch, AReplacedMemberThatMakesTheArchiveReadAsAnotherIsRefused) {
  const std::string inner = stored_zip({{"AD.NFO", "an ad"}, {"GAME.EXE", "MZ"}}), other(6000, 'x');
  struct Case {
    const char* what;
    std::string archive;
    size_t replaced;
    ArchiveStatus status;
  } cases[] = {
      {"the ZIP first", lha_member("-lh5-", "INNER.ZIP", "old") + lha_member("-lh0-", "b", other) + '\0', 0, kArchiveOk},
      {"the ZIP last", lha_member("-lh0-", "b", other) + lha_member("-lh5-", "INNER.ZIP", "old") + '\0', 1,
       kArchiveUnsafe},
  };
  for (const Case& c : cases) {
    int in = memory_file(c.archive), fresh = memory_file(inner), out = memory_file("");
    Archive a;
    std::string reason;
    ASSERT_EQ(archive_read(in, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    ReplacedMember r;
    r.index = c.replaced, r.fd = fresh, r.size = inner.size(), r.crc16 = lha_crc16(inner);
    r.crc32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(inner.data()), inner.size()));
    EXPECT_EQ(archive_write_replacing(in, a, {true, true}, true, {r}, out, &reason), kArchiveOk) << reason;
    EXPECT_EQ(archive_verify_replacing(in, a, {true, true}, true, {r}, out, ArchiveLimits{}, &reason), c.status)
        << c.what << ": " << reason;
    if (c.status != kArchiveOk) {
      EXPECT_NE(reason.find("ambiguous"), std::string::npos) << reason;
    }
    close(in);
    close(fresh);
    close(out);
  }
}

// A damaged archive of each rewritable format: refused with no members, so
// the caller has nothing to write, and the output stays empty.
TEST(ArchiveDispatch, DamagedArchivesLeaveNothingToWrite) {
  std::string lha = lha_empty_member();
  lha[1] ^= 1;  // the header checksum
  struct Case {
    ArchiveFormat format;
    std::string bytes;
  };
  const Case cases[] = {{kArchiveFormatLha, lha},
                        {kArchiveFormatArj, std::string("\x60\xea\x10\x00", 4) + std::string(20, 'x')},
                        {kArchiveFormatZip, std::string("PK\x03\x04", 4) + std::string(40, '\0')},
                        {kArchiveFormatArc, std::string("\x1A\x02X.TXT", 7) + std::string(40, '\0')}};
  for (const Case& c : cases) {
    int in = memory_file(c.bytes), out = memory_file("");
    Archive a;
    std::string reason;
    EXPECT_EQ(archive_read(in, c.format, ArchiveLimits{}, &a, &reason), kArchiveDamaged) << reason;
    EXPECT_TRUE(a.members.empty());
    EXPECT_EQ(lseek(out, 0, SEEK_END), 0);
    close(in);
    close(out);
  }
}

// The best bid by rule: the same winner whatever order the formats bid in.
TEST(ArchiveProbe, BestBidByRuleNotOrder) {
  const ProbeBid none{}, tail{kProbeTail, 900, kProbeMagic};
  const ProbeBid start{kProbeAtStart, 0, kProbeMagic}, start_checked{kProbeAtStart, 0, kProbeChecked};
  const ProbeBid stub22{kProbeAfterStub, 22, kProbeMagic}, stub22_checked{kProbeAfterStub, 22, kProbeChecked};
  const ProbeBid stub500_checked{kProbeAfterStub, 500, kProbeChecked};
  struct Case {
    const char* what;
    std::vector<ProbeBid> bids;
    int best;  // index in bids, -1 for none
  };
  const Case cases[] = {
      {"a header at the start beats the tail", {tail, start}, 1},
      {"a header after a stub beats the tail", {tail, stub500_checked}, 1},
      {"at the start beats after a stub", {stub22_checked, start}, 1},
      {"the earlier header after a stub", {stub500_checked, stub22_checked}, 1},
      {"the earlier header, however checked", {stub500_checked, stub22}, 1},
      {"at one place the better checked", {start, start_checked}, 1},
      {"two alike at the start: none", {start, start, tail}, -1},
      {"two alike after a stub: none", {stub22_checked, stub22_checked}, -1},
      {"a tie below the best decides nothing", {start, start, start_checked}, 2},
      {"the tail alone", {none, tail}, 1},
      {"nothing found", {none, none}, -1},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.bids.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      std::vector<ProbeBid> bids;
      for (size_t i : order) bids.push_back(c.bids[i]);
      const BidPick pick = pick_bid(bids.data(), bids.size());
      const int best = pick.rival >= 0 ? -1 : pick.best;
      EXPECT_EQ(best < 0 ? -1 : static_cast<int>(order[best]), c.best) << c.what;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A tar header block whose first bytes are LHA's empty member: both formats
// claim offset 0, each with its checksum good or broken.
std::string tar_over_lha(bool lha_sum_good, bool tar_sum_good) {
  std::string block = lha_empty_member();
  if (!lha_sum_good) block[1] ^= 1;
  block.resize(512, '\0');
  block.replace(257, 8, std::string("ustar\0" "00", 8));
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char field[8];
  snprintf(field, sizeof field, "%06o", tar_sum_good ? sum : sum + 1);
  block.replace(148, 7, std::string(field, 6) + '\0');
  return block + std::string(1024, '\0');
}

uint32_t crc_of(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// A tar of one empty member: a ustar header whose checksum holds, and the
// two zero blocks of the end.
std::string tar_empty() {
  std::string block(512, '\0');
  block.replace(0, 5, "a.txt");
  block.replace(124, 12, std::string("00000000000", 12));
  block.replace(156, 1, "0");
  block.replace(257, 8, std::string("ustar\0" "00", 8));
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char field[8];
  snprintf(field, sizeof field, "%06o", sum);
  block.replace(148, 7, std::string(field, 6) + '\0');
  return block + std::string(1024, '\0');
}

// The bytes as one gzip stream.
std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A 7z archive's start header with no next header, its CRC good.
std::string seven_zip_empty() {
  std::string rest(20, '\0');
  std::string out = std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8);
  put32(&out, crc_of(rest));
  return out + rest;
}

// RAR 5's signature and main archive header (its CRC good), then the end
// of archive header.
std::string rar5_empty() {
  const std::string main = std::string("\x03\x01\x00\x00", 4), end = std::string("\x03\x05\x00\x00", 4);
  std::string out = std::string("Rar!\x1a\x07\x01\x00", 8);
  put32(&out, crc_of(main));
  out += main;
  put32(&out, crc_of(end));
  return out + end;
}

// The header of an empty bzip2 stream (its end mark, then its CRC), and an
// xz stream header with its flags' CRC-32.
std::string bzip2_empty() { return std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14); }
std::string xz_header() {
  std::string out = std::string("\xfd" "7zXZ\0\0\x01", 8);
  put32(&out, crc_of(std::string("\0\x01", 2)));
  return out;
}

// Which format a file holding several formats' signatures is: the header
// that starts first, the better checked one at one place; a ZIP directory at
// the end that checks out beats a start that is magic alone (not a 7z or RAR
// header whose CRC holds, nor compressed data whose header proves it); two readings
// that both check out, or two bids alike, refuse the file as ambiguous.
// Never the order in which the formats are asked.
TEST(ArchiveProbe, EarliestHeaderThenConfidence) {
  const std::string stub = "MZ" + std::string(198, 'x');
  const std::string lha = lha_empty_member(), arj = arj_empty();
  const std::string ad_zip = stored_zip({{"ad.txt", "call our board"}});
  const std::string zip_in_lha = lha_member("-lh0-", "INNER.ZIP", ad_zip) + '\0';
  const std::string lha_in_zip = stored_zip({{"inner.lzh", lha_member("-lh0-", "ad.txt", "call our board") + '\0'}});
  // A first member whose name is long enough to put tar's magic at offset 257.
  const std::string long_name = std::string(227, 'n') + "ustar";
  const std::string ustar_in_name = stored_zip({{long_name, "x"}, {"ad.txt", "call our board"}});
  struct Case {
    const char* what;
    std::string bytes;
    ArchiveStatus status;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {"LHA with an empty ZIP's end record appended", lha + zip_end_record(), kArchiveOk, kArchiveFormatLha},
      {"ARJ with an empty ZIP's end record appended", arj + zip_end_record(), kArchiveOk, kArchiveFormatArj},
      {"an LHA self-extractor with an end record appended", stub + lha + zip_end_record(), kArchiveOk,
       kArchiveFormatLha},
      {"an ARJ self-extractor with an end record appended", stub + arj + zip_end_record(), kArchiveOk,
       kArchiveFormatArj},
      {"an end record after a stub, nothing else", stub + zip_end_record(), kArchiveOk, kArchiveFormatZip},
      {"LHA whose last member is a stored ZIP", zip_in_lha, kArchiveUnsafe, kArchiveFormatUnknown},
      {"an LHA self-extractor whose last member is a stored ZIP", stub + zip_in_lha, kArchiveUnsafe,
       kArchiveFormatUnknown},
      {"a ZIP self-extractor whose member is a stored LHA", stub + lha_in_zip, kArchiveOk, kArchiveFormatZip},
      {"a ZIP whose member is a stored LHA", lha_in_zip, kArchiveOk, kArchiveFormatZip},
      {"gzip's magic before a ZIP", std::string("\x1f\x8b\x08", 3) + std::string(16, 'j') + ad_zip, kArchiveOk,
       kArchiveFormatZip},
      {"bzip2's magic before a ZIP", "BZh" + std::string(16, 'j') + ad_zip, kArchiveOk, kArchiveFormatZip},
      {"a ZIP whose first name puts tar's magic at 257", ustar_in_name, kArchiveOk, kArchiveFormatZip},
      {"a 7z with a ZIP appended", seven_zip_empty() + ad_zip, kArchiveUnsafe, kArchiveFormatUnknown},
      {"a RAR with a ZIP appended", rar5_empty() + ad_zip, kArchiveUnsafe, kArchiveFormatUnknown},
      {"a tar.gz with a ZIP appended", gzipped(tar_empty()) + ad_zip, kArchiveUnsafe, kArchiveFormatUnknown},
      {"a bzip2 stream with a ZIP appended", bzip2_empty() + ad_zip, kArchiveUnsafe, kArchiveFormatUnknown},
      {"an xz stream with a ZIP appended", xz_header() + ad_zip, kArchiveUnsafe, kArchiveFormatUnknown},
      {"gzip data of no tar with a ZIP appended", gzipped(std::string(600, 't')) + ad_zip, kArchiveOk,
       kArchiveFormatZip},
      {"a 7z with an empty ZIP's end record appended", seven_zip_empty() + zip_end_record(), kArchiveOk,
       kArchiveFormatSevenZip},
      {"a tar.gz with an empty ZIP's end record appended", gzipped(tar_empty()) + zip_end_record(), kArchiveOk,
       kArchiveFormatTar},
      {"tar and LHA headers both checked at the start", tar_over_lha(true, true), kArchiveUnsafe,
       kArchiveFormatUnknown},
      {"a tar header checked over LHA's magic", tar_over_lha(false, true), kArchiveOk, kArchiveFormatTar},
      {"an LHA header checked over tar's magic", tar_over_lha(true, false), kArchiveOk, kArchiveFormatLha},
      {"tar's and LHA's magic alone at the start", tar_over_lha(false, false), kArchiveUnsafe,
       kArchiveFormatUnknown},
  };
  for (const Case& c : cases) {
    int fd = memory_file(c.bytes);
    ASSERT_GE(fd, 0);
    ArchiveFormat format = kArchiveFormatUnknown;
    std::string why;
    EXPECT_EQ(archive_probe(fd, &format, &why), c.status) << c.what << ": " << why;
    EXPECT_EQ(format, c.format) << c.what;
    if (c.status == kArchiveUnsafe) {
      EXPECT_NE(why.find("ambiguous"), std::string::npos) << c.what;
    }
    close(fd);
  }
}

// What archive_can_decode says of a member, as its header tells, and the
// reason in the words clean prints.
TEST(ArchiveDecode, TheHeaderTellsWhatCanBeRead) {
  auto member = [](uint16_t method, const std::string& method_name, bool encrypted) {
    ArchiveMember m;
    m.name = "AD.TXT";
    m.method = method;
    m.method_name = method_name;
    m.encrypted = encrypted;
    return m;
  };
  struct Case {
    ArchiveFormat format;
    ArchiveMember member;
    std::string why;  // "" when it can be read
  };
  const Case cases[] = {
      {kArchiveFormatZip, member(8, "", false), ""},
      {kArchiveFormatZip, member(0, "", false), ""},
      {kArchiveFormatZip, member(1, "", false), ""},  // shrink
      {kArchiveFormatZip, member(6, "", false), ""},  // implode
      {kArchiveFormatZip, member(2, "", false), "method 2"},  // reduce
      {kArchiveFormatZip, member(12, "", false), "method 12"},
      {kArchiveFormatZip, member(8, "", true), "encrypted"},
      {kArchiveFormatZip, member(12, "", true), "encrypted"},
      {kArchiveFormatLha, member(1, "-lh5-", false), ""},
      {kArchiveFormatLha, member(0, "-lh0-", false), ""},
      {kArchiveFormatLha, member(1, "-lh2-", false), "method -lh2-"},  // one liblhasa lacks
      {kArchiveFormatLha, member(1, "-lh9-", false), "method -lh9-"},
      {kArchiveFormatArj, member(4, "ARJ method 4", false), ""},
      {kArchiveFormatArj, member(5, "ARJ method 5", false), "ARJ method 5"},
      {kArchiveFormatArj, member(1, "ARJ method 1", true), "encrypted"},
      {kArchiveFormatRar, member(0, "", false), ""},
      {kArchiveFormatSevenZip, member(0, "", true), "encrypted"},
      {kArchiveFormatUnknown, member(0, "", false), "the archive was not read by archive_read"},
  };
  for (const Case& c : cases) {
    Archive a;
    a.format = c.format;
    std::string why = "left from before";
    EXPECT_EQ(archive_can_decode(a, c.member, &why), c.why.empty()) << c.format << " " << c.member.method_name;
    EXPECT_EQ(why, c.why) << c.format << " " << c.member.method_name;
  }
}

// An LHA method liblhasa lacks is known from the header, before any decoding,
// and the decoder refuses just those members.
TEST(ArchiveDecode, AnLhaMethodWithoutADecoderIsKnownUpFront) {
  int fd = memory_file(lha_member("-lh0-", "KEEP.TXT", "kept text") + lha_member("-lh9-", "ODD.TXT", "odd") + '\0');
  Archive a;
  std::string reason;
  ASSERT_EQ(archive_read(fd, kArchiveFormatLha, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
  ASSERT_EQ(a.members.size(), 2u);
  for (const ArchiveMember& m : a.members) {
    std::string why, data;
    const bool can = archive_can_decode(a, m, &why);
    EXPECT_EQ(can, m.method_name == "-lh0-") << m.name;
    EXPECT_EQ(archive_extract(fd, a, m, 100, &data, &reason), can ? kArchiveOk : kArchiveUnsupported) << reason;
  }
  close(fd);
}

// What the commands learn of a format through archive.h alone.
TEST(ArchiveDispatch, EachFormatsNameAndRow) {
  struct Case {
    ArchiveFormat format;
    const char* name;
    bool found, certain, rewritten;
  };
  const Case cases[] = {
      {kArchiveFormatZip, "a ZIP", true, true, true},
      {kArchiveFormatLha, "an LHA", true, true, true},
      {kArchiveFormatArj, "an ARJ", true, true, true},
      {kArchiveFormatRar, "a RAR", true, true, false},
      {kArchiveFormatSevenZip, "a 7z", true, true, false},
      {kArchiveFormatTar, "a tar", true, false, false},  // gzip, bzip2 or xz data need not hold a tar
      {kArchiveFormatArc, "an ARC", true, true, true},
      {kArchiveFormatUnknown, "an unknown", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(archive_format_name(c.format), c.name);
    EXPECT_EQ(archive_format_found(c.format), c.found) << c.name;
    EXPECT_EQ(archive_probe_certain(c.format), c.certain) << c.name;
    EXPECT_EQ(archive_can_rewrite(c.format), c.rewritten) << c.name;
  }
}

// The name alone, in any case: the extension as the name has it.
TEST(ArchiveDispatch, AnExtensionNamesAFormat) {
  struct Case {
    const char* name;
    ArchiveFormat format;
    const char* extension;
  };
  const Case cases[] = {
      {"GAME.ZIP", kArchiveFormatZip, ".ZIP"},     {"game.zip", kArchiveFormatZip, ".zip"},
      {"x.LzH", kArchiveFormatLha, ".LzH"},        {"x.lha", kArchiveFormatLha, ".lha"},
      {"x.arj", kArchiveFormatArj, ".arj"},        {"x.Rar", kArchiveFormatRar, ".Rar"},
      {"x.7z", kArchiveFormatSevenZip, ".7z"},     {"x.tar", kArchiveFormatTar, ".tar"},
      {"x.tgz", kArchiveFormatTar, ".tgz"},        {"x.Tar.Gz", kArchiveFormatTar, ".Tar.Gz"},
      {"x.tbz", kArchiveFormatTar, ".tbz"},        {"x.tar.bz2", kArchiveFormatTar, ".tar.bz2"},
      {"x.txz", kArchiveFormatTar, ".txz"},        {"x.tar.xz", kArchiveFormatTar, ".tar.xz"},
      {".zip", kArchiveFormatZip, ".zip"},         {"x.gz", kArchiveFormatUnknown, ""},
      {"x.zip.txt", kArchiveFormatUnknown, ""},    {"xzip", kArchiveFormatUnknown, ""},
      {"x.z", kArchiveFormatUnknown, ""},          {"", kArchiveFormatUnknown, ""},
      {"OLD.ARC", kArchiveFormatArc, ".ARC"},      {"x.arc", kArchiveFormatArc, ".arc"},
  };
  for (const Case& c : cases) {
    std::string_view extension = "left over";
    EXPECT_EQ(archive_format_named(c.name, &extension), c.format) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

}  // namespace

// The test of a member decodes all of it: the true size and CRC-32, the
// first bytes kept, and a member whose data does not match its header
// refused as damaged, whatever the format; a glance at its head decodes
// only that.
TEST(ArchiveTest, MemberTestAndCopyCheckTheDataAgainstItsHeader) {
  const std::string data = "a member's bytes, all of them";
  struct Case {
    const char* what;
    std::string bytes;
    ArchiveStatus status;
  };
  std::string lying_crc = stored_zip({{"A.TXT", data}});
  lying_crc[14] ^= 1;                                           // the local header's CRC
  lying_crc[lying_crc.size() - 22 - (46 + 5) + 16] ^= 1;       // and the directory's
  const Case cases[] = {
      {"ZIP", stored_zip({{"A.TXT", data}}), kArchiveOk},
      {"ZIP, its CRC a lie", lying_crc, kArchiveDamaged},
      {"LHA", lha_member("-lh0-", "A.TXT", data) + std::string(1, '\0'), kArchiveOk},
  };
  for (const Case& c : cases) {
    int fd = memory_file(c.bytes);
    ASSERT_GE(fd, 0);
    Archive archive;
    std::string reason;
    ArchiveFormat format = probed(fd);
    ASSERT_EQ(archive_read(fd, format, ArchiveLimits{}, &archive, &reason), kArchiveOk) << c.what << ": " << reason;
    ASSERT_EQ(archive.members.size(), 1u);
    // A glance at the first bytes decodes no more, and checks nothing against the header.
    std::string head;
    EXPECT_EQ(archive_member_head(fd, archive, archive.members[0], 5, &head, &reason), kArchiveOk) << c.what;
    EXPECT_EQ(head, data.substr(0, 5)) << c.what;
    EXPECT_EQ(archive_member_head(fd, archive, archive.members[0], 1000, &head, &reason), kArchiveOk) << c.what;
    EXPECT_EQ(head, data) << c.what;
    MemberTest test;
    EXPECT_EQ(archive_test_member(fd, archive, archive.members[0], 8, &test, &reason), c.status) << c.what << reason;
    if (c.status == kArchiveOk) {
      EXPECT_EQ(test.size, data.size()) << c.what;
      EXPECT_EQ(test.crc32, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
      EXPECT_EQ(test.head, data.substr(0, 8)) << c.what;
      int out = memory_file("");
      ASSERT_GE(out, 0);
      MemberTest copied;
      EXPECT_EQ(archive_copy_member(fd, archive, archive.members[0], out, 8, &copied, &reason), kArchiveOk) << reason;
      std::string written(data.size() + 1, '\0');
      EXPECT_EQ(pread(out, written.data(), written.size(), 0), static_cast<ssize_t>(data.size())) << c.what;
      EXPECT_EQ(written.substr(0, data.size()), data) << c.what;
      EXPECT_EQ(copied.crc32, test.crc32) << c.what;
      close(out);
    }
    close(fd);
  }
}

// A write into a file to be made durable leaves the kernel to copy the
// kept members that keep their places (their bytes unseen, the check reads
// both files); into a scratch file every kept member goes through memory,
// its CRC-32 seen, and the check then reads only the new file: a byte
// changed there is still caught.
TEST(ArchiveWrite, AScratchFileHasEveryKeptMemberSeen) {
  std::string large(9000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  const std::string zip = stored_zip({{"A.TXT", "alpha"}, {"B.BIN", large}, {"AD.TXT", "an ad"}});
  const std::vector<bool> keep = {true, true, false};
  for (const bool scratch : {false, true}) {
    const std::string what = scratch ? "scratch" : "durable";
    int in = memory_file(zip), out = memory_file("");
    ASSERT_GE(out, 0);
    Archive a;
    std::string reason;
    ASSERT_EQ(archive_read(in, kArchiveFormatZip, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    std::vector<CopiedMember> copied;
    ASSERT_EQ(archive_write(in, a, keep, true, out, &reason, &copied, WriteMode{1, scratch}), kArchiveOk) << reason;
    ASSERT_EQ(copied.size(), 2u) << what;
    for (size_t k = 0; k < copied.size(); ++k) {
      const ArchiveMember& m = a.members[k];
      const std::string raw = zip.substr(static_cast<size_t>(m.local_offset), static_cast<size_t>(m.data_end - m.local_offset));
      EXPECT_EQ(copied[k].seen, scratch) << what << ", member " << k;
      if (scratch) {
        EXPECT_EQ(copied[k].crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size())))
            << what << ", member " << k;
      }
    }
    EXPECT_EQ(archive_verify(in, a, keep, true, out, ArchiveLimits{}, &reason, &copied), kArchiveOk) << what << reason;
    const off_t inside = static_cast<off_t>(a.members[1].data_start + 4000);
    char byte = 0;
    ASSERT_EQ(pread(out, &byte, 1, inside), 1);
    byte ^= 0x20;
    ASSERT_EQ(pwrite(out, &byte, 1, inside), 1);
    EXPECT_EQ(archive_verify(in, a, keep, true, out, ArchiveLimits{}, &reason, &copied), kArchiveDamaged) << what;
    EXPECT_NE(reason.find("\"B.BIN\" has other bytes"), std::string::npos) << what << ": " << reason;
    close(in);
    close(out);
  }
}

// An archive in a member's bytes is known by a header at their start,
// each format by its own probe; bytes that only hold zeros or text, or an
// archive further in, are none.
TEST(ArchiveProbe, AnArchiveAtTheStartOfSomeBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {"a ZIP", stored_zip({{"A.TXT", "text"}}), kArchiveFormatZip},
      {"an empty ZIP", zip_end_record(), kArchiveFormatZip},
      {"an LHA", lha_member("-lh0-", "A.TXT", "text") + std::string(1, '\0'), kArchiveFormatLha},
      {"an ARJ", arj_empty(), kArchiveFormatArj},
      {"a RAR", std::string("Rar!\x1a\x07\x00", 7) + std::string(40, 'r'), kArchiveFormatRar},
      {"a 7z", std::string("7z\xbc\xaf\x27\x1c", 6) + std::string(40, 's'), kArchiveFormatSevenZip},
      {"a gzip", std::string("\x1f\x8b\x08\x00", 4) + std::string(40, 'g'), kArchiveFormatTar},
      {"zeros", std::string(300, '\0'), kArchiveFormatUnknown},
      {"nothing", "", kArchiveFormatUnknown},
      {"text", "plain text, PK and -lh0- further in", kArchiveFormatUnknown},
      {"random bytes after ARC's marker", std::string("\x1a\x0b\xff\xdc\xbf\xf2\x83\xa9&I\xd1&\xad:\xe7\x84\x19\x37", 18),
       kArchiveFormatUnknown},
      {"a ZIP after a stub", std::string(100, 'x') + stored_zip({{"A.TXT", "text"}}), kArchiveFormatUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_probe_start(c.bytes), c.format) << c.what;
}

// A removal that leaves a file other readers take for another archive (a
// stored ZIP now last in an LHA: unzip lists the ZIP's members) fails its
// check, though the archive before it read as an LHA alone.
TEST(ArchiveVerify, ANewArchiveThatReadsAsAnotherIsRefused) {
  const std::string inner = stored_zip({{"GAME.EXE", "the game"}});
  const std::string lha = lha_member("-lh0-", "DISK1.ZIP", inner) + lha_member("-lh0-", "AD.TXT", std::string(5000, 'a')) +
                          std::string(1, '\0');
  int fd = memory_file(lha), out = memory_file("");
  ASSERT_GE(fd, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(probed(fd), kArchiveFormatLha);
  Archive archive;
  std::string reason;
  ASSERT_EQ(archive_read(fd, kArchiveFormatLha, ArchiveLimits{}, &archive, &reason), kArchiveOk) << reason;
  const std::vector<bool> keep = {true, false};
  ASSERT_EQ(archive_write(fd, archive, keep, true, out, &reason), kArchiveOk) << reason;
  EXPECT_EQ(archive_verify(fd, archive, keep, true, out, ArchiveLimits{}, &reason), kArchiveUnsafe);
  EXPECT_NE(reason.find("does not read as an LHA archive alone"), std::string::npos) << reason;
  close(fd);
  close(out);
}

// A stub that holds an archive of a format we know is a second reading of
// the file: refused as ambiguous, both formats named; a stub of other bytes
// is a self-extractor's and stays.
TEST(ArchiveRead, AStubHoldingAnotherArchiveIsRefused) {
  const std::string game = stored_zip({{"GAME.EXE", "the game"}});
  struct Case {
    const char* what;
    std::string stub;
    ArchiveStatus status;
    const char* reason;
  };
  const Case cases[] = {
      {"a self-extractor's code", "MZ" + std::string(600, '\x90'), kArchiveOk, ""},
      {"an LHA", lha_member("-lh0-", "AD.TXT", "visit our BBS") + std::string(1, '\0'), kArchiveUnsafe,
       "before the first member of a ZIP archive hold an LHA archive"},
      {"an LHA after code", "MZ" + std::string(100, '\x90') + lha_member("-lh0-", "AD.TXT", "visit") + std::string(1, '\0'),
       kArchiveUnsafe, "hold an LHA archive"},
      {"an ARJ", arj_empty(), kArchiveUnsafe, "hold an ARJ archive"},
      {"a ZIP", stored_zip({{"AD.TXT", "visit our BBS"}}), kArchiveUnsafe, "another ZIP archive"},
  };
  for (const Case& c : cases) {
    int fd = memory_file(c.stub + game);
    ASSERT_GE(fd, 0);
    Archive archive;
    std::string reason;
    EXPECT_EQ(archive_read(fd, kArchiveFormatZip, ArchiveLimits{}, &archive, &reason), c.status) << c.what << ": "
                                                                                                   << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    EXPECT_EQ(archive.members.size(), c.status == kArchiveOk ? 1u : 0u) << c.what;
    close(fd);
  }
}

namespace {

// An ARC member stored by method 2, and the end marker.
std::string arc_stored(const std::string& name, const std::string& data) {
  std::string h = "\x1A\x02" + name;
  h.resize(15, '\0');
  put32(&h, static_cast<uint32_t>(data.size()));
  put32(&h, 0x40005E22);  // 2 Jan 2027, 8:00
  put16(&h, lha_crc16(data));
  put32(&h, static_cast<uint32_t>(data.size()));
  return h + data;
}

uint32_t zlib_crc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string file_bytes(int fd) {
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  return pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()) ? out : "";
}

}  // namespace

// An archive read where it lies inside a larger file (a stored member's
// data), and two of its members' new bytes written first where
// archive_replaced_offset puts them: the writer finds them in place, and
// writes byte for byte what it writes when it copies them from files of
// their own; new bytes elsewhere in the new file are refused.
TEST(ArchiveWrite, NewBytesWrittenFirstWhereTheyGoAreFoundInPlace) {
  const std::string first = "the first inner archive, cleaned", second(5000, 's');
  struct Case {
    ArchiveFormat format;
    std::string archive;
  } cases[] = {
      {kArchiveFormatZip, stored_zip({{"A", "aa"}, {"X.ZIP", "old x"}, {"B", "bbb"}, {"Y.ZIP", "old y"}})},
      {kArchiveFormatLha, lha_member("-lh0-", "A", "aa") + lha_member("-lh5-", "X.ZIP", "old x") +
                              lha_member("-lh0-", "B", "bbb") + lha_member("-lh0-", "Y.ZIP", "old y") + '\0'},
      {kArchiveFormatArc, arc_stored("A", "aa") + arc_stored("X.ZIP", "old x") + arc_stored("B", "bbb") +
                              arc_stored("Y.ZIP", "old y") + std::string("\x1A\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(archive_format_name(c.format));
    const std::string around(300, '~');
    const int file = memory_file(around + c.archive + around);
    const ArchiveFile in(file, around.size(), c.archive.size());
    Archive a;
    std::string reason;
    ASSERT_EQ(archive_read(in, c.format, ArchiveLimits{}, &a, &reason), kArchiveOk) << reason;
    ASSERT_EQ(a.members.size(), 4u);
    EXPECT_TRUE(archive_member_stored(a, a.members[0]));
    const std::vector<bool> keep(4, true);
    // Copied from files of their own.
    const int x = memory_file(first), y = memory_file(second), copied = memory_file("");
    ReplacedMember rx{1, x, first.size(), zlib_crc(first), lha_crc16(first)};
    ReplacedMember ry{3, y, second.size(), zlib_crc(second), lha_crc16(second)};
    ASSERT_EQ(archive_write_replacing(in, a, keep, true, {rx, ry}, copied, &reason), kArchiveOk) << reason;
    // Written first in place, each after the one before it.
    const int placed = memory_file("");
    uint64_t at = 0;
    ASSERT_EQ(archive_replaced_offset(in, a, keep, true, {}, 1, &at, &reason), kArchiveOk) << reason;
    ASSERT_EQ(pwrite(placed, first.data(), first.size(), static_cast<off_t>(at)), static_cast<ssize_t>(first.size()));
    rx.fd = ArchiveFile(placed, at);
    ASSERT_EQ(archive_replaced_offset(in, a, keep, true, {rx}, 3, &at, &reason), kArchiveOk) << reason;
    ASSERT_EQ(pwrite(placed, second.data(), second.size(), static_cast<off_t>(at)), static_cast<ssize_t>(second.size()));
    ry.fd = ArchiveFile(placed, at);
    ASSERT_EQ(archive_write_replacing(in, a, keep, true, {rx, ry}, placed, &reason), kArchiveOk) << reason;
    EXPECT_EQ(archive_verify_replacing(in, a, keep, true, {rx, ry}, placed, ArchiveLimits{}, &reason), kArchiveOk)
        << reason;
    EXPECT_EQ(file_bytes(placed), file_bytes(copied));
    // In the new file, one byte off its place.
    const int off = memory_file("");
    rx.fd = x;
    ry.fd = ArchiveFile(off, ry.fd.base + 1);
    EXPECT_EQ(archive_write_replacing(in, a, keep, true, {rx, ry}, off, &reason), kArchiveBadArgument);
    for (int fd : {file, x, y, copied, placed, off}) close(fd);
  }
}
