// The format-neutral view of an archive: its members, its comment and stub,
// the status codes that every archive call returns, and the limits a reader
// applies to hostile input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Status of every archive call: 0 ok, else one of these, with a reason string.
enum [[nodiscard]] ArchiveStatus : int {
  kArchiveOk = 0,
  kArchiveNotFormat = 1,    // the bytes are not an archive of this format at all
  kArchiveDamaged = 2,      // the format, but truncated, self-contradicting or lying
  kArchiveUnsafe = 3,       // well formed, but refused: names, links, member count, size
  kArchiveUnsupported = 4,  // a feature not handled: spanned archives, a method, encryption
  kArchiveTooBig = 5,       // a member larger than the caller's byte bound
  kArchiveIoError = 6,      // a read or write on a file descriptor failed
  kArchiveBadArgument = 7,  // the caller's arguments do not fit the archive
};

// A file as the archive calls read and write it: a descriptor and the
// part of its file they see, from byte base on (a stored member's data
// inside the archive that holds it, the place of new bytes inside the file
// being written): the part's offset 0 is the file's byte base, and it ends
// length bytes on, or at the file's end. An int is the whole file.
struct ArchiveFile {
  static constexpr uint64_t kToEnd = ~uint64_t{0};
  int fd = -1;
  uint64_t base = 0;
  uint64_t length = kToEnd;

  ArchiveFile(int descriptor = -1) : fd(descriptor) {}  // NOLINT(google-explicit-constructor)
  ArchiveFile(int descriptor, uint64_t from, uint64_t bytes = kToEnd) : fd(descriptor), base(from), length(bytes) {}
  // True for a whole file (no part of one).
  bool whole() const { return base == 0 && length == kToEnd; }
};

// The archive formats that archive_probe tells apart.
enum ArchiveFormat : int {
  kArchiveFormatUnknown = 0,
  kArchiveFormatZip = 1,
  kArchiveFormatLha = 2,       // LHA/LZH, header levels 0 to 3
  kArchiveFormatArj = 3,       // ARJ, one volume
  kArchiveFormatRar = 4,       // RAR 4 and 5, read through libarchive
  kArchiveFormatSevenZip = 5,  // 7z, read through libarchive
  kArchiveFormatTar = 6,       // tar plain, gzip, bzip2 or xz, read through libarchive
  kArchiveFormatArc = 7,       // ARC (SEA's and compatible), methods 1 to 9 decoded
};

// Limits that a reader applies before it holds anything the archive sizes.
struct ArchiveLimits {
  uint32_t max_members = 65535;               // more members are refused as unsafe
  uint64_t max_directory_bytes = 16u << 20;   // a larger directory is refused as unsafe
  uint64_t max_memory_bytes = 64u << 20;      // most a reader or decoder holds for one archive
  unsigned threads = 1;                       // most threads the check of a rewrite reads on
  // By size, 0 to kMemberSizesWanted - 1: true for the sizes of the members
  // whose bytes the caller reads whole (a reader that decodes while it
  // lists keeps only those, and the first bytes of the others); null for
  // every size.
  const std::vector<bool>* wanted_sizes = nullptr;
};

// The sizes ArchiveLimits::wanted_sizes tells: a member of more bytes is
// never read whole.
inline constexpr size_t kMemberSizesWanted = 65536;

// The most bytes of its members that a reader that decodes while it lists
// keeps of one archive (Archive::tested).
inline constexpr uint64_t kReaderHeldBytes = 16u << 20;

// One member as the archive's directory describes it, and where its bytes lie.
struct ArchiveMember {
  std::string name;            // raw name bytes as stored in the directory
  std::string unicode_name;    // UTF-8 name of a Unicode Path extra field, empty when absent
  uint32_t base_offset = 0;    // index in name where the base name starts (after the last / or \)
  bool utf8 = false;           // the name is flagged as UTF-8
  bool encrypted = false;      // the member's data is encrypted
  bool is_directory = false;   // a directory entry (trailing slash or directory attribute)
  bool is_symlink = false;     // a symbolic link (a read refuses these, so false after one)
  uint8_t creator_os = 0;      // the host system that wrote the member (0 DOS, 3 Unix, ...)
  uint16_t method = 0;         // compression method (0 stored, 8 deflate, ...)
  uint16_t flags = 0;          // general purpose flags as in the directory
  uint16_t dos_time = 0;       // modification time, MS-DOS format
  uint16_t dos_date = 0;       // modification date, MS-DOS format
  uint32_t crc32 = 0;          // stored CRC-32 of the uncompressed data
  uint32_t external_attributes = 0;  // host attributes (Unix mode in the high 16 bits)
  uint64_t compressed_size = 0;      // bytes of data in the file
  uint64_t uncompressed_size = 0;    // bytes of data once inflated
  uint64_t local_offset = 0;   // file offset of the member's local header (stub included)
  uint64_t data_start = 0;     // file offset of the member's data
  uint64_t data_end = 0;       // file offset just past the member's bytes, descriptor included
  uint64_t directory_offset = 0;  // file offset of the member's directory record
  uint32_t directory_length = 0;  // length of that record
  std::string method_name;     // the format's own method name ("-lh5-"), empty for ZIP
  bool has_crc32 = true;       // crc32 holds the data's CRC-32 (LHA stores only a CRC-16)
  uint16_t crc16 = 0;          // stored CRC-16 of the uncompressed data (LHA)
  uint32_t entry_index = 0;    // position in the archive's own order (libarchive finds members by it)
  std::string undecodable;     // why the reader found the data cannot be decoded; "" when it can
};

