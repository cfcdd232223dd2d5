// Helpers that the ZIP, LHA, ARJ and libarchive layers share: status with reason,
// reads and writes at offsets, range copies and CRCs, little-endian fields
// and the member name checks. Internal to src/archive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/formats.h"

namespace archive_io {

using Bytes = const unsigned char*;

inline uint16_t le16(Bytes p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(Bytes p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

// Puts the bytes low bytes of v at offset at of *out (which holds them),
// least significant first.
inline void put_le(std::string* out, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Sets *reason (when given) to text and returns status.
ArchiveStatus fail(std::string* reason, ArchiveStatus status, std::string text);

// The number as decimal text.
std::string num(uint64_t v);

// The length of the valid UTF-8 sequence at the start of text when it
// encodes a printable character from U+00A0 on (no C1 control, no
// surrogate, nothing past U+10FFFF, no overlong form); 0 otherwise.
size_t printable_utf8(std::string_view text);

// The name for a reason string: printable ASCII and printable UTF-8
// characters kept, other bytes as \xNN, cut at 200 bytes.
std::string quoted(std::string_view name);

// The size of the regular file in fd: kArchiveBadArgument for other files.
ArchiveStatus file_size(ArchiveFile fd, uint64_t* size, std::string* reason);

// Reads exactly length bytes at offset; a short read is kArchiveIoError
// (the caller checked the range against the file's size).
ArchiveStatus read_at(ArchiveFile fd, uint64_t offset, size_t length, void* buffer, std::string* reason);

// read_at into *out, resized to length.
ArchiveStatus read_string(ArchiveFile fd, uint64_t offset, size_t length, std::string* out, std::string* reason);

// Reads the header at offset at of fd (a file of size bytes) into *window,
// first bytes of it, and parses it there: parse(bytes, length, reason).
// Only a header that does not parse in those is read again, largest bytes
// of it, and parsed once more; that try's failure is then the answer.
template <typename Parse>
ArchiveStatus read_header_window(ArchiveFile fd, uint64_t size, uint64_t at, size_t first, size_t largest, std::string* window,
                                 Parse parse, std::string* reason) {
  const size_t small = static_cast<size_t>(std::min<uint64_t>(size - at, first));
  const size_t large = static_cast<size_t>(std::min<uint64_t>(size - at, largest));
  ArchiveStatus status = read_string(fd, at, small, window, reason);
  if (status != kArchiveOk) return status;
  std::string first_reason;
  status = parse(reinterpret_cast<Bytes>(window->data()), window->size(), &first_reason);
  if (status == kArchiveOk || small >= large) {
    if (status != kArchiveOk && reason != nullptr) *reason = std::move(first_reason);
    return status;
  }
  status = read_string(fd, at, large, window, reason);
  if (status != kArchiveOk) return status;
  return parse(reinterpret_cast<Bytes>(window->data()), window->size(), reason);
}

// What the probes look at in the file in fd, its head read into *head.
ArchiveStatus probe_input(ArchiveFile fd, std::string* head, ProbeInput* input, std::string* reason);

// Writes all length bytes at offset of fd.
ArchiveStatus write_at(ArchiveFile fd, uint64_t offset, const char* data, size_t length, std::string* reason);

// Copies [in_offset, in_offset + length) of in_fd to out_offset of out_fd,
// in the kernel where it allows, else through a buffer.
ArchiveStatus copy_range(ArchiveFile in_fd, uint64_t in_offset, ArchiveFile out_fd, uint64_t out_offset, uint64_t length,
                         std::string* reason);

// CRC-32 (ZIP's and ARJ's) of the bytes.
uint32_t crc32_of(const void* data, size_t size);

// The path as extractors resolve it: \ as /, empty and "." parts dropped.
std::string normal_path(std::string_view name);

// Refuses (kArchiveUnsafe) a name that is empty, holds a NUL, is absolute or
// has a ".." part, reading both / and \ as separators.
ArchiveStatus check_member_name(std::string_view name, std::string* reason);

// Refuses (kArchiveUnsafe) two members whose paths resolve the same.
ArchiveStatus check_duplicates(const Archive& archive, std::string* reason);

// The writers' and verifiers' shared steps, for formats whose members are
// copied whole (header to data end) and whose stub is the bytes before the
// first header.

// Refuses (kArchiveBadArgument) a keep list without one flag per member.
ArchiveStatus check_keep(const Archive& archive, const std::vector<bool>& keep, std::string* reason);

using ::FreshMember;

// Copies each kept member, header to data end, to out_fd at *at and on, a
// run of members that follow each other at a time: by the kernel when the
// run moves by whole pages, else through memory, where copied (when given)
// gets the CRC-32 of each member's bytes. A large copy is split into parts
// of about the same bytes on up to mode.threads threads; the disk's writing
// of what is written is started as the copy goes, but for a scratch file.
// *at ends past the last byte written, and offsets (when given) gets each
// kept member's new offset.
// The members in fresh (when given; kept ones, in archive order) are not
// copied: room of their length is left in their place, for the caller.
ArchiveStatus copy_kept(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile out_fd, uint64_t* at,
                        std::vector<uint64_t>* offsets, std::vector<CopiedMember>* copied, WriteMode mode,
                        std::string* reason, const std::vector<FreshMember>* fresh = nullptr);

// Refuses (kArchiveDamaged) a written archive without one member per kept one.
ArchiveStatus check_kept_count(const Archive& written, const std::vector<bool>& keep, std::string* reason);

// Refuses (kArchiveDamaged) a written archive whose first stub_length bytes
// differ from the original's.
ArchiveStatus check_same_stub(ArchiveFile in_fd, ArchiveFile written_fd, uint64_t stub_length, std::string* reason);

// Refuses (kArchiveDamaged, for the reason differs) a written archive whose
// trailing bytes are not archive's.
ArchiveStatus check_same_trailing(ArchiveFile in_fd, const Archive& archive, ArchiveFile written_fd, const Archive& written,
                                  const char* differs, std::string* reason);

// Refuses (kArchiveDamaged) a written archive whose members are not the kept
// ones in order: the same name, length, stored CRCs (each format fills one of
// the two; the other is 0 on both sides), sizes and bytes; the first member
// in order that fails is named. The bytes of large archives are read on up
// to threads threads, a part of the members each.
// The members replaced (when given; in archive order) are passed over:
// their new form is the caller's to check.
ArchiveStatus check_kept_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile written_fd,
                                 const Archive& written, const std::vector<CopiedMember>* copied, unsigned threads,
                                 std::string* reason, const std::vector<const ReplacedMember*>* replaced = nullptr);

// The steps of a writer that puts new stored bytes in some members' place
// (ReplacedMember), and of its check.

// A format's decoder of a member's whole data (FormatOps::decode).
using MemberDecoder = ArchiveStatus (*)(ArchiveFile fd, const ArchiveMember& member, const DecodeSink& sink,
                                        std::string* reason);

// The replaced members in archive order, each checked against the archive:
// the index of a kept member that is no directory, named once, with an
// open fd; else kArchiveBadArgument.
ArchiveStatus order_replaced(const Archive& archive, const std::vector<bool>& keep,
                             const std::vector<ReplacedMember>& replaced, std::vector<const ReplacedMember*>* ordered,
                             std::string* reason);

// Whether r's new bytes fit the sizes of a header of member m's form.
using HeaderFits = bool (*)(const ArchiveMember& m, const ReplacedMember& r);

// As order_replaced, with keep checked against the archive first and each
// replaced member's new bytes against its header's sizes (kArchiveUnsupported
// "... do not fit FORMAT header's sizes", FORMAT as "an LHA").
ArchiveStatus order_replaced_fitting(const Archive& archive, const std::vector<bool>& keep,
                                     const std::vector<ReplacedMember>& replaced, HeaderFits fits,
                                     const char* format, std::vector<const ReplacedMember*>* ordered,
                                     std::string* reason);

// True when r's new bytes fit 32-bit sizes.
bool fits_32_bits(const ArchiveMember& m, const ReplacedMember& r);

// The room each ordered replaced member takes in the new file when its new
// header is as long as its old one: that header and its new bytes.
std::vector<FreshMember> fresh_same_header(const Archive& archive, const std::vector<const ReplacedMember*>& ordered);

// Makes the new header of the member that r replaces, from the old one
// (read from in_fd) and r's size and CRCs, into *header.
using ReplacedHeader = ArchiveStatus (*)(ArchiveFile in_fd, const ArchiveMember& member, const ReplacedMember& r,
                                         std::string* header, std::string* reason);

// Writes each ordered replaced member where copy_kept left its room (offsets
// has each kept member's new offset): the header that make_header gives,
// then the first r.size bytes of r.fd (by the kernel when they move by
// whole pages, else through memory).
ArchiveStatus write_replaced(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                             const std::vector<const ReplacedMember*>& ordered, const std::vector<uint64_t>& offsets,
                             ReplacedHeader make_header, ArchiveFile out_fd, std::string* reason);

// The writer's steps after what comes before the first member (written by
// the caller, the first member to go at at): the kept members copied as
// copy_kept copies them, each ordered replaced one's room as fresh says,
// the replaced ones written in their rooms (write_replaced, make_header),
// then the end bytes and the archive's trailing bytes after them. For the
// formats whose members follow each other up to an end marker.
ArchiveStatus write_members_and_end(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                    const std::vector<const ReplacedMember*>& ordered,
                                    const std::vector<FreshMember>& fresh, uint64_t at, ReplacedHeader make_header,
                                    std::string_view end, ArchiveFile out_fd, std::string* reason,
                                    std::vector<CopiedMember>* copied, WriteMode mode);

// The check's last steps, once the written archive reads back (written)
// with one member per kept one and the format's own fields checked: the
// stub and the trailing bytes as in_fd's (differs, the reason when the
// trailing bytes are not), every kept member's raw bytes, and each ordered
// replaced member decoding by decode to its new bytes, stored by
// stored_method (check_replaced_members).
ArchiveStatus check_written_members(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                    const std::vector<const ReplacedMember*>& ordered, ArchiveFile written_fd,
                                    const Archive& written, const std::vector<CopiedMember>* copied,
                                    unsigned threads, const char* differs, MemberDecoder decode,
                                    std::string* reason, uint16_t stored_method = 0);

// Refuses (kArchiveDamaged) a written archive (its members the kept ones,
// in order) whose member in each ordered replaced member's place does not
// have the old member's names, time and attributes, is not stored (method
// stored_method: 0, ARC's 2) with the new size and CRC (the CRC-32, or the
// CRC-16 where the format stores only that), or does not decode by decode
// to exactly the new bytes, whose CRC-32 is the one given.
ArchiveStatus check_replaced_members(ArchiveFile written_fd, const Archive& archive, const std::vector<bool>& keep,
                                     const Archive& written, const std::vector<const ReplacedMember*>& ordered,
                                     MemberDecoder decode, std::string* reason, uint16_t stored_method = 0);

// archive_replaced_offset by the format's layout.
ArchiveStatus replaced_offset(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                              bool keep_comment, const std::vector<ReplacedMember>& before, size_t index,
                              ReplacedLayout layout, uint64_t* offset, std::string* reason);

// True when the bytes are transfer padding: all ^Z or all NUL (empty too).
bool is_padding(std::string_view rest);

}  // namespace archive_io
