// Adding and merging the old way, as the reference that the program's own
// add and merge are measured against: the master and the new records in one
// array, sorted by the O(n^2) exchange sort (for i in 0..n-2, for j in
// i+1..n-1, swap when record i > record j, by unsigned crc then unsigned
// size), then written with every duplicate left out. The CRC of an ad file
// is taken byte by byte with the 256-entry table through an 8 KB buffer.
//
//   exchange_sort_reference merge <master> <second>
//   exchange_sort_reference add <master> <ad file>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bytewise_crc.h"

namespace {

struct __attribute__((packed)) Record {
  uint32_t crc;
  uint16_t size;
};
static_assert(sizeof(Record) == 6, "records are 6 packed bytes");

bool greater(const Record& a, const Record& b) { return a.crc > b.crc || (a.crc == b.crc && a.size > b.size); }

void exchange_sort(std::vector<Record>* records) {
  Record* r = records->data();
  const long count = static_cast<long>(records->size());
  for (long i = 0; i + 1 < count; ++i) {
    for (long j = i + 1; j < count; ++j) {
      if (greater(r[i], r[j])) {
        Record swap = r[i];
        r[i] = r[j];
        r[j] = swap;
      }
    }
  }
}

// Reads the records of a database after its 6-byte header: count of them,
// or every complete one when count is negative. False on a bad magic.
bool read_database(const char* path, std::vector<Record>* records, bool use_count) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  unsigned char header[6];
  if (std::fread(header, 1, 6, file) != 6 || std::memcmp(header, "AD02", 4) != 0) {
    std::fclose(file);
    return false;
  }
  long count = header[4] | header[5] << 8;
  Record record;
  while ((!use_count || count-- > 0) && std::fread(&record, 6, 1, file) == 1) records->push_back(record);
  std::fclose(file);
  return true;
}

bool write_database(const char* path, const std::vector<Record>& records) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  std::fwrite("AD02\0\0", 1, 6, file);
  unsigned long written = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && records[i].crc == records[i - 1].crc && records[i].size == records[i - 1].size) continue;
    std::fwrite(&records[i], 6, 1, file);
    ++written;
  }
  unsigned char count[2] = {static_cast<unsigned char>(written & 0xFF), static_cast<unsigned char>((written >> 8) & 0xFF)};
  std::fseek(file, 4, SEEK_SET);
  std::fwrite(count, 1, 2, file);
  return std::fclose(file) == 0;
}

uint32_t file_crc32(const char* path, long* size) {
  FILE* file = std::fopen(path, "rb");
  *size = -1;
  if (file == nullptr) return 0;
  static unsigned char buffer[8192];
  uint32_t crc = 0xFFFFFFFFu;
  size_t got;
  *size = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    crc = bytewise_crc_update(crc, buffer, got);
    *size += static_cast<long>(got);
  }
  std::fclose(file);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "merge") != 0 && std::strcmp(argv[1], "add") != 0)) {
    std::fprintf(stderr, "usage: exchange_sort_reference merge|add <master> <second or ad file>\n");
    return 2;
  }
  std::vector<Record> records;
  if (!read_database(argv[2], &records, true)) {
    std::fprintf(stderr, "exchange_sort_reference: cannot read %s\n", argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "merge") == 0) {
    if (!read_database(argv[3], &records, false)) {
      std::fprintf(stderr, "exchange_sort_reference: cannot read %s\n", argv[3]);
      return 1;
    }
  } else {
    long size;
    Record fresh;
    fresh.crc = file_crc32(argv[3], &size);
    fresh.size = static_cast<uint16_t>(size & 0xFFFF);
    if (size < 0 || fresh.size < 20) {
      std::fprintf(stderr, "exchange_sort_reference: %s cannot be added\n", argv[3]);
      return 1;
    }
    records.push_back(fresh);
  }
  exchange_sort(&records);
  if (!write_database(argv[2], records)) {
    std::fprintf(stderr, "exchange_sort_reference: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
