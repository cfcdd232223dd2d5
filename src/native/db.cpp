#include "native/db.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/detect.h"
#include "hostfs/temp_file.h"
#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "native/discover.h"
#include "native/done.h"
#include "native/files.h"
#include "native/master.h"
#include "native/output.h"
#include "native/temp.h"

namespace {

// Files below this size carry no fingerprint: they are known by name only.

struct Db {
  const Settings* settings;
  const std::string* path;  // the master's host path
  int held;                 // the master, held deny-read-write while rewritten; -1: none
  bool existed;
  std::vector<AdRecord> records;  // the master's records, as its count says
  bool trouble;             // some argument was refused
};

void say(const std::string& name, const std::string& text) {
  std::printf("%s: %s\n", human_path(name).c_str(), text.c_str());
}

// Flushing stdout first keeps results and complaints in their true order when both streams go to
// the same place. The mark set here makes finish return kExitTrouble even if the remaining work
// succeeds.
void complain(Db* db, const std::string& name, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "purgex: %s: %s\n", human_path(name).c_str(), text.c_str());
  db->trouble = true;
}

// Gives eight hex digits, a colon and the decimal size, such as 0000ABCD:99. parse_record reads
// this form back, so the two must change together.
std::string fingerprint_text(const AdRecord& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%08X:%u", static_cast<unsigned>(r.crc), static_cast<unsigned>(r.size));
  return text;
}

// The records a database's count field names, of those the file holds;
// refused for a count beyond what the field holds.
Done counted_records(DatabaseFile* file) {
  if (file->count_field < 0) return refused("record count beyond 32767");
  if (file->records.size() > static_cast<size_t>(file->count_field)) file->records.resize(file->count_field);
  return {};
}

// Opens and reads the master, holding it when a rewrite follows. A missing
// master is empty when missing_ok. An open that raced with another
// program's replacement holds the replaced file: it is opened again then.
// kExitClean, or kExitTrouble after the reason.
NativeExit load_master(Db* db, bool hold, bool missing_ok) {
  const std::string& path = *db->path;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DatabaseFile file;
    db->held = -1;
    const DatabaseRead read =
        read_database(path, hold ? kShareDenyReadWrite : kShareDenyWrite, &file, hold ? &db->held : nullptr);
    if (database_missing(read) && missing_ok) {
      db->existed = false;
      return kExitClean;
    }
    if (read.status != DatabaseStatus::kRead) {
      complain(db, path, "cannot read the ads database: " + read_failure(read));
      return kExitTrouble;
    }
    struct stat held {};
    struct stat now {};
    if (hold && (fstat(db->held, &held) != 0 || stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
                 held.st_dev != now.st_dev)) {
      close(db->held);
      continue;
    }
    const Done counted = counted_records(&file);
    if (!counted.done) {
      complain(db, path, counted.reason);
      return kExitTrouble;
    }
    db->existed = true;
    db->records = std::move(file.records);
    return kExitClean;
  }
  complain(db, path, "the ads database keeps being replaced");
  return kExitTrouble;
}

// Setting held back to -1 makes a second call harmless.
void release(Db* db) {
  if (db->held >= 0) close(db->held);
  db->held = -1;
}

