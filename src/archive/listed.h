// The formats read through libarchive: RAR 4 and 5, 7z and tar (plain,
// gzip, bzip2 or xz). Their members are listed and read under a bound, never
// rewritten. libarchive runs in a process of its own (purgex-listed), held
// to bounds of memory, CPU time and bytes decompressed: past one the archive
// is refused kArchiveUnsafe, "too costly to examine: memory" (or "CPU time",
// "bytes decompressed"). Every call returns an ArchiveStatus and, when it is
// not kArchiveOk, a reason in *reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/formats.h"

// The bid of format (kArchiveFormatRar, kArchiveFormatSevenZip or
// kArchiveFormatTar) on the file by the magic bytes at its start: RAR's or
// 7z's signature (checked when its first header's CRC holds), for tar a
// ustar header (checked when its checksum holds), a v7 header (no magic:
// checked by its checksum) or gzip, bzip2 or xz data that may hold one
// (checked: gzip that inflates to a checked tar header, a bzip2 stream
// header with its block mark, an xz header whose CRC holds). At
// kProbeWhole, a RAR or 7z after a self-extractor's stub (a program's first
// MiB) whose first header's CRC holds. None for another format.
ProbeBid listed_probe(const ProbeInput& file, ArchiveFormat format, ProbeReach reach);

// The bounds on the reading of one archive, besides the memory of
// ArchiveLimits::max_memory_bytes.
inline constexpr unsigned kListedCpuSeconds = 20;            // CPU time of the reader's process
inline constexpr uint64_t kListedDecodedBytes = 4ull << 30;  // bytes decompressed, all members together
struct ListedBounds {
  unsigned cpu_seconds = kListedCpuSeconds;
  uint64_t decoded_bytes = kListedDecodedBytes;
};

// Lists the archive in fd, read as format only, into *archive (each member's
// entry_index is its place in the archive; a RAR or 7z after a
// self-extractor's stub read from its signature on, the stub's length in
// archive->stub_length), and decodes every member in the
// same pass: archive->tested gets by member its true size, CRC-32 and, for a
// member of at most 65535 bytes, its data (while all kept stay within
// 16 MiB). A tar is read past its end of archive as GNU tar -i reads it:
// the members of a tar after it are listed, bytes there that hold no tar
// header are let be. A member libarchive cannot decode (a method or filter it lacks)
// is listed with ArchiveMember::undecodable saying why. kArchiveNotFormat
// when libarchive does not take it as that format, kArchiveUnsupported for
// encrypted headers or when the reader cannot be started, kArchiveUnsafe for
// unsafe names, links, special files and duplicates and past a bound,
// kArchiveDamaged when libarchive reports the archive or a member's data
// broken.
ArchiveStatus listed_read(ArchiveFile fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                          std::string* reason);

// listed_read under other bounds than the defaults.
ArchiveStatus listed_read_bounded(ArchiveFile fd, ArchiveFormat format, const ArchiveLimits& limits,
                                  const ListedBounds& bounds, Archive* archive, std::string* reason);

// What listed_read makes of answer, the bytes a reader process wrote for a
// listing (the frames of listed_wire.h), with the same checks: a reader's
// answer is as hostile as the upload (kArchiveUnsafe when out of form).
ArchiveStatus listed_parse_listing(std::string_view answer, const ArchiveLimits& limits, Archive* archive,
                                   std::string* reason);

// Reads the member with the member's entry_index of the archive in fd (read
// as format) into *data, holding at most bound bytes, in a reader process of
// its own: kArchiveTooBig when it is larger, kArchiveUnsupported when
// encrypted or undecodable, kArchiveDamaged when its data is broken or the
// archive no longer has the member there, kArchiveUnsafe past a bound.
ArchiveStatus listed_extract(ArchiveFile fd, ArchiveFormat format, const ArchiveMember& member, size_t bound, std::string* data,
                             std::string* reason);
