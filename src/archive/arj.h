// ARJ archives over file descriptors: a strict walk of the main and local
// headers (each CRC-32 checked), members decoded by our own ARJ decoders
// (streamed, or into memory), and a writer that copies an archive without
// some of its members, raw bytes unchanged, or with new stored bytes in some
// members' place. Every call returns an ArchiveStatus and, when it is not
// kArchiveOk, a reason in *reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/formats.h"

// The ARJ's bid on the file: a main header with a good CRC-32 at its start
// (checked); else, at kProbeWhole and when the file does not start with
// ARJ's header id, the first such header after a self-extractor's stub of
// any length (checked; the file is scanned in bounded memory).
ProbeBid arj_probe(const ProbeInput& file, ProbeReach reach);

// Parses the header at p (avail bytes of the file from there): *length is its
// size with the extended headers, and *end is set on the end marker. For a
// local header, *m gets the member's fields (data range relative to p); for
// the main header (main true) *m gets its name, the comment goes to *comment.
ArchiveStatus arj_parse_header(const unsigned char* p, size_t avail, bool main, ArchiveMember* m, std::string* comment,
                               size_t* length, bool* end, std::string* reason);

// Walks the ARJ archive in fd into *archive: the members in file order with
// their CRC-32, the main header's comment as the archive comment and the stub
// before the main header. Garbled (password) members are listed as
// encrypted, undecodable "garbled". Refuses multi-volume and secured
// archives (kArchiveUnsupported), unsafe names and duplicates
// (kArchiveUnsafe).
ArchiveStatus arj_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason);

// False, with why (the method_name "ARJ method 5"), for a member of a method
// that arj_decode lacks; encryption is not judged here.
bool arj_can_decode(const ArchiveMember& member, std::string* why);

// Decodes the member's whole data (methods 0 to 4) into sink in pieces, in
// bounded memory whatever its size, never reading past its packed bytes;
// nothing for a directory. kArchiveUnsupported for other methods and
// garbled (encrypted) members, kArchiveDamaged when the stream is malformed
// or ends early, or the sink's status (and reason) when it stops it. The
// caller counts the bytes and checks the size and CRC-32.
ArchiveStatus arj_decode_member(ArchiveFile fd, const ArchiveMember& member, const DecodeSink& sink, std::string* reason);

// Decodes the member (methods 0 to 4) into *data, holding at most bound bytes:
// kArchiveTooBig when it is larger, kArchiveUnsupported for other methods and
// garbled (encrypted) members, kArchiveDamaged when its data or CRC-32 lies.
ArchiveStatus arj_extract(ArchiveFile fd, const ArchiveMember& member, size_t bound, std::string* data, std::string* reason);

// Writes to out_fd (empty, from offset 0) the stub, the main header (without
// its comment unless keep_comment, its CRC-32 then made anew), each kept
// member's headers and data unchanged, and the end marker.
ArchiveStatus arj_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment, ArchiveFile out_fd,
                        std::string* reason, std::vector<CopiedMember>* copied = nullptr, WriteMode mode = {});

// Re-reads what arj_write wrote to written_fd and checks that it has exactly
// the kept members, each with the same raw bytes as in in_fd, the stub and
// the comment as kept.
ArchiveStatus arj_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                         const std::vector<CopiedMember>* copied = nullptr);

// As arj_write, with each replaced member's new bytes in its place, stored:
// its headers made over for them (method 0, a binary file, the new sizes
// and CRC-32, the header's CRC-32 anew; the name, comment, time,
// attributes and extended headers kept). kArchiveBadArgument for a
// replaced member that is no kept file or is named twice,
// kArchiveUnsupported for 4 GiB or more of new bytes.
ArchiveStatus arj_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode = {});

// As arj_verify for what arj_write_replacing wrote, each replaced member
// checked to be stored under its old name, time and attributes and to
// decode to exactly its new bytes, with their CRC-32.
// Where arj_write_replacing puts the first member and the room of each
// ordered replaced member: after the stub and the main header (its comment as kept); its old header, as long anew, and its bytes.
ArchiveStatus arj_layout(ArchiveFile in_fd, const Archive& archive, bool keep_comment,
                         const std::vector<const ReplacedMember*>& ordered, uint64_t* first,
                         std::vector<FreshMember>* fresh, std::string* reason);

ArchiveStatus arj_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason);
