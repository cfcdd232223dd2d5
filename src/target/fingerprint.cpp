/*
 * Computes CRC-32 values by handing read_crc32 a reader over a platform handle and the buffer that
 * suits the build. The path functions open and close the handle around handle_crc32, which leaves
 * it open.
 */
#include "target/fingerprint.h"

#include "config/config.h"
#include "platform/platform.h"

unsigned char* g_disk_buffer = nullptr;

namespace {
constexpr int kOwnBufferBytes = 65536;
// The build that uses the disk buffer keeps one byte here, as an array cannot have size zero.
unsigned char own_buffer[kOwnFingerprintBuffer ? kOwnBufferBytes : 1];
}  // namespace

ReadBuffer fingerprint_buffer() {
  if (kOwnFingerprintBuffer) return {own_buffer, kOwnBufferBytes};
  return {g_disk_buffer, g_config.disk_buffer_size};
}

int read_from_handle(void* context, unsigned char* buffer, int size) {
  return read_handle(static_cast<HandleReader*>(context)->handle, buffer, size);
}

void close_handle_reader(void* context) { close_handle(static_cast<HandleReader*>(context)->handle); }

bool handle_crc32(int handle, uint32_t* crc) {
  HandleReader context = {handle};
  // Open and close stay null because the handle belongs to the caller.
  const FileReader reader = {&context, nullptr, read_from_handle, nullptr};
  const ReadBuffer buffer = fingerprint_buffer();
  return read_crc32(reader, buffer.data, buffer.size, crc);
}

bool compute_file_crc32(const char* path, uint32_t* crc) {
  int handle = open_handle(path, kReadOnly, kDenyReadWrite);
  if (handle < 0) return false;
  const bool computed = handle_crc32(handle, crc);
  close_handle(handle);
  return computed;
}

uint32_t file_crc32(const char* path) {
  // Stays 0 on failure, which is also the CRC-32 of an empty file.
  uint32_t crc = 0;
  compute_file_crc32(path, &crc);
  return crc;
}
