// Adding and merging. The master is read whole into one array, sorted, and
// written to a new file beside it that then replaces it: every failure before
// that replacement leaves the master as it was.
#include "target/update.h"

#include <cstdint>
#include <string>

#include "config/config.h"
#include "core/database.h"
#include "core/detect.h"
#include "core/exit_codes.h"
#include "platform/platform.h"
#include "report/report.h"
#include "target/fingerprint.h"

namespace {

// Files of this size or more carry no fingerprint (nor do files below
// kFingerprintMinSize): a record cannot hold their size.
constexpr uint32_t kMaxAdSizeLimit = 65536;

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

void sort_for_writing(AdRecord* records, long count) {
  console_line("      Sorting new BBS ads database file...");
  sort_records(records, count);
}

// Leaves out every copy of a record; adding reports each one.
long drop_copies(AdRecord* records, long count, bool adding) {
  long dropped = 0;
  const long kept = drop_duplicates(records, count, &dropped);
  for (long i = 0; adding && i < dropped; ++i) {
    console_print("\n");
    report_line("      BBS ad file is already recorded in BBS ads database");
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
  long written = drop_copies(records, count, adding);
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
// record after them into one array, *loaded. The master stays open in *held (null
// when there is none) so that no other run reads or rewrites it before this
// one has put the new file in its place.
int load_for_adding(const char* db_path, const AdRecord& fresh, Stream** held, AdRecord** loaded, long* count) {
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
  *loaded = records;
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
  if (entry.size < kFingerprintMinSize || entry.size >= kMaxAdSizeLimit) {
    console_print("\n");
    report_line(entry.size < kFingerprintMinSize ? "      BBS ad file is too small...not added to database"
                                        : "      BBS ad file is too large...not added to database");
    return 0;
  }
  AdRecord fresh;
  fresh.size = static_cast<uint16_t>(entry.size);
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
  AdRecord* records = nullptr;
  long count = 0;
  int status = load_for_adding(db_path, fresh, &master, &records, &count);
  if (status == 0) {
    sort_for_writing(records, count);
    status = write_database(db_path, records, count, true);
  }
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
// database, whatever its count says, into one array, *loaded.
int load_for_merging(Stream* master, int16_t stored, Stream* second, AdRecord** loaded, long* count) {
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
  *loaded = records;
  *count = got;
  return 0;
}

// Merges the open second database into the open master.
int merge_open_files(const char* db_path, const char* file_path, Stream* master, Stream* second) {
  unsigned char magic[kMagicBytes];
  unsigned char header[kHeaderBytes];
  bool second_valid = read_bytes(second, magic, kMagicBytes) == kMagicBytes && is_database_magic(magic);
  if (!read_header(master, header) || !second_valid) {
    console_print("   ERROR: Invalid BBS ads database file format(s)");
    return kDatabaseFormatInvalid;
  }
  console_print("   Merging '%s' into '%s'...\n", file_path, db_path);
  AdRecord* records = nullptr;
  long count = 0;
  int status = load_for_merging(master, header_count(header), second, &records, &count);
  // Neither file holds a record: nothing to write, the master stays.
  if (status == 0 && count != 0) {
    sort_for_writing(records, count);
    status = write_database(db_path, records, count, false);
  }
  return status;
}

int merge_database(const char* db_path, const char* file_path) {
  log_print("   Merging '%s' with BBS ads database...\n", file_path);
  Stream* second = open_stream(file_path, "rb", kDenyReadWrite);
  Stream* master = second == nullptr ? nullptr : open_master_for_merge(db_path);
  if (master == nullptr) {
    if (second != nullptr) close_stream(second);
    console_line("      ERROR: Can't open BBS ads database file(s)");
    return kDatabaseOpenFailed;
  }
  // Both are held until the new master is in place, so no other run reads
  // the old one meanwhile and writes it back without these records.
  const int status = merge_open_files(db_path, file_path, master, second);
  close_stream(master);
  close_stream(second);
  return status;
}

}  // namespace

int update_database(const char* db_path, const char* file_path, bool add) {
  // Temporary files that killed updates left beside the master go first;
  // one that a running update holds stays.
  if (db_path[0] != '\0') sweep_temp_files_beside(db_path);
  return add ? add_ad_file(db_path, file_path) : merge_database(db_path, file_path);
}
