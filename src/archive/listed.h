// The formats read through libarchive: RAR 4 and 5, 7z and tar (plain,
// gzip, bzip2 or xz). Their members are listed and read under a bound, never
// rewritten. Every call returns an ArchiveStatus and, when it is not
// kArchiveOk, a reason in *reason.
#pragma once

#include <cstddef>
#include <string>

#include "archive/archive.h"
#include "archive/formats.h"

// The bid of format (kArchiveFormatRar, kArchiveFormatSevenZip or
// kArchiveFormatTar) on the file by the magic bytes at its start: RAR's or
// 7z's signature, for tar a ustar header (checked when its checksum holds)
// or gzip, bzip2 or xz data that may hold one. None for another format.
ProbeBid listed_probe(const ProbeInput& file, ArchiveFormat format);

// Lists the archive in fd, read as format only, into *archive (each member's
// entry_index is its place in the archive): kArchiveNotFormat when libarchive
// does not take it as that format, kArchiveUnsupported for encrypted headers
// or a dictionary libarchive will not allocate, kArchiveUnsafe for
// unsafe names, links, special files and duplicates, kArchiveDamaged when
// libarchive reports the archive broken.
ArchiveStatus listed_read(int fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                          std::string* reason);

// Reads the member with the member's entry_index of the archive in fd (read
// as format) into *data, holding at most bound bytes: kArchiveTooBig when it
// is larger, kArchiveUnsupported when encrypted, kArchiveDamaged when its data
// is broken or the archive no longer has the member there.
ArchiveStatus listed_extract(int fd, ArchiveFormat format, const ArchiveMember& member, size_t bound, std::string* data,
                             std::string* reason);