// The process umask, for the bits of a master made new.
mode_t current_umask() {
  // umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// What became of a rewrite.
enum class Written {
  kDone,       // the new master is in place
  kFailed,     // nothing changed; the reason is said
  kNameTaken,  // load_master found no master, but its name is taken now (another run's first master)
};

// Writes records (sorted, each once) as the new master, in place of the
// old one at once; a master that load_master found missing is made only
// while nothing has its name, so that no run writes over the first master
// another run made, unread.
Written rewrite(Db* db, std::vector<AdRecord>* records) {
  const std::string& path = *db->path;
  sort_records(records->data(), static_cast<long>(records->size()));
  const long count = drop_duplicates(records->data(), static_cast<long>(records->size()), nullptr);
  if (count > kMaxRecords) {
    complain(db, path, "not rewritten: it would hold more than 32767 records");
    return Written::kFailed;
  }
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && (st.st_mode & S_IWUSR) == 0) {
    complain(db, path, "not rewritten: it is read-only");
    return Written::kFailed;
  }
  std::string bytes(static_cast<size_t>(kHeaderBytes + count * kRecordBytes), '\0');
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  encode_header(count, data);
  for (long i = 0; i < count; ++i) encode_record((*records)[static_cast<size_t>(i)], data + kHeaderBytes + i * kRecordBytes);
  // Temporary files that no live run holds are what killed runs left.
  const std::string dir = host_dir_of(path);
  sweep_stale_temps(dir);
  TempFile temp;
  int error = create_temp_in(dir, &temp);
  if (error == 0) error = write_all(temp.fd, bytes.data(), bytes.size());
  const int mode = exists ? static_cast<int>(st.st_mode & 07777) : static_cast<int>(0666 & ~current_umask());
  if (error == 0 && !db->existed) {
    // The temporary file has the bits of a new file already: 0666 less the umask.
    error = publish_new(&temp, path);
    if (error == EEXIST) return Written::kNameTaken;
  } else if (error == 0) {
    error = publish_at(&temp, path, mode);
  }
  if (error != 0) {
    complain(db, path, "not rewritten: " + reason_of(error));
    return Written::kFailed;
  }
  records->resize(static_cast<size_t>(count));
  return Written::kDone;
}

// Rewrites the master that load_master holds. kExitClean, or kExitTrouble
// after the reason.
NativeExit rewrite_held(Db* db, std::vector<AdRecord>* records) {
  // Only a master found missing can find its name taken.
  return rewrite(db, records) == Written::kDone ? kExitClean : kExitTrouble;
}

// The vector must be sorted by record_less, or the binary search misses records that are there.
bool has_record(const std::vector<AdRecord>& sorted, const AdRecord& r) {
  return std::binary_search(sorted.begin(), sorted.end(), r, record_less);
}

std::vector<AdRecord> sorted_copy(const std::vector<AdRecord>& records) {
  std::vector<AdRecord> copy = records;
  sort_records(copy.data(), static_cast<long>(copy.size()));
  return copy;
}

