// Decoders of the PKZIP 1.x methods that old BBS archives hold: shrink
// (ZIP method 1, LZW with partial clearing) and implode (method 6, LZ77 with
// Shannon-Fano trees). Reduce (methods 2 to 5) is not decoded. In memory,
// bounded by the caller; every call returns an ArchiveStatus and, when it is
// not kArchiveOk, a reason in *reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive.h"

// Unshrinks in_size bytes into exactly out_size bytes in *out: kArchiveTooBig
// when out_size is over bound, kArchiveDamaged when the stream is malformed
// or ends before out_size bytes.
ArchiveStatus pkzip_unshrink(const unsigned char* in, size_t in_size, size_t out_size, size_t bound, std::string* out,
                             std::string* reason);

// Explodes in_size bytes into exactly out_size bytes in *out; flags are the
// member's general purpose flags (bit 1: 8 KB window, bit 2: a literal
// tree). kArchiveTooBig when out_size is over bound, kArchiveDamaged when the
// trees or the stream are malformed or end before out_size bytes.
ArchiveStatus pkzip_explode(const unsigned char* in, size_t in_size, size_t out_size, uint16_t flags, size_t bound,
                            std::string* out, std::string* reason);