// What decoding a member's whole data found: its true size and CRC-32, and
// its first bytes, as many as the caller keeps.
struct MemberTest {
  uint64_t size = 0;   // bytes the data decodes to
  uint32_t crc32 = 0;  // CRC-32 of those bytes
  std::string head;    // their first bytes, up to keep
};

// A whole archive as its reader found it.
struct Archive {
  std::vector<ArchiveMember> members;  // in directory order
  std::string comment;                 // archive comment bytes
  uint64_t comment_offset = 0;         // file offset of the comment
  uint64_t stub_length = 0;            // bytes before the first member (self-extractor stub)
  uint64_t file_size = 0;              // size of the file that was read
  bool zip64 = false;                  // ZIP64 records or fields were used
  uint64_t trailing_length = 0;        // bytes after the archive's end that hold no structure (a rewrite keeps them)
  // Filled by a reader that decodes every member as it lists it (one
  // pass for the formats read through libarchive): by member, what the
  // decoding found; empty for the others.
  std::vector<MemberTest> tested;
  ArchiveFormat format = kArchiveFormatUnknown;  // set by archive_read
};

// The member's base name: the text after its last / or \.
inline std::string_view archive_base_name(const ArchiveMember& member) {
  return std::string_view(member.name).substr(member.base_offset);
}

// Tells the format of the open file by its magic bytes, never by its name:
// of the formats whose signature it holds, the one whose header starts
// first (a header at offset 0 or after a self-extractor's stub before a
// record found only near the end, such as ZIP's end record), the better
// checked one at one place. kArchiveFormatUnknown when none, or when two
// formats claim the same place equally well.
// *format is set (kArchiveFormatUnknown until then); kArchiveIoError, with
// the reason, when a read of the file failed, so that its format cannot be
// told.
[[nodiscard]] ArchiveStatus archive_probe(ArchiveFile fd, ArchiveFormat* format, std::string* reason);

// The format of an archive whose header starts at data's first byte (a
// member's first bytes, say), by the probes' bids at the start over data
// alone: a probe that would read past data to check its header claims by
// its magic. kArchiveFormatUnknown when none does, and for data of 0 bytes
// only, which holds no member (an empty LHA archive is one 0 byte).
ArchiveFormat archive_probe_start(std::string_view data);

// The most of a member's first bytes that archive_probe_start looks at.
inline constexpr size_t kArchiveStartBytes = 4096;

// True for a format that archive_probe names (any but kArchiveFormatUnknown).
bool archive_format_found(ArchiveFormat format);

// False when the probe's signature does not settle the format: no format,
// or tar, whose gzip, bzip2 or xz forms need not hold a tar. A
// kArchiveNotFormat from archive_read of such a format says that the file is
// no archive at all; of any other, that the archive is refused.
bool archive_probe_certain(ArchiveFormat format);

// The format as a message names an archive of it: "a ZIP", "an LHA",
// "an ARJ", "a RAR", "a 7z", "a tar", "an ARC"; "an unknown" for no format.
const char* archive_format_name(ArchiveFormat format);

// The format that the extension of a file's name names, in any case: .ZIP;
// .LZH, .LHA; .ARJ; .RAR; .7Z; .TAR, .TGZ, .TAR.GZ, .TBZ, .TAR.BZ2, .TXZ,
// .TAR.XZ; .ARC. *extension gets that extension as the name has it. A name only,
// never what the file holds: kArchiveFormatUnknown when it names none.
ArchiveFormat archive_format_named(std::string_view name, std::string_view* extension);

// True when members can be removed from archives of the format (ZIP, LHA,
// ARJ, ARC); the formats read through libarchive are only listed and read.
bool archive_can_rewrite(ArchiveFormat format);

// True when archive->format's decoder can read the member's data, as its
// header tells; else false with *why (emptied when true): "encrypted", the
// method that no decoder has ("method 12" for ZIP, "method -lh2-" for LHA,
// "ARJ method 5"), or that the archive was not read by archive_read.
bool archive_can_decode(const Archive& archive, const ArchiveMember& member, std::string* why);

// Reads the directory of the archive in fd with the format's reader, and sets
// archive->format: kArchiveBadArgument for kArchiveFormatUnknown.
ArchiveStatus archive_read(ArchiveFile fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                           std::string* reason);

// The member's data, inflated in memory by archive->format's decoder, holding
// at most bound bytes: kArchiveTooBig when the member is larger.
ArchiveStatus archive_extract(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, size_t bound,
                              std::string* data, std::string* reason);