// The fingerprint of an ad file of kFingerprintMinSize to kExaminedLimit bytes; false
// after the reason why it has none.
bool fingerprint_file(Db* db, const std::string& name, AdRecord* record) {
  const int fd = hostio::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    complain(db, name, "not used: " + reason_of(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  std::string bytes;
  const bool regular = S_ISREG(st.st_mode);
  const bool sized = st.st_size >= kFingerprintMinSize && st.st_size <= kExaminedLimit;
  const int error = regular && sized ? read_all(fd, &bytes) : 0;
  close(fd);
  if (!regular) complain(db, name, "not used: not a regular file");
  else if (!sized)
    complain(db, name, "not used: " + std::to_string(st.st_size) + " bytes; a fingerprint needs " +
                           std::to_string(kFingerprintMinSize) + " to " + std::to_string(kExaminedLimit) +
                           " (put a small ad's name in the name list)");
  else if (error != 0) complain(db, name, "not used: " + reason_of(error));
  if (!regular || !sized || error != 0) return false;
  record->crc = crc32_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  record->size = static_cast<uint16_t>(bytes.size());
  return true;
}

// What became of one argument; a change holds only once the master is
// rewritten.
struct Outcome {
  bool changes;
  std::string line;
};

// After a failed rewrite the lines that claim a change are held back, while "already recorded" and
// "not recorded" are still true and are printed.
void print_outcomes(const std::vector<Outcome>& outcomes, bool rewritten) {
  for (const Outcome& o : outcomes)
    if (rewritten || !o.changes) std::printf("%s\n", human_path(o.line).c_str());
}

NativeExit finish(Db* db, NativeExit code) {
  release(db);
  if (code != kExitClean) return code;
  return db->trouble ? kExitTrouble : kExitClean;
}

// The master's records with each of fresh that they lack after them, in
// the order given; (*fresh_new)[i] tells whether fresh[i] is one of those
// (a later copy of one is not).
std::vector<AdRecord> with_fresh(const std::vector<AdRecord>& master, const std::vector<AdRecord>& fresh,
                                 std::vector<bool>* fresh_new) {
  std::vector<AdRecord> all = master;
  std::vector<AdRecord> known = sorted_copy(master);
  fresh_new->assign(fresh.size(), false);
  for (size_t i = 0; i < fresh.size(); ++i) {
    const AdRecord& r = fresh[i];
    if (has_record(known, r)) continue;
    known.insert(std::upper_bound(known.begin(), known.end(), r, record_less), r);
    all.push_back(r);
    (*fresh_new)[i] = true;
  }
  return all;
}

// Records fresh into the master that load_master holds or found missing,
// in one rewrite (made even when it holds them all, when always). When
// another run makes the first master between the load and this run's
// creation, that master is loaded, held as every rewrite holds it, and the
// records go into it: runs on a missing master wait for each other or fail
// "in use" as on any master, and none writes over another's records.
// *fresh_new as with_fresh gives it, for the master rewritten. kExitClean,
// or kExitTrouble after the reason.
NativeExit record_fresh(Db* db, const std::vector<AdRecord>& fresh, bool always, std::vector<bool>* fresh_new) {
  // A master loaded again exists: the second rewrite replaces it or fails.
  for (;;) {
    std::vector<AdRecord> all = with_fresh(db->records, fresh, fresh_new);
    if (!always && all.size() == db->records.size()) return kExitClean;
    const Written written = rewrite(db, &all);
    if (written != Written::kNameTaken) return written == Written::kDone ? kExitClean : kExitTrouble;
    release(db);
    // Not missing now: a name that opens no file (a dangling link) is refused.
    const NativeExit code = load_master(db, true, false);
    if (code != kExitClean) return code;
  }
}

NativeExit db_add(Db* db, const Options& o) {
  NativeExit code = load_master(db, true, true);
  if (code != kExitClean) return finish(db, code);
  std::vector<std::string> names;
  std::vector<AdRecord> fresh;
  for (const std::string& name : o.operands) {
    AdRecord r{};
    if (!fingerprint_file(db, name, &r)) continue;
    names.push_back(name);
    fresh.push_back(r);
  }
  // Any fingerprint taken rewrites the master sorted, each record once, as
  // each -F of the target builds does.
  std::vector<bool> fresh_new;
  if (!fresh.empty()) code = record_fresh(db, fresh, true, &fresh_new);
  std::vector<Outcome> recorded;
  for (size_t i = 0; i < fresh_new.size(); ++i) {
    const std::string what = fresh_new[i] ? ": recorded (" : ": already recorded (";
    recorded.push_back({fresh_new[i], names[i] + what + fingerprint_text(fresh[i]) + ")"});
  }
  print_outcomes(recorded, code == kExitClean);
  return finish(db, code);
}

NativeExit db_merge(Db* db, const Options& o) {
  NativeExit code = load_master(db, true, false);
  if (code != kExitClean) return finish(db, code);
  std::vector<AdRecord> all = db->records;
  std::vector<std::string> merged;
  for (const std::string& name : o.operands) {
    DatabaseFile other;
    const DatabaseRead read = read_database(name, kShareDenyReadWrite, &other, nullptr);
    if (read.status != DatabaseStatus::kRead) {
      complain(db, name, "not merged: " + read_failure(read));
      continue;
    }
    if (beyond_limit(other)) {
      complain(db, name, "not merged: it holds more than 32767 records");
      continue;
    }
    // Every complete record of the other file takes part, whatever its count says.
    all.insert(all.end(), other.records.begin(), other.records.end());
    merged.push_back(name + ": merged (" + std::to_string(other.records.size()) + " records)");
  }
  if (!merged.empty() && !all.empty()) code = rewrite_held(db, &all);
  if (code == kExitClean)
    for (const std::string& line : merged) std::printf("%s\n", human_path(line).c_str());
  return finish(db, code);
}

// A record as list prints it, "1234ABCD:345"; false for anything else.
bool parse_record(const std::string& text, AdRecord* r) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon > 8 || colon + 1 == text.size()) return false;
  if (text.find_first_not_of("0123456789abcdefABCDEF") < colon) return false;
  const unsigned long crc = std::strtoul(text.substr(0, colon).c_str(), nullptr, 16);
  const std::string size_text = text.substr(colon + 1);
  if (size_text.find_first_not_of("0123456789") != std::string::npos || size_text.size() > 5) return false;
  const unsigned long size = std::strtoul(size_text.c_str(), nullptr, 10);
  if (size > std::numeric_limits<uint16_t>::max()) return false;  // the record's size field
  r->crc = static_cast<uint32_t>(crc);
  r->size = static_cast<uint16_t>(size);
  return true;
}

