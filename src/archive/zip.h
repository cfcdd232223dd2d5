// ZIP archives over file descriptors: a strict reader of the directory, an
// in-memory inflater of one member, and a writer that copies an archive
// without some of its members, raw bytes unchanged. Every call returns an
// ArchiveStatus and, when it is not kArchiveOk, a reason in *reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/formats.h"

// The ZIP's bid on the file: a local header, an empty archive's end record
// or a spanning marker at its start (magic only); else, at kProbeWhole, the
// first member's local header after a stub when the end record in the last
// 64 KB + 22 bytes places the directory and that points there (checked),
// else that end record alone (a bid from the tail).
// At kProbeFromEnd, the bid from the end record alone, whatever the start
// holds.
ProbeBid zip_probe(const ProbeInput& file, ProbeReach reach);

// Reads and checks the whole directory of the ZIP in fd into *archive:
// kArchiveNotFormat, kArchiveDamaged, kArchiveUnsafe or kArchiveUnsupported
// (spanned) when it is refused; never reads member data beyond descriptors.
ArchiveStatus zip_read(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason);

// Inflates the member (methods 0 stored, 8 deflate, and the PKZIP 1.x 1
// shrink and 6 implode) into *data, holding at most bound bytes:
// kArchiveTooBig when it is larger, kArchiveUnsupported for other methods and
// encryption, kArchiveDamaged when it inflates past its size or its CRC lies.
ArchiveStatus zip_inflate(ArchiveFile fd, const ArchiveMember& member, size_t bound, std::string* data,
                          std::string* reason);

// Decodes the member's whole data (methods 0 stored and 8 deflate streamed
// in pieces of up to 256 KB; the PKZIP 1.x 1 shrink and 6 implode whole in
// memory, at most kZipLegacyBound bytes) into sink. kArchiveUnsupported for
// encryption and other methods; kArchiveDamaged when the deflate data is
// bad, ends before its packed bytes do or they end before it does, or
// inflates past the member's size; put's own status when it stops. The
// caller checks the size and CRC-32.
ArchiveStatus zip_decode(ArchiveFile fd, const ArchiveMember& member, const DecodeSink& sink, std::string* reason);

// The most a shrunk or imploded member decodes to: it is decoded in memory,
// and zip_read marks a larger one undecodable.
inline constexpr uint64_t kZipLegacyBound = 8u << 20;

// False, with why ("method 12"), for a member of a method zip_inflate does
// not decode; encryption is not judged here.
bool zip_can_decode(const ArchiveMember& member, std::string* why);

// Writes to out_fd (empty, from offset 0) the archive of in_fd with only the
// members whose keep flag is set: the stub and each kept member's bytes copied
// unchanged, a new directory and end record, the comment when keep_comment,
// then the archive's trailing bytes unchanged.
ArchiveStatus zip_write(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                        ArchiveFile out_fd, std::string* reason, std::vector<CopiedMember>* copied = nullptr,
                        WriteMode mode = {});

// Re-reads the archive that zip_write wrote to written_fd and checks that it
// has exactly the kept members, each with the same raw bytes as in in_fd,
// and the same stub and trailing bytes.
ArchiveStatus zip_verify(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                         const std::vector<CopiedMember>* copied = nullptr);

// The central directory record in entry (length bytes) with its local header
// offset set to offset, through a ZIP64 extra field when it needs one: what
// zip_write writes for each kept member.
ArchiveStatus zip_rewrite_central_entry(const std::string& entry, uint64_t offset, std::string* out,
                                        std::string* reason);

// The end records for a directory of entries records at offset, size bytes
// long, then the comment (at most 65,535 bytes): ZIP64 end record and locator
// first when the count or the offset or size needs them.
void zip_end_records(uint64_t entries, uint64_t offset, uint64_t size, const std::string& comment,
                     std::string* out);

// As zip_write, with each replaced member's new bytes in its place, stored:
// its local header and directory record made over for them (method 0, no
// data descriptor, the new CRC-32 and sizes, ZIP64 fields where a size or
// the offset needs them; the name, time, flags but those of the old data's
// form, attributes, comment and the extra fields that still hold kept, the
// Unicode Path among them). kArchiveBadArgument for a replaced member that
// is no kept file or is named twice.
ArchiveStatus zip_write_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                  const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd, std::string* reason,
                                  WriteMode mode = {});

// As zip_verify for what zip_write_replacing wrote, each replaced member
// checked to be stored under its old names, time and attributes and to
// decode to exactly its new bytes, with their CRC-32.
// Where zip_write_replacing puts the first member (after the stub) and the
// room of each ordered replaced member: its new local header and its bytes.
ArchiveStatus zip_layout(ArchiveFile in_fd, const Archive& archive, bool keep_comment,
                         const std::vector<const ReplacedMember*>& ordered, uint64_t* first,
                         std::vector<FreshMember>* fresh, std::string* reason);

ArchiveStatus zip_verify_replacing(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                                   const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                   const ArchiveLimits& limits, std::string* reason);

// The central directory record in entry made over for r's new bytes stored
// at offset: what zip_write_replacing writes for a replaced member (the
// ZIP64 field holds both sizes when they need it, then the offset when it
// does).
ArchiveStatus zip_stored_central_entry(const std::string& entry, const ReplacedMember& r, uint64_t offset,
                                       std::string* out, std::string* reason);