// Decodes the member's whole data with archive->format's decoder, streamed
// in bounded memory whatever its size, and checks it against its headers:
// the size and the stored CRC (CRC-32, or LHA's CRC-16). kArchiveDamaged
// when the data decodes past or short of its declared size or its CRC does
// not match; kArchiveUnsupported when the decoder cannot read it
// (archive_can_decode says why). test gets the size, the CRC-32 and the
// first keep bytes. A member the reader decoded already (archive->tested)
// is not decoded again while its kept bytes hold the first keep.
ArchiveStatus archive_test_member(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, size_t keep,
                                  MemberTest* test, std::string* reason);

// The member's first n bytes (all of a shorter one) decoded into *head,
// the decoding stopped there: a glance at what it holds before it is read
// whole. kArchiveUnsupported for a member or format without a streaming
// decoder; a failure of the decoding before n bytes is its status.
ArchiveStatus archive_member_head(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, size_t n,
                                  std::string* head, std::string* reason);

// Decodes the member's whole data as archive_test_member does and writes
// it to out_fd from offset 0 (an empty file), checked the same way; test
// gets its size, CRC-32 and first keep bytes.
ArchiveStatus archive_copy_member(ArchiveFile fd, const Archive& archive, const ArchiveMember& member, ArchiveFile out_fd,
                                  size_t keep, MemberTest* test, std::string* reason);

// What a writer saw of one kept member's raw bytes. Bytes copied through
// memory were read once already, and their CRC-32 lets the check read only
// the new file; bytes the kernel copied were not seen, and the check
// compares both files.
struct CopiedMember {
  bool seen = false;
  uint32_t crc = 0;  // of the raw bytes, local header to end, when seen
};

// How a writer writes its new file: a large archive's members are copied
// on up to threads threads; the disk's writing of what is copied is started
// as the copy goes (so that the fsync that makes the file durable has
// little left), but for a scratch file, which is read back and removed
// without ever being made durable: the kernel drops its pages unwritten.
// A scratch file's kept members are all copied through memory, so that
// copied gets every one's CRC-32 and the check reads only the new file.
struct WriteMode {
  unsigned threads = 1;
  bool scratch = false;
  // A file to be made durable, copied on threads_count threads (a count alone converts).
  WriteMode(unsigned threads_count = 1, bool scratch_file = false)  // NOLINT(google-explicit-constructor)
      : threads(threads_count), scratch(scratch_file) {}
};

// Writes to out_fd (empty) the archive of in_fd with only the kept members,
// their bytes unchanged: kArchiveUnsupported for formats that cannot be
// rewritten. copied (when given) gets one entry a kept member. The copy
// runs as mode says.
ArchiveStatus archive_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                            ArchiveFile out_fd, std::string* reason, std::vector<CopiedMember>* copied = nullptr,
                            WriteMode mode = {});

// Re-reads what archive_write wrote to written_fd and checks that it holds
// exactly the kept members, each with the same raw bytes as in in_fd (by
// the CRC-32 of what the write saw, where copied has one), and that the
// probe reads it as an archive of its format alone: kArchiveUnsafe when it
// does not (a stored ZIP member now last in an LHA makes it a ZIP too).
ArchiveStatus archive_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                             ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                             const std::vector<CopiedMember>* copied = nullptr);

// One member written in place of the archive's member at index: the first
// size bytes of fd, stored (no compression), with their CRCs; the member's
// name, time and attributes stay as they were.
struct ReplacedMember {
  size_t index = 0;
  ArchiveFile fd = -1;
  uint64_t size = 0;
  uint32_t crc32 = 0;
  uint16_t crc16 = 0;  // the CRC-16 of the formats that store one (LHA)
};

// As archive_write, with each replaced member's new bytes in its place,
// stored, in a header of the member's own form with the new sizes and
// CRCs (every other kept member copied raw, as mode says):
// kArchiveUnsupported for a format whose members cannot be replaced.
ArchiveStatus archive_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                      bool keep_comment, const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd,
                                      std::string* reason, WriteMode mode = {});

// True when the member's data lies in the archive as its bytes are
// (stored, not encrypted), in a format whose members can be replaced: the
// part of the archive's file from data_start, uncompressed_size bytes long,
// reads as the member.
bool archive_member_stored(const Archive& archive, const ArchiveMember& member);

// Where archive_write_replacing puts the new bytes of the kept member at
// index in its new file, the members of before (all of those before index
// that are replaced) replaced as they say and its own new bytes fewer than
// 4 GiB (a ZIP's header grows past that). New bytes written there first
// are found in place: a ReplacedMember whose fd is the part of out_fd from
// there is not copied.
ArchiveStatus archive_replaced_offset(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                      bool keep_comment, const std::vector<ReplacedMember>& before, size_t index,
                                      uint64_t* offset, std::string* reason);

// As archive_verify, each replaced member checked against its new bytes;
// kArchiveUnsafe when the written archive does not then read as its own
// format alone (archive_probe): a ZIP stored in the last 4 KB or so of an
// LHA or ARJ archive makes it read as that ZIP too.
ArchiveStatus archive_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                       bool keep_comment, const std::vector<ReplacedMember>& replaced,
                                       ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason);