NativeExit db_remove(Db* db, const Options& o) {
  NativeExit code = load_master(db, true, false);
  if (code != kExitClean) return finish(db, code);
  std::vector<AdRecord> kept = db->records;
  std::vector<Outcome> removed;
  for (const std::string& arg : o.operands) {
    AdRecord r{};
    if (!parse_record(arg, &r) && !fingerprint_file(db, arg, &r)) continue;
    const size_t before = kept.size();
    std::erase_if(kept, [&](const AdRecord& k) { return k.crc == r.crc && k.size == r.size; });
    if (kept.size() == before) removed.push_back({false, arg + ": not recorded (" + fingerprint_text(r) + ")"});
    else removed.push_back({true, arg + ": removed (" + fingerprint_text(r) + ")"});
  }
  if (kept.size() != db->records.size()) code = rewrite_held(db, &kept);
  print_outcomes(removed, code == kExitClean);
  return finish(db, code);
}

NativeExit db_list(Db* db, const Options& o) {
  const NativeExit code = load_master(db, false, false);
  if (code != kExitClean) return finish(db, code);
  if (o.csv) std::printf("crc32,size\n");
  for (const AdRecord& r : db->records)
    std::printf(o.csv ? "%08X,%u\n" : "%08X %u\n", static_cast<unsigned>(r.crc), static_cast<unsigned>(r.size));
  return finish(db, kExitClean);
}

// How many complete records a database file holds and the bytes after the last.
struct RecordCount {
  size_t records = 0;
  size_t extra_bytes = 0;
};

// Counts the records from the reader's position to the end of the file.
// 0, or an errno.
[[nodiscard]] int count_records(RecordReader* reader, RecordCount* count) {
  std::vector<AdRecord> chunk;
  for (;;) {
    const int error = next_records(reader, &chunk);
    if (error != 0) return error;
    if (chunk.empty()) break;
    count->records += chunk.size();
  }
  count->extra_bytes = reader->held;
  return 0;
}

// Says what is wrong with the count and the size of a database file; true
// when something is.
bool say_size_problems(const std::string& path, int count_field, const RecordCount& count) {
  if (count_field < 0) say(path, "the record count is beyond 32767");
  else if (static_cast<size_t>(count_field) != count.records)
    say(path, "the header counts " + std::to_string(count_field) + " records, the file holds " +
                  std::to_string(count.records));
  if (count.extra_bytes != 0) say(path, std::to_string(count.extra_bytes) + " bytes after the last record");
  return count_field < 0 || static_cast<size_t>(count_field) != count.records || count.extra_bytes != 0;
}

// Reads the records from the reader's position (the first record) and says
// each one out of order or a copy of the one before; *found is set when
// there is one. A line costs no allocation: a damaged file may have
// millions. 0, or an errno.
[[nodiscard]] int say_order_problems(const std::string& path, RecordReader* reader, bool* found) {
  const std::string shown = human_path(path);
  std::vector<AdRecord> chunk;
  AdRecord before{};
  size_t number = 0;  // the records seen, the one before included
  for (;;) {
    const int error = next_records(reader, &chunk);
    if (error != 0 || chunk.empty()) return error;
    for (const AdRecord& r : chunk) {
      ++number;
      const bool out_of_order = number > 1 && record_less(r, before);
      const bool copy = number > 1 && !out_of_order && !record_less(before, r);
      if (out_of_order || copy)
        std::printf("%s: record %zu (%08X:%u) is %s\n", shown.c_str(), number, static_cast<unsigned>(r.crc),
                    static_cast<unsigned>(r.size), out_of_order ? "out of order" : "a duplicate");
      *found = *found || out_of_order || copy;
      before = r;
    }
  }
}

