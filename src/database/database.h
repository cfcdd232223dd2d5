// The ads database file and the file fingerprint.
//
// File layout, little-endian whatever the host: the magic "AD02" (4 bytes),
// a 16-bit record count, then count records of 6 bytes: the CRC-32 (32 bits)
// and the file size modulo 65536 (16 bits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "build_profile.h"
#include "platform/platform.h"

inline constexpr char kDatabaseMagic[4] = {'A', 'D', '0', '2'};
inline constexpr int kHeaderBytes = 6;
inline constexpr int kRecordBytes = 6;
inline constexpr int kMaxRecords = 32767;  // the count is held signed 16-bit

// One fingerprint, packed as in the file. The fields are host integers;
// loading and writing convert from and to little-endian on other hosts.
struct __attribute__((packed)) AdRecord {
  uint32_t crc;   // CRC-32 of the whole content
  uint16_t size;  // the size's low 16 bits
};
static_assert(sizeof(AdRecord) == kRecordBytes, "records are 6 packed bytes");

// The program's one database in memory.
struct AdDatabase {
  int16_t count;
  AdRecord* records;
};

extern AdDatabase g_database;

// Standard CRC-32 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF) of
// the file's whole content, read through g_disk_buffer with deny-read-write
// sharing. 0 when the file cannot be opened.
uint32_t file_crc32(const char* path);

// CRC-32 register update over data (start 0xFFFFFFFF, end XOR 0xFFFFFFFF).
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);

// Loads the database at path for a scan: magic checked over four bytes,
// records read as far as the count and the file go, then indexed for
// database_has. Prints its own failures: 114 (console only), 120 and 110
// (through report_line). Returns 0 or that code.
int load_scan_database(const char* path, AdDatabase* database);

// True when a record of the loaded database has this crc and size.
bool database_has(const AdDatabase& database, uint32_t crc, uint16_t size);
