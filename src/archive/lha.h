// LHA/LZH archives (header levels 0 to 3) over file descriptors: our own
// walk of the headers, member data decoded by liblhasa (streamed, or in
// memory up to a bound), and a writer that copies an archive without some
// of its members, raw bytes unchanged, or with new stored bytes in some
// members' place. Every call returns an ArchiveStatus and, when it is not
// kArchiveOk, a reason in *reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/formats.h"

// The LHA's bid on the file: a method name where the first header's is, or
// the one 0 byte of an empty archive, at its start (checked when the whole
// header parses there, its checksum or CRC included); else, at kProbeWhole,
// the first header that parses after a self-extractor's stub of any length,
// its data within the file (checked): the whole file searched, a megabyte
// a read. None for a file shorter than 22 bytes.
ProbeBid lha_probe(const ProbeInput& file, ProbeReach reach);

// Parses the member header at p (avail bytes of the file from there) into *m,
// whose local_offset the caller has set: *length is the header's size, and
// m->data_start..data_end the data's range. *end is set on the 0 byte that
// ends the archive. Levels 0 to 3; a name is the part before a NUL (Amiga
// LhA keeps a comment after it). Names and links are not judged here.
ArchiveStatus lha_parse_header(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, bool* end,
                               std::string* reason);

// Walks every header of the LHA archive in fd into *archive: the members in
// file order, each member's crc16 (has_crc32 false), the stub before the first
// header, the trailing bytes after the 0 byte that ends it (kArchiveDamaged
// when they hold an LHA header). Refuses unsafe names, links and duplicates
// as kArchiveUnsafe.
ArchiveStatus lha_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason);

// False, with why ("method -lh2-"), for a member of a method liblhasa lacks.
bool lha_can_decode(const ArchiveMember& member, std::string* why);

// Decodes the member's whole data with liblhasa into sink, 64 KB a piece,
// in bounded memory whatever its size, reading no byte past its packed
// ones: kArchiveUnsupported for a method liblhasa lacks, kArchiveDamaged
// when it decodes short of its size ("decodes to N bytes, not M") or its
// CRC-16 does not match; a status of sink's stops it and is returned.
// Nothing for a directory.
ArchiveStatus lha_decode(ArchiveFile fd, const ArchiveMember& member, const DecodeSink& sink, std::string* reason);

// Decodes the member into *data with liblhasa, holding at most bound bytes:
// kArchiveTooBig when it is larger, kArchiveUnsupported for a method liblhasa
// lacks, kArchiveDamaged when its data or CRC-16 lies.
ArchiveStatus lha_extract(ArchiveFile fd, const ArchiveMember& member, size_t bound, std::string* data, std::string* reason);

// Writes to out_fd (empty, from offset 0) the stub and each kept member's
// header and data unchanged, then the 0 byte that ends an LHA archive and
// the trailing bytes.
ArchiveStatus lha_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile out_fd,
                        std::string* reason, std::vector<CopiedMember>* copied = nullptr, WriteMode mode = {});

// Re-reads what lha_write wrote to written_fd and checks that it has exactly
// the kept members, each with the same raw bytes as in in_fd, the stub and
// the trailing bytes.
ArchiveStatus lha_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, ArchiveFile written_fd,
                         const ArchiveLimits& limits, std::string* reason,
                         const std::vector<CopiedMember>* copied = nullptr);

// As lha_write, with each replaced member's new bytes in its place, stored:
// its header at its own level made over for them (-lh0-, the new sizes and
// CRC-16, the checksum or header CRC anew; the name, time, attributes and
// extensions kept, and the header's length). kArchiveBadArgument for a
// replaced member that is no kept file or is named twice,
// kArchiveUnsupported for new bytes that the header's 32-bit sizes cannot
// hold.
ArchiveStatus lha_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode = {});

// As lha_verify for what lha_write_replacing wrote, each replaced member
// checked to be stored under its old name, time and attributes and to
// decode to exactly its new bytes, with their CRC-16 and CRC-32.
// Where lha_write_replacing puts the first member and the room of each
// ordered replaced member: after the stub; its old header, as long anew, and its bytes.
ArchiveStatus lha_layout(ArchiveFile in_fd, const Archive& archive, bool keep_comment,
                         const std::vector<const ReplacedMember*>& ordered, uint64_t* first,
                         std::vector<FreshMember>* fresh, std::string* reason);

ArchiveStatus lha_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason);