// Walks the file twice, a chunk at a time: first to count its records, so
// that the count's problems come first as they concern the whole file,
// then for their order. Its size costs no memory.
NativeExit db_check(Db* db) {
  const std::string& path = *db->path;
  int fd = -1;
  int count_field = 0;
  const DatabaseRead read = open_database(path, kShareDenyWrite, &fd, &count_field);
  if (read.status != DatabaseStatus::kRead) {
    complain(db, path, "cannot read the ads database: " + read_failure(read));
    return kExitAds;
  }
  RecordReader reader{fd, {}, 0};
  RecordCount count;
  int error = count_records(&reader, &count);
  bool unsound = false;
  if (error == 0) unsound = say_size_problems(path, count_field, count);
  if (error == 0 && lseek(fd, kHeaderBytes, SEEK_SET) != kHeaderBytes) error = errno;
  reader = RecordReader{fd, {}, 0};
  if (error == 0) error = say_order_problems(path, &reader, &unsound);
  close(fd);
  if (error != 0) {
    complain(db, path, "cannot read the ads database: " + reason_of(error));
    return kExitAds;
  }
  const size_t bytes = count.records * kRecordBytes;
  if (bytes > kDosHeapBudget)
    say(path, "warning: its " + std::to_string(bytes) + " bytes of records no longer fit the 16-bit build's " +
                  std::to_string(kDosHeapBudget) + "-byte data area");
  if (unsound) return kExitAds;
  say(path, "sound, " + std::to_string(count.records) + " records");
  return kExitClean;
}

// Writes bytes as a new file at path, as a rewrite writes the master (a
// locked temporary file beside it, made durable, then named), but names it
// only while nothing has that name. 0, or an errno (EEXIST).
[[nodiscard]] int create_exclusive(const std::string& path, const std::string& bytes) {
  const std::string dir = host_dir_of(path);
  sweep_stale_temps(dir);
  TempFile temp;
  int error = create_temp_in(dir, &temp);
  if (error != 0) return error;
  error = write_all(temp.fd, bytes.data(), bytes.size());
  return error != 0 ? error : publish_new(&temp, path);
}

// Creates an empty master at path; anything already there, even a dangling
// link, is refused and left as it is.
NativeExit db_init(Db* db) {
  const std::string& path = *db->path;
  struct stat st {};
  int error = lstat(path.c_str(), &st) == 0 ? EEXIST : 0;
  std::string bytes(kHeaderBytes, '\0');
  encode_header(0, reinterpret_cast<unsigned char*>(bytes.data()));
  if (error == 0) error = create_exclusive(path, bytes);
  if (error != 0) {
    complain(db, path, "not created: " + (error == EEXIST ? std::string("it exists") : reason_of(error)));
    return kExitTrouble;
  }
  say(path, "created, empty");
  return kExitClean;
}

}  // namespace

NativeExit run_db(const Options& options, const Settings& settings) {
  if (options.action == kDbInit && !options.operands.empty()) {
    Db db{&settings, &options.operands[0], -1, false, {}, false};
    return db_init(&db);
  }
  if (settings.ads_db.empty()) {
    std::fprintf(stderr, "purgex: %s: ADS_DB: not set\n", settings.file.c_str());
    return kExitUsage;
  }
  Db db{&settings, &settings.ads_db, -1, false, {}, false};
  switch (options.action) {
    case kDbList: return db_list(&db, options);
    case kDbAdd: return db_add(&db, options);
    case kDbMerge: return db_merge(&db, options);
    case kDbRemove: return db_remove(&db, options);
    case kDbDiscover: return run_discover(options, settings);
    case kDbInit: return db_init(&db);
    case kDbCheck: return db_check(&db);
    case kNoAction: break;  // parse_command_line refuses db without an action
  }
  return kExitUsage;
}

NativeExit add_records(const Settings& settings, const std::vector<AdRecord>& records,
                       std::vector<AdRecord>* added) {
  Db db{&settings, &settings.ads_db, -1, false, {}, false};
  NativeExit code = load_master(&db, true, true);
  if (code != kExitClean) return finish(&db, code);
  std::vector<bool> fresh_new;
  code = record_fresh(&db, records, false, &fresh_new);
  for (size_t i = 0; code == kExitClean && added != nullptr && i < fresh_new.size(); ++i)
    if (fresh_new[i]) added->push_back(records[i]);
  return finish(&db, code);
}
