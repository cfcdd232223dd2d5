// Fingerprints of files on disk and the buffers they are read through.
#pragma once

#include <cstdint>

#include "core/detect.h"

// The run's one disk buffer of g_config.disk_buffer_size bytes, allocated
// by the driver right after the configuration is read.
extern unsigned char* g_disk_buffer;

// Where a file above the keyword band is fingerprinted: the 32-bit build
// reads a file the database can hold (below 65536 bytes) in one read
// through a buffer of its own; the 16-bit build uses the disk buffer.
struct ReadBuffer {
  unsigned char* data;
  int size;
};
ReadBuffer fingerprint_buffer();

// The CRC-32 of what is left to read from the open handle, through
// fingerprint_buffer(). False when a read fails.
bool handle_crc32(int handle, uint32_t* crc);

// The standard CRC-32 of the file's whole content, read with deny-read-write
// sharing: true and *crc set when the whole file was read; false when it
// could not be opened or a read failed (*crc untouched).
bool compute_file_crc32(const char* path, uint32_t* crc);

// As compute_file_crc32, but 0 when the file cannot be opened or read.
uint32_t file_crc32(const char* path);

// A FileReader over a platform handle: the open is made by the caller
// (open_handle), the reader only reads and closes.
struct HandleReader {
  int handle;
};
int read_from_handle(void* context, unsigned char* buffer, int size);
void close_handle_reader(void* context);
