// Decoders of ARJ's compression methods: 0 (stored), 1 to 3 (LZ77 with
// Huffman codes, one format at three strengths) and 4 (LZ77 with
// variable-length integer codes), streamed from a file's range through a
// 64 KiB window in bounded memory, or from memory into a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "archive/formats.h"

// Decodes in_size packed bytes of the method into exactly out_size bytes in
// *out: kArchiveUnsupported for another method, kArchiveDamaged when the
// stream is malformed, refers before its start, overruns out_size or ends
// before it is complete. The caller bounds out_size; nothing more is held.
ArchiveStatus arj_decode(int method, const unsigned char* in, size_t in_size, size_t out_size, std::string* out,
                         std::string* reason);

// Decodes the packed bytes [offset, offset + packed) of fd, of the method,
// into exactly out_size bytes handed to sink in pieces of at most 64 KiB,
// reading nothing outside that range: kArchiveUnsupported for another
// method, kArchiveDamaged when the stream is malformed, refers before its
// start or ends before it is complete (stored data: when packed differs
// from out_size), kArchiveIoError when a read fails, or the sink's status
// when it stops the decoding. Holds about 200 KiB whatever the sizes.
ArchiveStatus arj_decode_stream(int method, ArchiveFile fd, uint64_t offset, uint64_t packed, uint64_t out_size,
                                const DecodeSink& sink, std::string* reason);
