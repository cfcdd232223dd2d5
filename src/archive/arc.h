// ARC archives (SEA's ARC and the programs that write its format) over file
// descriptors: a strict walk of the headers from the first to the end
// marker, member data decoded by our own streaming decoders (stored,
// packed, squeezed, crunched and squashed), and a writer that copies an
// archive without some of its members, raw bytes unchanged, some members'
// data replaced by new stored bytes where asked. Every call
// returns an ArchiveStatus and, when it is not kArchiveOk, a reason in
// *reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/formats.h"

// The ARC's bid on the file: a header whose fields hold at its start
// (checked when the next header or the end marker follows its data), or
// the end marker alone of an empty archive (magic); else, at kProbeWhole,
// the first header after a self-extractor's stub in its first 64 KB whose
// fields hold and after whose data the next header or the end marker
// follows (checked).
ProbeBid arc_probe(const ProbeInput& file, ProbeReach reach);

// Parses the header at p (avail bytes of the file from there) into *m,
// whose local_offset the caller has set: *length is the header's size (25
// bytes for method 1, 29 for the others), m->data_start..data_end the
// data's range relative to p. *end is set on the end marker (0x1A 0x00).
// kArchiveDamaged for a header cut short, without its marker, with a name
// that fills its field or a stored member whose two sizes differ. Names
// are not judged here.
ArchiveStatus arc_parse_header(const unsigned char* p, size_t avail, ArchiveMember* m, size_t* length, bool* end,
                               std::string* reason);

// Walks every header of the ARC archive in fd, from the first (after a
// stub) to the end marker, into *archive: the members in file order, each
// with its CRC-16 (has_crc32 false), the stub, and the bytes after the end
// marker (trailing_length; refused when they open another header).
// kArchiveDamaged for a header that is not where the previous member's data
// ends or an archive without its end marker; kArchiveUnsafe for unsafe or
// duplicate names and for more members or directory than limits allow.
ArchiveStatus arc_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason);

// False, with why ("ARC method 5"), for a member of a method that
// arc_decode lacks: it reads methods 1 to 9.
bool arc_can_decode(const ArchiveMember& member, std::string* why);

// Decodes the member's whole data into sink, a piece at a time, in memory
// bounded whatever its size: kArchiveUnsupported for a method it lacks,
// kArchiveDamaged when the data is malformed, decodes past or short of the
// declared size or its CRC-16 does not match; put's own status when it
// stops the decoding.
ArchiveStatus arc_decode(ArchiveFile fd, const ArchiveMember& member, const DecodeSink& sink, std::string* reason);

// arc_decode into *data, holding at most bound bytes: kArchiveTooBig when
// the member is larger.
ArchiveStatus arc_extract(ArchiveFile fd, const ArchiveMember& member, size_t bound, std::string* data, std::string* reason);

// Writes to out_fd (empty, from offset 0) the stub, each kept member's
// header and data unchanged, the end marker and the trailing bytes. An
// ARC archive has no comment: keep_comment changes nothing.
ArchiveStatus arc_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment, ArchiveFile out_fd,
                        std::string* reason, std::vector<CopiedMember>* copied = nullptr, WriteMode mode = {});

// Re-reads what arc_write wrote to written_fd and checks that it has
// exactly the kept members, each with the same raw bytes as in in_fd, the
// stub and the trailing bytes.
ArchiveStatus arc_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                         const std::vector<CopiedMember>* copied = nullptr);

// As arc_write, with each replaced member's new bytes in its place, stored:
// its header made over for them (method 2, the new sizes and CRC-16; the
// name field, date and time kept; a method 1 header grows by the 4 bytes
// of the original size). kArchiveBadArgument for a replaced member that is
// no kept member or is named twice, kArchiveUnsupported for 4 GiB or more
// of new bytes.
ArchiveStatus arc_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode = {});

// As arc_verify for what arc_write_replacing wrote, each replaced member
// checked to be stored under its old name, date and time with its new
// sizes and CRC-16, and to decode to exactly its new bytes, with their
// CRC-32.
// Where arc_write_replacing puts the first member and the room of each
// ordered replaced member: after the stub; a method 2 header and its bytes.
ArchiveStatus arc_layout(ArchiveFile in_fd, const Archive& archive, bool keep_comment,
                         const std::vector<const ReplacedMember*>& ordered, uint64_t* first,
                         std::vector<FreshMember>* fresh, std::string* reason);

ArchiveStatus arc_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason);
