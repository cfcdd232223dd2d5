// Decoders of ARJ's compression methods, in memory: 0 (stored), 1 to 3 (LZ77
// with Huffman codes, one format at three strengths) and 4 (LZ77 with
// variable-length integer codes).
#pragma once

#include <cstddef>
#include <string>

#include "archive/archive.h"

// Decodes in_size packed bytes of the method into exactly out_size bytes in
// *out: kArchiveUnsupported for another method, kArchiveDamaged when the
// stream is malformed, refers before its start, overruns out_size or ends
// before it is complete. The caller bounds out_size; nothing more is held.
ArchiveStatus arj_decode(int method, const unsigned char* in, size_t in_size, size_t out_size, std::string* out,
                         std::string* reason);
