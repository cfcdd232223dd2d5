// Adding and merging. The master is read whole into one array, sorted, and
// written to a new file beside it that then replaces it: every failure before
// that replacement leaves the master as it was.
#include "database/update.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "driver/exit_codes.h"
#include "driver/report.h"
#include "platform/platform.h"

namespace {

// Files below this size (taken modulo 65536) carry no fingerprint.
constexpr uint16_t kMinAdSize = 20;

// Before duplicates are left out the array may hold both files of a merge,
// or a full master and the new record: the limit of a written database
// applies to what is written.
constexpr long kMaxHeldRecords = 2L * kMaxRecords;

// The array for count records, or null after the sort-buffer message.
AdRecord* take_records(long count) {
  size_t bytes = count <= 0 || count > kMaxHeldRecords ? 0 : static_cast<size_t>(count) * kRecordBytes;
  if (bytes > kMaxBlockBytes) bytes = 0;
  void* block = bytes == 0 ? nullptr : take_memory(bytes);
  if (block == nullptr) console_line("\n      ERROR: Insufficient memory (sort buffer)");
  return static_cast<AdRecord*>(block);
}

// Reads up to count records from the stream's position into records, in
// host order. Returns the number of complete records read.
long read_records(Stream* stream, AdRecord* records, long count) {
  if (count <= 0) return 0;
  long got = static_cast<long>(read_bytes(stream, records, static_cast<size_t>(count) * kRecordBytes)) /
             kRecordBytes;
  records_from_file(records, got);
  return got;
}

// Counts the complete records from offset 6 to the end of the stream,
// through the disk buffer; counting stops once it passes limit.
long count_records_to_end(Stream* stream, long limit) {
  seek_stream(stream, kHeaderBytes);
  size_t bytes = 0;
  size_t got;
  while (static_cast<long>(bytes / kRecordBytes) <= limit &&
         (got = read_bytes(stream, g_disk_buffer, static_cast<size_t>(g_config.disk_buffer_size))) > 0)
    bytes += got;
  return static_cast<long>(bytes / kRecordBytes);
}

// A record's place in the order of a written database (crc, then size, both
// unsigned) as one number; equal keys are equal records.
uint64_t record_key(const AdRecord& record) {
  return (static_cast<uint64_t>(record.crc) << 16) | record.size;
}

AdRecord record_of_key(uint64_t key) {
  AdRecord record;
  record.crc = static_cast<uint32_t>(key >> 16);
  record.size = static_cast<uint16_t>(key & 0xFFFF);
  return record;
}

// Sorts the keys. Both parts of a merge, and the master of an add, are
// written databases and so sorted already: the run sorted from the start is
// merged with the rest, which is sorted first only when it is not.
void sort_keys(uint64_t* keys, long count) {
  uint64_t* end = keys + count;
  uint64_t* rest = std::is_sorted_until(keys, end);
  if (!std::is_sorted(rest, end)) std::sort(rest, end);
  std::inplace_merge(keys, rest, end);
}

// Records after a sorted run, few enough to be put in place one by one.
constexpr long kFewUnsorted = 8;

// The length of the sorted run that starts the array.
long sorted_run(const AdRecord* records, long count) {
  long run = count > 0 ? 1 : 0;
  while (run < count && record_key(records[run - 1]) <= record_key(records[run])) ++run;
  return run;
}

// Sorts by crc, then size. Equal records are the same six bytes, so any
// correct sort gives the exchange sort's order byte for byte. An add's
// master comes sorted with the new record after it: that record only moves
// to its place.
void sort_records(AdRecord* records, long count) {
  console_line("      Sorting new BBS ads database file...");
  const long run = sorted_run(records, count);
  if (count - run <= kFewUnsorted) {
    for (long i = run; i < count; ++i) {
      const AdRecord record = records[i];
      AdRecord* place = std::upper_bound(records, records + i, record, record_less);
      std::move_backward(place, records + i, records + i + 1);
      *place = record;
    }
    return;
  }
  std::vector<uint64_t> keys(static_cast<size_t>(count > 0 ? count : 0));
  for (long i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = record_key(records[i]);
  sort_keys(keys.data(), count);
  for (long i = 0; i < count; ++i) records[i] = record_of_key(keys[static_cast<size_t>(i)]);
}

// Moves each distinct record of the sorted array once to its front and
// returns how many there are. Adding reports every copy left out.
long drop_duplicates(AdRecord* records, long count, bool adding) {
  long kept = 1;
  for (long i = 1; i < count; ++i) {
    if (record_key(records[kept - 1]) == record_key(records[i])) {
      if (adding) {
        console_print("\n");
        report_line("      BBS ad file is already recorded in BBS ads database");
      }
      continue;
    }
    records[kept++] = records[i];
  }
  return kept;
}

// Writes the header and count records; false when a write falls short.
bool write_records(Stream* stream, AdRecord* records, long count) {
  unsigned char header[kHeaderBytes];
  encode_header(count, header);
  records_to_file(records, count);
  size_t bytes = static_cast<size_t>(count) * kRecordBytes;
  return write_bytes(stream, header, kHeaderBytes) == kHeaderBytes &&
         write_bytes(stream, records, bytes) == bytes;
}

// Writes the sorted array, each distinct record once, to a new file beside
// the master, makes it durable, and puts it in the master's place.
int write_database(const char* db_path, AdRecord* records, long count, bool adding) {
  console_line("      Writing new BBS ads database to disk...");
  // The replacement would pass over a read-only master; refuse it as an
  // open for writing does.
  if (db_path[0] == '\0' || is_read_only(db_path)) {
    console_line("\n      ERROR: Can't open/create BBS ads database file");
    return kDatabaseOpenFailed;
  }
  std::string temp_path;
  Stream* temp = create_temp_beside(db_path, &temp_path);
  if (temp == nullptr) {
    // A master that exists could be rewritten in place, but never is: say
    // why the new one could not be made.
    console_line(path_exists(db_path)
                     ? "\n      ERROR: Can't create a new BBS ads database file beside the old one"
                     : "\n      ERROR: Can't open/create BBS ads database file");
    return kDatabaseOpenFailed;
  }
  long written = drop_duplicates(records, count, adding);
  if (written > kMaxRecords) {
    close_stream(temp);
    delete_temp_file(temp_path);
    console_print("\n      ERROR: New BBS ads database would hold more than %d records\n", kMaxRecords);
    return kOutOfMemory;
  }
  bool written_whole = write_records(temp, records, written);
  written_whole = flush_stream(temp, true) == 0 && written_whole;
  written_whole = close_stream(temp) == 0 && written_whole;
  if (!written_whole) {
    delete_temp_file(temp_path);
    console_line("\n      ERROR: Can't write BBS ads database file");
    return kDatabaseOpenFailed;
  }
  if (replace_file(temp_path, db_path) != 0) {
    console_line("\n      ERROR: Can't replace BBS ads database file");
    return kDatabaseOpenFailed;
  }
  return 0;
}

// Opens the master for reading with every other access denied. An open that
// raced with another run's replacement of the master can hold the old file,
// already replaced: it is opened again then, so that this run reads what the
// other one wrote instead of writing back the old records.
Stream* open_master(const char* db_path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    Stream* master = open_stream(db_path, "rb", kDenyReadWrite);
    if (master == nullptr || stream_is_at(master, db_path)) return master;
    close_stream(master);
  }
  return nullptr;
}

// Reads the six header bytes; false when they are not a database's.
bool read_header(Stream* stream, unsigned char* header) {
  return read_bytes(stream, header, kHeaderBytes) == kHeaderBytes && is_database_magic(header);
}

// Loads the master's records (none when it does not exist) and the new
// record after them into g_database. The master stays open in *held (null
// when there is none) so that no other run reads or rewrites it before this
// one has put the new file in its place.
int load_for_adding(const char* db_path, const AdRecord& fresh, Stream** held, long* count) {
  Stream* master = open_master(db_path);
  *held = master;
  long stored = 0;
  if (master == nullptr && path_exists(db_path)) {
    // Held by another run, or no file at all: it is never taken for a
    // missing master, and the open for writing would fail the same way.
    console_line("      Sorting new BBS ads database file...");
    console_line("      Writing new BBS ads database to disk...");
    console_line("\n      ERROR: Can't open/create BBS ads database file");
    return kDatabaseOpenFailed;
  }
  if (master != nullptr) {
    console_line("      Reading original BBS ads database into memory...");
    unsigned char header[kHeaderBytes];
    // Whatever is not an ads database must never be overwritten.
    if (!read_header(master, header)) {
      console_line("      ERROR: Not a BBS ads database file (left unchanged)");
      return kDatabaseFormatInvalid;
    }
    stored = header_count(header);
  }
  // A negative count, or a full master, leaves no room that can be allocated.
  AdRecord* records = take_records(stored + 1);
  if (records == nullptr) return kOutOfMemory;
  long got = master == nullptr ? 0 : read_records(master, records, stored);
  records[got] = fresh;
  g_database.records = records;
  *count = got + 1;
  return 0;
}

int add_ad_file(const char* db_path, const char* file_path) {
  log_print("   Adding '%s' to BBS ads database...\n", file_path);
  FileEntry entry;
  FindState* state = nullptr;
  if (find_first(file_path, &entry, &state) != 0) {
    console_print("   ERROR: Invalid filename '%s'.\n", file_path);
    return kCommandLineFileFailed;
  }
  find_close(state);
  console_print("   Processing BBS ad file '%s'...\n", file_path);
  console_line("      Calculating CRC-32 and file size...");
  AdRecord fresh;
  fresh.size = static_cast<uint16_t>(entry.size & 0xFFFF);
  if (fresh.size < kMinAdSize) {
    console_print("\n");
    report_line("      BBS ad file is too small...not added to database");
    return 0;
  }
  // A file found but not readable has no fingerprint to record.
  uint32_t crc;
  if (!compute_file_crc32(file_path, &crc)) {
    console_print("\n      ERROR: Can't read BBS ad file '%s'\n", file_path);
    return kCommandLineFileFailed;
  }
  fresh.crc = crc;
  console_print("         CRC-32:     %08lX\n", static_cast<unsigned long>(crc));
  console_print("         File size:  %ld bytes\n", static_cast<long>(entry.size));
  Stream* master = nullptr;
  long count = 0;
  int status = load_for_adding(db_path, fresh, &master, &count);
  if (status != 0) return status;
  sort_records(g_database.records, count);
  status = write_database(db_path, g_database.records, count, true);
  if (master != nullptr) close_stream(master);
  return status;
}

// Opens the master for merging; a read-only one counts as not openable, as
// an open for writing would refuse it.
Stream* open_master_for_merge(const char* db_path) {
  if (db_path[0] == '\0' || is_read_only(db_path)) return nullptr;
  return open_master(db_path);
}

// Reads the master's records and every complete record of the second
// database, whatever its count says, into g_database.
int load_for_merging(Stream* master, int16_t stored, Stream* second, long* count) {
  console_line("      Reading original BBS ads database into memory...");
  if (stored < 0) {
    console_line("\n      ERROR: Insufficient memory (sort buffer)");
    return kOutOfMemory;
  }
  long incoming = count_records_to_end(second, kMaxHeldRecords - stored);
  if (stored + incoming > kMaxHeldRecords) {
    console_print("\n      ERROR: New BBS ads database would hold more than %d records\n", kMaxRecords);
    return kOutOfMemory;
  }
  *count = 0;
  if (stored + incoming == 0) return 0;
  AdRecord* records = take_records(stored + incoming);
  if (records == nullptr) return kOutOfMemory;
  long got = read_records(master, records, stored);
  seek_stream(second, kHeaderBytes);
  got += read_records(second, records + got, incoming);
  g_database.records = records;
  *count = got;
  return 0;
}

int merge_database(const char* db_path, const char* file_path) {
  log_print("   Merging '%s' with BBS ads database...\n", file_path);
  Stream* second = open_stream(file_path, "rb", kDenyReadWrite);
  Stream* master = second == nullptr ? nullptr : open_master_for_merge(db_path);
  if (master == nullptr) {
    console_line("      ERROR: Can't open BBS ads database file(s)");
    return kDatabaseOpenFailed;
  }
  unsigned char magic[kMagicBytes];
  unsigned char header[kHeaderBytes];
  bool second_valid = read_bytes(second, magic, kMagicBytes) == kMagicBytes && is_database_magic(magic);
  if (!read_header(master, header) || !second_valid) {
    console_print("   ERROR: Invalid BBS ads database file format(s)");
    return kDatabaseFormatInvalid;
  }
  console_print("   Merging '%s' into '%s'...\n", file_path, db_path);
  long count = 0;
  int status = load_for_merging(master, header_count(header), second, &count);
  if (status != 0) return status;
  // Neither file holds a record: nothing to write, the master stays.
  if (count != 0) {
    sort_records(g_database.records, count);
    status = write_database(db_path, g_database.records, count, false);
  }
  // Held until the new master is in place, so no other run reads the old one
  // meanwhile and writes it back without these records.
  close_stream(master);
  close_stream(second);
  return status;
}

}  // namespace

int update_database(const char* db_path, const char* file_path, bool add) {
  return add ? add_ad_file(db_path, file_path) : merge_database(db_path, file_path);
}
