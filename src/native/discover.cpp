#include "native/discover.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "core/cp437.h"
#include "core/crc32.h"
#include "core/detect.h"
#include "core/likely.h"
#include "hostio/calls.h"
#include "native/db.h"
#include "native/files.h"
#include "native/fingerprints.h"
#include "native/master.h"
#include "native/output.h"
#include "native/progress.h"
#include "native/walk.h"

namespace {

constexpr size_t kLineBytes = 72;
// Most members without a stored CRC-32 inflated to fingerprint one archive:
// a bound on the work a hostile archive of tiny members can ask for.
constexpr uint32_t kMostInflated = 4096;

// Marks of a fingerprint's slot.
constexpr uint8_t kLinePending = 1;  // a reader is inflating it for its first line
constexpr uint8_t kLineDone = 2;     // its first line and keyword match are known
constexpr uint8_t kChecked = 4;      // looked up in the master
constexpr uint8_t kRecorded = 8;     // the master holds it: never reported

uint64_t key_of(uint32_t crc, uint16_t size) { return static_cast<uint64_t>(crc) << 16 | size; }

// What was read of one reported fingerprint's content.
struct Content {
  std::string first_line;
  int keyword_set;          // 1-based set that matches it, 0: none
  const char* common_text;  // what kind of common text it is, null: none
  LikelyScore likely;       // the likely-ad score of its first kLikelyWindow bytes, every feature counted
};

// The members of the distinct archives that one reader counted, one
// archive after another: what the sibling share of a reported fingerprint
// is counted from. Each reader keeps its own, outside the shared lock.
struct Groups {
  std::vector<uint64_t> keys;    // member_key of each member, each once per archive
  std::vector<uint32_t> names;   // its name's id in names
  std::vector<size_t> starts{0};  // archive -> its first member; one more entry marks the end
  NamePool pool;
};

// Everything the readers share, guarded by lock (stderr included).
struct Shared {
  const Options* options;
  const Settings* settings;
  std::vector<AdRecord> known;  // the master's records, sorted
  std::mutex lock;
  FingerprintTable table;
  DigestSet archives_seen;      // digests of the archives counted
  DigestSet loose_seen;         // (directory, fingerprint) of the loose files counted
  std::unordered_map<uint64_t, Content> contents;  // key_of -> content, reported ones only
  std::vector<Groups> groups;  // every reader's, once the walk is done
  long archives = 0;            // distinct archives counted
  long same_content = 0;        // archives with the same members as one counted
  long loose_files = 0;         // loose files read
  long skipped = 0;             // archives refused or files changed while read
  long errors = 0;              // files or directories that could not be read
  long files = 0;               // files handed to the readers
  long reached = 0;             // fingerprints that reached the threshold, not recorded
  Progress progress;            // on a terminal: files and fingerprints reached so far
};

// A directory of the walk, held open for the readers while files of it wait
// for one: a duplicate of the walk's descriptor, closed with the last job.
struct Directory {
  int fd = -1;
  uint64_t identity = 0;  // a digest of its device and inode
  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (fd >= 0) close(fd);
  }
};

// One file to read, as the walk listed it; the reader opens it.
struct Job {
  std::shared_ptr<const Directory> directory;
  std::string path;  // as shown
  std::string name;  // its name in its directory
  dev_t device;      // identity as listed
  ino_t inode;
};

// A member of an archive as its digest and the sibling share know it.
struct Member {
  uint64_t key;           // member_key, or unknown_member_key
  std::string_view name;  // into the reader's archive
};

// A fingerprint found in one file, with the name it goes by there.
struct Sighting {
  uint32_t crc;
  uint16_t size;
  uint32_t member;        // index in the archive (0 for a loose file)
  std::string_view name;  // into the reader's archive or job
};

// What a reader made of one file, merged into the shared tables at once.
enum class Outcome { kNothing, kArchive, kLoose, kSkipped, kError };

// What one reader (the walk's thread, or a -j worker) holds of its own,
// reused from file to file.
struct Reader {
  Shared* shared;
  KeywordIndex keywords;
  Archive archive;                   // the archive being read
  std::string data;                  // a member inflated, or a loose file
  std::vector<Sighting> sightings;   // the file's fingerprints, each once
  std::vector<uint64_t> members;     // keys of all its members (its digest)
  std::vector<Member> group;         // its members with their names
  bool counted = false;              // kArchive: a new archive, counted
  Groups groups;                     // the members of the archives it counted
  std::vector<Sighting> wanted;      // sightings whose content is to be read
  Outcome outcome = Outcome::kNothing;
  std::string message;               // kSkipped, kError: the line on stderr
  uint64_t digest = 0;               // kArchive: its content; kLoose: (directory, fingerprint)
};

void say(Shared* s, const std::string& path, const std::string& text) {
  progress_clear(&s->progress);
  std::fflush(stdout);
  std::fprintf(stderr, "purgex: %s: %s\n", human_path(path).c_str(), text.c_str());
}

void complain(Shared* s, const std::string& path, const std::string& text, long* counter) {
  std::lock_guard<std::mutex> hold(s->lock);
  say(s, path, text);
  ++*counter;
}

// Sets the reader's outcome to a refusal or an error with its line.
void refuse(Reader* r, Outcome outcome, std::string message) {
  r->outcome = outcome;
  r->message = std::move(message);
}

bool excluded(const Options& o, std::string_view name) {
  if (o.excludes.empty()) return false;
  const std::string text(name);
  for (const std::string& pattern : o.excludes)
    if (fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0) return true;
  return false;
}

bool counted_size(const Options& o, uint64_t size) {
  return size >= kFingerprintMinSize && size <= static_cast<uint64_t>(o.max_size);
}

// Under lock: true when the slot has just reached the threshold, is not in
// the master and nobody reads its content yet; it is then marked pending.
bool wants_content(Shared* s, FingerprintSlot* slot) {
  if (slot->archives < static_cast<uint64_t>(s->options->min_archives)) return false;
  if ((slot->flags & (kLinePending | kLineDone | kRecorded)) != 0) return false;
  if ((slot->flags & kChecked) == 0) {
    slot->flags |= kChecked;
    const AdRecord r{slot->crc, slot->size};
    if (std::binary_search(s->known.begin(), s->known.end(), r, record_less)) {
      slot->flags |= kRecorded;
      return false;
    }
    ++s->reached;
  }
  slot->flags |= kLinePending;
  return true;
}

// The set that matches the content, as the keyword detector searches it.
int keyword_set_of(KeywordIndex* keywords, const std::string& content, std::string_view name) {
  return content_keyword_set(keywords, reinterpret_cast<const unsigned char*>(content.data()), content.size(), name);
}

// Stores what was read of a pending fingerprint; when nothing could be read
// (ok false) a later archive that holds it tries again.
void finish_content(Reader* r, const Sighting& g, bool ok, const std::string& content) {
  Content c{};
  if (ok)
    c = Content{first_printable_line(content), keyword_set_of(&r->keywords, content, g.name), common_text_of(content),
                likely_ad_counts(reinterpret_cast<const unsigned char*>(content.data()),
                                 std::min(content.size(), kLikelyWindow))};
  std::lock_guard<std::mutex> hold(r->shared->lock);
  FingerprintSlot* slot = find_fingerprint(&r->shared->table, g.crc, g.size);
  slot->flags &= static_cast<uint8_t>(~kLinePending);
  if (!ok) return;
  slot->flags |= kLineDone;
  r->shared->contents[key_of(g.crc, g.size)] = std::move(c);
}

// The archive's identity: a digest of its members' keys, in any order, so
// that copies of one upload count once.
uint64_t archive_digest(std::vector<uint64_t>* members) {
  std::sort(members->begin(), members->end());
  uint64_t digest = mix64(members->size());
  for (uint64_t m : *members) digest = mix64(digest ^ m);
  return digest;
}

// A member's key in the archive's digest when its CRC-32 is known.
uint64_t member_key(uint32_t crc, uint64_t size) { return mix64(static_cast<uint64_t>(crc) << 32 ^ size); }

// A member's key in the archive's digest when its CRC-32 is not known (too
// large to inflate, or encrypted): its name, size and any CRC-16.
uint64_t unknown_member_key(const ArchiveMember& m) {
  return mix64(std::hash<std::string>{}(m.name) ^ mix64(m.uncompressed_size << 16 ^ m.crc16) ^ 0x5A5Aull);
}

// Inflates the member (it has no stored CRC-32) to fingerprint it; false
// when the archive is refused for it (the reader's outcome says why), true
// with *known false when it cannot be fingerprinted (encrypted, a method
// no decoder has) and is left out.
bool fingerprint_member(Reader* r, int fd, const ArchiveMember& m, uint32_t* crc, bool* known) {
  std::string reason;
  const ArchiveStatus status = archive_extract(fd, r->archive, m, kExaminedLimit, &r->data, &reason);
  *known = status == kArchiveOk;
  if (status == kArchiveUnsupported) return true;
  if (status == kArchiveIoError) {
    refuse(r, Outcome::kError, "cannot read: " + reason);
    return false;
  }
  if (status != kArchiveOk || r->data.size() != m.uncompressed_size) {
    refuse(r, Outcome::kSkipped, "skipped, " + (status != kArchiveOk ? reason : "a member's size lies"));
    return false;
  }
  *crc = crc32_of(reinterpret_cast<const unsigned char*>(r->data.data()), r->data.size());
  return true;
}

// Each fingerprint once per file, named by its first member.
void keep_first_sightings(std::vector<Sighting>* sightings) {
  std::sort(sightings->begin(), sightings->end(), [](const Sighting& a, const Sighting& b) {
    return key_of(a.crc, a.size) != key_of(b.crc, b.size) ? key_of(a.crc, a.size) < key_of(b.crc, b.size)
                                                          : a.member < b.member;
  });
  sightings->erase(std::unique(sightings->begin(), sightings->end(),
                               [](const Sighting& a, const Sighting& b) { return a.crc == b.crc && a.size == b.size; }),
                   sightings->end());
}

// Lists the archive's members into the reader's sightings and digest, from
// the stored CRC-32 (ZIP, ARJ) or by inflating the members of the counted
// sizes in memory (LHA and the formats read through libarchive).
void read_archive(Reader* r, int fd, ArchiveFormat format) {
  const Options& o = *r->shared->options;
  std::string reason;
  const ArchiveStatus status = archive_read(fd, format, ArchiveLimits{}, &r->archive, &reason);
  if (status == kArchiveIoError) return refuse(r, Outcome::kError, "cannot read: " + reason);
  if (status != kArchiveOk) return refuse(r, Outcome::kSkipped, "skipped, " + reason);
  uint32_t inflated = 0;
  for (uint32_t i = 0; i < r->archive.members.size(); ++i) {
    const ArchiveMember& m = r->archive.members[i];
    if (m.is_directory || m.is_symlink) continue;
    const bool counted = counted_size(o, m.uncompressed_size) && !excluded(o, archive_base_name(m));
    uint32_t crc = m.crc32;
    bool known = m.has_crc32;
    if (!known && counted) {
      if (++inflated > kMostInflated)
        return refuse(r, Outcome::kSkipped, "skipped, more than " + std::to_string(kMostInflated) +
                                                " members without a stored CRC-32 to inflate");
      if (!fingerprint_member(r, fd, m, &crc, &known)) return;
    }
    r->members.push_back(known ? member_key(crc, m.uncompressed_size) : unknown_member_key(m));
    r->group.push_back(Member{r->members.back(), archive_base_name(m)});
    if (known && counted)
      r->sightings.push_back(Sighting{crc, static_cast<uint16_t>(m.uncompressed_size), i, archive_base_name(m)});
  }
  r->digest = archive_digest(&r->members);
  keep_first_sightings(&r->sightings);
  r->outcome = Outcome::kArchive;
}

// Reads at most limit bytes of fd from its start into *data. 0, or an errno.
[[nodiscard]] int read_bounded(int fd, size_t limit, std::string* data) {
  data->resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = hostio::pread(fd, data->data() + got, limit - got, static_cast<off_t>(got));
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    got += static_cast<size_t>(n);
  }
  data->resize(got);
  return 0;
}

// A loose file of the counted sizes (--max-size keeps them within what a
// record holds): its fingerprint, read whole.
void read_loose(Reader* r, int fd, uint64_t size, const Job& job) {
  const Options& o = *r->shared->options;
  if (!counted_size(o, size) || excluded(o, job.name)) return;
  const int error = read_bounded(fd, kExaminedLimit + 1, &r->data);
  if (error != 0) return refuse(r, Outcome::kError, "cannot read: " + reason_of(error));
  if (r->data.size() != size) return refuse(r, Outcome::kSkipped, "skipped, changed while it was read");
  const uint32_t crc = crc32_of(reinterpret_cast<const unsigned char*>(r->data.data()), r->data.size());
  r->sightings.push_back(Sighting{crc, static_cast<uint16_t>(size), 0, job.name});
  r->digest = mix64(job.directory->identity ^ mix64(key_of(crc, static_cast<uint16_t>(size))));
  r->outcome = Outcome::kLoose;
}

// The file a reader examines, open while its members' content is read;
// closed at the end of its scope.
struct ExaminedFile {
  int fd = -1;  // -1: not open (the reader's outcome says why)
  ExaminedFile() = default;
  ExaminedFile(const ExaminedFile&) = delete;
  ExaminedFile& operator=(const ExaminedFile&) = delete;
  ~ExaminedFile() {
    if (fd >= 0) close(fd);
  }
};

// Opens the listed file into *file relative to its directory, only while
// it is the file listed, and reads it: an archive by its magic bytes, else
// a loose file.
void examine(Reader* r, const Job& job, ExaminedFile* file) {
  file->fd =
      hostio::openat(job.directory->fd, job.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file->fd < 0) return refuse(r, Outcome::kError, "cannot open: " + reason_of(errno));
  struct stat now {};
  if (fstat(file->fd, &now) != 0 || now.st_dev != job.device || now.st_ino != job.inode || !S_ISREG(now.st_mode)) {
    close(file->fd);
    file->fd = -1;
    return refuse(r, Outcome::kSkipped, "skipped, replaced while it was listed");
  }
  ArchiveFormat format = kArchiveFormatUnknown;
  std::string why;
  if (archive_probe(file->fd, &format, &why) != kArchiveOk) {
    close(file->fd);
    file->fd = -1;
    return refuse(r, Outcome::kError, why);
  }
  if (archive_format_found(format)) read_archive(r, file->fd, format);
  else read_loose(r, file->fd, static_cast<uint64_t>(now.st_size), job);
}

// Keeps the members of a new archive, each key once, for the sibling shares.
void keep_group(Groups* groups, std::vector<Member>* group) {
  std::sort(group->begin(), group->end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  uint64_t last = 0;
  for (size_t i = 0; i < group->size(); ++i) {
    const Member& m = (*group)[i];
    if (i != 0 && m.key == last) continue;
    last = m.key;
    groups->keys.push_back(m.key);
    groups->names.push_back(intern_name(&groups->pool, m.name.substr(0, kNameBytesKept)));
  }
  groups->starts.push_back(groups->keys.size());
}

// Under lock: counts what the reader found in the file into the shared
// tables, in one go, and keeps in r->wanted the sightings whose content is
// to be read for their first line.
void merge_locked(Reader* r, const Job& job) {
  Shared* s = r->shared;
  progress_update(&s->progress, ++s->files, s->reached, job.path, monotonic_nanos());
  switch (r->outcome) {
    case Outcome::kNothing:
      return;
    case Outcome::kSkipped:
      say(s, job.path, r->message);
      ++s->skipped;
      return;
    case Outcome::kError:
      say(s, job.path, r->message);
      ++s->errors;
      return;
    case Outcome::kLoose:
      ++s->loose_files;
      if (!insert_digest(&s->loose_seen, r->digest)) return;
      break;
    case Outcome::kArchive:
      if (!insert_digest(&s->archives_seen, r->digest)) {
        ++s->same_content;
        return;
      }
      ++s->archives;
      r->counted = true;
      break;
  }
  for (const Sighting& g : r->sightings) {
    FingerprintSlot* slot = count_fingerprint(&s->table, g.crc, g.size);
    note_name(&s->table, slot, g.name);
    if (wants_content(s, slot)) r->wanted.push_back(g);
  }
}

// Reads one file and counts it; the shared lock is taken once to count it
// and once more for each fingerprint whose first line it gives.
void read_job(Reader* r, const Job& job) {
  r->outcome = Outcome::kNothing;
  r->sightings.clear();
  r->members.clear();
  r->group.clear();
  r->counted = false;
  r->wanted.clear();
  ExaminedFile file;
  examine(r, job, &file);
  {
    std::lock_guard<std::mutex> hold(r->shared->lock);
    merge_locked(r, job);
  }
  if (r->counted) keep_group(&r->groups, &r->group);
  if (r->outcome == Outcome::kLoose && !r->wanted.empty()) finish_content(r, r->wanted[0], true, r->data);
  if (r->outcome == Outcome::kArchive)
    for (const Sighting& g : r->wanted) {
      std::string reason;
      const bool ok = archive_extract(file.fd, r->archive, r->archive.members[g.member], kExaminedLimit, &r->data,
                                      &reason) == kArchiveOk;
      finish_content(r, g, ok, r->data);
    }
}

// ---- The readers of -j ----------------------------------------------------

// Jobs go to the readers in batches of files of one directory, so that the
// queue's lock is taken once per batch, not once per file.
constexpr size_t kBatchFiles = 64;
using Batch = std::vector<Job>;

struct Queue {
  std::mutex lock;
  std::condition_variable filled;   // a batch was added, or the queue closed
  std::condition_variable drained;  // a batch was taken
  std::deque<Batch> batches;
  size_t capacity;                  // batches waiting at most
  bool closed = false;
};

void work(Reader* r, Queue* q) {
  for (;;) {
    std::unique_lock<std::mutex> hold(q->lock);
    q->filled.wait(hold, [q] { return !q->batches.empty() || q->closed; });
    if (q->batches.empty()) return;
    Batch batch = std::move(q->batches.front());
    q->batches.pop_front();
    hold.unlock();
    q->drained.notify_one();
    for (const Job& job : batch) read_job(r, job);
  }
}

// Hands the batch to the readers, waiting while the queue is full (so that
// the names and directories held stay bounded).
void hand_over(Queue* q, Batch batch) {
  std::unique_lock<std::mutex> hold(q->lock);
  q->drained.wait(hold, [q] { return q->batches.size() < q->capacity; });
  q->batches.push_back(std::move(batch));
  hold.unlock();
  q->filled.notify_one();
}

// ---- The walk ---------------------------------------------------------------

struct Run {
  Shared* shared;
  Reader* reader;  // the walk's own, without -j
  Queue* queue;    // with -j
  std::shared_ptr<const Directory> directory;  // of the last file listed
  std::string directory_path;                  // its path as shown, with the separator
  int directory_walk_fd = -1;                  // the walk's descriptor of it
  Batch batch;                                 // files listed, not yet handed over
};

void flush(Run* run) {
  if (run->batch.empty()) return;
  if (run->queue != nullptr) hand_over(run->queue, std::move(run->batch));
  else
    for (const Job& job : run->batch) read_job(run->reader, job);
  run->batch.clear();
}

// The directory of the file being listed: the last one while the walk is
// still in it (the same descriptor and path), else a new duplicate of the
// walk's descriptor; null when it cannot be held (the error counted).
const std::shared_ptr<const Directory>* directory_of(Run* run, const FoundFile& f) {
  const std::string_view parent = std::string_view(*f.path).substr(0, f.path->size() - std::strlen(f.name));
  if (run->directory != nullptr && f.dir_fd == run->directory_walk_fd && parent == run->directory_path)
    return &run->directory;
  flush(run);
  auto directory = std::make_shared<Directory>();
  struct stat st {};
  directory->fd = fcntl(f.dir_fd, F_DUPFD_CLOEXEC, 0);
  if (directory->fd < 0 || fstat(directory->fd, &st) != 0) {
    complain(run->shared, std::string(parent), "cannot hold the directory open: " + reason_of(errno),
             &run->shared->errors);
    run->directory = nullptr;
    return nullptr;
  }
  directory->identity = mix64(static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ull ^ st.st_ino);
  run->directory = std::move(directory);
  run->directory_path = std::string(parent);
  run->directory_walk_fd = f.dir_fd;
  return &run->directory;
}

void on_file(void* context, const FoundFile& f) {
  Run* run = static_cast<Run*>(context);
  if (f.listed->st_size < static_cast<off_t>(kFingerprintMinSize)) return;
  const std::shared_ptr<const Directory>* directory = directory_of(run, f);
  if (directory == nullptr) return;
  run->batch.push_back(Job{*directory, *f.path, f.name, f.listed->st_dev, f.listed->st_ino});
  if (run->batch.size() >= kBatchFiles) flush(run);
}

void on_skipped(void*, const std::string&, const char*) {}

void on_failed(void* context, const std::string& path, const char* what, int error) {
  Shared* s = static_cast<Run*>(context)->shared;
  complain(s, path, std::string(what) + ": " + reason_of(error), &s->errors);
}

void walk_all(Shared* s) {
  const Options& o = *s->options;
  const int jobs = o.jobs > 0 ? o.jobs : 1;  // one reader unless -j asks for more
  std::vector<Reader> readers(static_cast<size_t>(jobs));
  for (Reader& r : readers) {
    r.shared = s;
    build_keyword_index(s->settings->config.keyword_sets, s->settings->config.keyword_set_count, &r.keywords);
  }
  Queue queue;
  queue.capacity = static_cast<size_t>(jobs) * 4;
  Run run{s, &readers[0], jobs > 1 ? &queue : nullptr, nullptr, "", -1, {}};
  std::vector<std::thread> workers;
  if (jobs > 1)
    for (Reader& r : readers) workers.emplace_back(work, &r, &queue);
  const WalkHandler handler{&run, on_file, on_skipped, on_failed};
  // The run's own files (the master among them) are never counted.
  const OwnFiles own = own_files_of(*s->settings);
  for (const std::string& path : o.operands) walk_path(path, o.recursive, own, handler);
  flush(&run);
  run.directory = nullptr;
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.closed = true;
  }
  queue.filled.notify_all();
  for (std::thread& t : workers) t.join();
  for (Reader& r : readers) s->groups.push_back(std::move(r.groups));
}

// ---- The report -------------------------------------------------------------

// What the archives that hold a reported fingerprint hold beside it.
struct Siblings {
  uint32_t archives = 0;      // archives that hold it (loose files' directories not among them)
  uint32_t most = 0;          // of those, the ones that hold its most common co-member
  std::string_view beside;    // that co-member's name
  uint64_t beside_key = 0;    // and its member_key
  uint32_t names = 0;         // distinct names it goes by
};

struct Row {
  const FingerprintSlot* slot;
  const Content* content;  // null when no copy could be read
  Siblings siblings;
  RowVerdict verdict;
};

// The name of a member of g; empty when its pool was full.
std::string_view group_name(const Groups& g, size_t member) {
  return g.names[member] == kNoName ? std::string_view() : pool_name(g.pool, g.names[member]);
}

// One co-member of a reported fingerprint: the archives that hold both.
struct CoMember {
  uint32_t archives = 0;
  std::string_view name;  // its name in the first of them
};

// The most common co-member of counts into *out (ties: the lowest key, so
// that the choice does not depend on the order of the readers).
void pick_most_common(const std::unordered_map<uint64_t, CoMember>& counts, Siblings* out) {
  uint64_t best_key = 0;
  for (const auto& [key, co] : counts)
    if (co.archives > out->most || (co.archives == out->most && key < best_key)) {
      out->most = co.archives;
      out->beside = co.name;
      out->beside_key = key;
      best_key = key;
    }
}

// Counts, for each row, the archives that hold it, their most common other
// member and the distinct names it has there, in one pass over the archives.
void count_siblings(const Shared& s, std::vector<Row>* rows) {
  std::unordered_map<uint64_t, size_t> index;  // member_key -> row
  for (size_t i = 0; i < rows->size(); ++i) index[member_key((*rows)[i].slot->crc, (*rows)[i].slot->size)] = i;
  std::vector<std::unordered_map<uint64_t, CoMember>> counts(rows->size());
  std::vector<std::vector<std::string_view>> names(rows->size());
  for (const Groups& g : s.groups)
    for (size_t a = 0; a + 1 < g.starts.size(); ++a)
      for (size_t i = g.starts[a]; i < g.starts[a + 1]; ++i) {
        const auto found = index.find(g.keys[i]);
        if (found == index.end()) continue;
        ++(*rows)[found->second].siblings.archives;
        names[found->second].push_back(group_name(g, i));
        for (size_t j = g.starts[a]; j < g.starts[a + 1]; ++j) {
          if (j == i) continue;
          CoMember& co = counts[found->second][g.keys[j]];
          if (co.archives++ == 0) co.name = group_name(g, j);
        }
      }
  for (size_t i = 0; i < rows->size(); ++i) {
    Siblings& out = (*rows)[i].siblings;
    pick_most_common(counts[i], &out);
    std::sort(names[i].begin(), names[i].end());
    out.names = static_cast<uint32_t>(std::unique(names[i].begin(), names[i].end()) - names[i].begin());
    // The slot's names include those of loose files.
    out.names = std::max<uint32_t>(out.names, (*rows)[i].slot->name_count);
  }
}

std::string name_text(std::string_view name) { return name.empty() ? "?" : std::string(name); }

// Whether the row's content scores as a likely ad.
bool scores_as_ad(const Row& row) { return row.content != nullptr && row.content->likely.likely; }

// Whether it scores half the threshold or more.
bool scores_half(const Row& row) { return row.content != nullptr && row.content->likely.score * 2 >= kLikelyThreshold; }

// Gives each row its verdict from its siblings and its content, and from
// the content of its most common co-member when that is a row too.
void judge_rows(const Shared& s, std::vector<Row>* rows) {
  count_siblings(s, rows);
  std::unordered_map<uint64_t, const Row*> by_key;
  for (const Row& row : *rows) by_key[member_key(row.slot->crc, row.slot->size)] = &row;
  for (Row& row : *rows) {
    const auto beside = row.siblings.most == 0 ? by_key.end() : by_key.find(row.siblings.beside_key);
    RowVerdictInput in{row.content != nullptr, row.content == nullptr ? nullptr : row.content->common_text,
                       row.siblings.archives, row.siblings.most, name_text(row.siblings.beside)};
    in.likely = scores_as_ad(row);
    in.half_likely = scores_half(row);
    in.beside_likely = beside != by_key.end() && scores_as_ad(*beside->second);
    row.verdict = verdict_of(in);
  }
}

double share_of(const Siblings& siblings) {
  return siblings.archives == 0 ? 0.0 : static_cast<double>(siblings.most) / siblings.archives;
}

std::string siblings_text(const Row& row) {
  char text[96];
  std::snprintf(text, sizeof text, "sibling share %.2f, %u name%s", share_of(row.siblings), row.siblings.names,
                row.siblings.names == 1 ? "" : "s");
  return text;
}

std::vector<Row> reported_rows(Shared* s) {
  std::vector<Row> rows;
  for (FingerprintSlot& slot : s->table.slots) {
    if (slot.archives < static_cast<uint64_t>(s->options->min_archives) || (slot.flags & kRecorded) != 0) continue;
    auto found = s->contents.find(key_of(slot.crc, slot.size));
    rows.push_back(Row{&slot, found == s->contents.end() ? nullptr : &found->second, {}, {}});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.slot->archives != b.slot->archives) return a.slot->archives > b.slot->archives;
    return key_of(a.slot->crc, a.slot->size) < key_of(b.slot->crc, b.slot->size);
  });
  judge_rows(*s, &rows);
  return rows;
}

std::string crc_text(uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(crc));
  return text;
}

std::string human_keywords(const Shared& s, const Row& row) {
  const FingerprintSlot& slot = *row.slot;
  std::string line = std::to_string(slot.archives) + " archives  " + crc_text(slot.crc) + ":" +
                     std::to_string(slot.size) + "  ";
  for (int i = 0; i < slot.name_count; ++i)
    line += (i == 0 ? "" : ", ") + human_path(std::string(pool_name(s.table.names, slot.names[i])));
  if (row.content == nullptr) return line + "  (not readable)  keyword sets not tried";
  line += row.content->first_line.empty() ? "  (no text line)" : "  \"" + human_path(row.content->first_line) + "\"";
  if (row.content->keyword_set == 0) return line + "  no keyword set matches";
  return line + "  keyword set " + std::to_string(row.content->keyword_set) + " matches";
}

// The likely-ad score of the row's content, a likely ad's marked.
std::string likely_text(const Row& row) {
  if (row.content == nullptr) return "likely score not tried";
  const LikelyScore& l = row.content->likely;
  return "likely score " + std::to_string(l.score) + (l.likely ? " (likely ad)" : "");
}

// The row for a person: counts, fingerprint, names, first line, keyword
// sets, the likely-ad score, then the siblings and the verdict with its
// reason.
std::string human_row(const Shared& s, const Row& row) {
  return human_keywords(s, row) + "  " + likely_text(row) + "  " + siblings_text(row) + "  " + row.verdict.kind +
         " (" + human_path(row.verdict.reason) + ")";
}

std::string json_row(const Shared& s, const Row& row) {
  const FingerprintSlot& slot = *row.slot;
  std::string line = "{\"type\":\"fingerprint\",\"crc32\":\"" + crc_text(slot.crc) +
                     "\",\"size\":" + std::to_string(slot.size) + ",\"archives\":" + std::to_string(slot.archives) +
                     ",\"names\":[";
  for (int i = 0; i < slot.name_count; ++i)
    line += (i == 0 ? "\"" : ",\"") + json_string(std::string(pool_name(s.table.names, slot.names[i]))) + "\"";
  line += "],\"first_line\":";
  line += row.content == nullptr ? "null" : "\"" + json_string(row.content->first_line) + "\"";
  const int set = row.content == nullptr ? 0 : row.content->keyword_set;
  line += std::string(",\"keyword_match\":") + (set != 0 ? "true" : "false");
  if (set != 0) line += ",\"keyword_set\":" + std::to_string(set);
  line +=
      ",\"likely_score\":" + (row.content == nullptr ? std::string("null") : std::to_string(row.content->likely.score));
  char share[32];
  std::snprintf(share, sizeof share, "%.2f", share_of(row.siblings));
  line += std::string(",\"sibling_share\":") + share + ",\"distinct_names\":" + std::to_string(row.siblings.names);
  line += ",\"verdict\":\"" + row.verdict.kind + "\",\"reason\":\"" + json_string(row.verdict.reason) + "\"";
  return line + "}";
}

std::string summary(const Shared& s, size_t reported, size_t added, double seconds, bool json) {
  char text[512];
  if (json) {
    std::snprintf(text, sizeof text,
                  "{\"type\":\"summary\",\"archives\":%ld,\"same_content\":%ld,\"loose_files\":%ld,\"skipped\":%ld,"
                  "\"errors\":%ld,\"fingerprints\":%zu,\"reported\":%zu,\"added\":%zu,\"seconds\":%.3f}",
                  s.archives, s.same_content, s.loose_files, s.skipped, s.errors, s.table.used, reported, added,
                  seconds);
    return text;
  }
  std::snprintf(text, sizeof text,
                "%ld archives (%ld more with the same content), %ld loose files, %ld skipped, %zu fingerprints, "
                "%zu new in at least %ld archives, %zu added, %.2f seconds",
                s.archives, s.same_content, s.loose_files, s.skipped, s.table.used, reported,
                s.options->min_archives, added, seconds);
  std::string line = text;
  if (s.errors != 0) line += ", " + std::to_string(s.errors) + (s.errors == 1 ? " error" : " errors");
  return line;
}

// The rows shown without --all: those that may be ads.
bool listed_by_default(const Row& row) { return row.verdict.kind == "ad" || row.verdict.kind == "unsure"; }

// A fingerprint as --add names it, "1234ABCD:345"; false when its size
// exceeds a record's.
bool parse_named(const std::string& text, AdRecord* r) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.size() - colon > 6) return false;
  const unsigned long size = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  if (size > UINT16_MAX) return false;
  r->crc = static_cast<uint32_t>(std::strtoul(text.substr(0, colon).c_str(), nullptr, 16));
  r->size = static_cast<uint16_t>(size);
  return true;
}

// The row of the fingerprint, or null when it was not listed.
const Row* row_of(const std::vector<Row>& rows, const AdRecord& r) {
  for (const Row& row : rows)
    if (row.slot->crc == r.crc && row.slot->size == r.size) return &row;
  return nullptr;
}

// What --add records into *records: the ad rows, or the fingerprints it
// names. A named one that is no row, or a software or common text row, is
// refused on stderr; false then.
bool records_to_add(const Options& o, const std::vector<Row>& rows, std::vector<AdRecord>* records) {
  if (o.add_named.empty()) {
    for (const Row& row : rows)
      if (row.verdict.kind == "ad") records->push_back(AdRecord{row.slot->crc, row.slot->size});
    return true;
  }
  bool ok = true;
  for (const std::string& name : o.add_named) {
    AdRecord r{};
    const Row* row = parse_named(name, &r) ? row_of(rows, r) : nullptr;
    std::string refusal;
    if (row == nullptr) refusal = "not recorded, not among the new fingerprints found";
    else if (!listed_by_default(*row)) refusal = "not recorded, " + row->verdict.kind + ": " + row->verdict.reason;
    if (refusal.empty()) {
      records->push_back(r);
      continue;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "purgex: %s: %s\n", name.c_str(), human_path(refusal).c_str());
    ok = false;
  }
  return ok;
}

double seconds_since(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The master's records, sorted; a missing master holds none. kExitClean,
// or kExitTrouble after the reason.
NativeExit load_known(const Settings& settings, std::vector<AdRecord>* known) {
  DatabaseFile file;
  const DatabaseRead read = read_database(settings.ads_db, kShareDenyWrite, &file, nullptr);
  if (database_missing(read)) return kExitClean;
  if (read.status != DatabaseStatus::kRead || file.count_field < 0) {
    const std::string why = read.status != DatabaseStatus::kRead ? read_failure(read) : "record count beyond 32767";
    std::fprintf(stderr, "purgex: %s: cannot read the ads database: %s\n", human_path(settings.ads_db).c_str(),
                 why.c_str());
    return kExitTrouble;
  }
  if (file.records.size() > static_cast<size_t>(file.count_field)) file.records.resize(file.count_field);
  *known = std::move(file.records);
  std::sort(known->begin(), known->end(), record_less);
  return kExitClean;
}

// ---- The first line ---------------------------------------------------------

// The line with ANSI sequences and control characters taken out, trimmed.
std::string cleaned(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B) {
      // ESC [ parameters final-byte, or ESC and one byte.
      if (i + 1 < line.size() && line[i + 1] == '[') {
        i += 2;
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\t') out += ' ';
    else if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

bool has_alphanumeric(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// A phrase of a common text, in lower case with single blanks, and the kind
// of text it marks. None of them is in any of the real BBS ads we hold.
struct CommonPhrase {
  const char* phrase;
  const char* kind;
};
const CommonPhrase kCommonPhrases[] = {
    {"general public license", "licence"},  // GPL, LGPL (and the Library GPL)
    {"permission is hereby granted", "licence"},  // MIT, X11
    {"redistribution and use in source and binary forms", "licence"},  // BSD
    {"apache license", "licence"},
    {"artistic license", "licence"},
    {"mozilla public license", "licence"},
    {"order form", "order form"},
    {"registration form", "order form"},
    {"money order", "order form"},
    {"thank you for registering", "vendor text"},
    {"all rights reserved", "vendor text"},
    {"press release", "vendor text"},
    {"site license", "vendor text"},
    {"unregistered", "vendor text"},
};

// The text in lower case with every run of blanks and line ends as one blank.
std::string folded(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (char c : content) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

const char* common_text_of(std::string_view content) {
  const std::string text = folded(content);
  for (const CommonPhrase& p : kCommonPhrases)
    if (text.find(p.phrase) != std::string::npos) return p.kind;
  return nullptr;
}

RowVerdict verdict_of(const RowVerdictInput& in) {
  if (in.readable && in.common_text != nullptr) return {"common text", in.common_text};
  const double share = in.archives == 0 ? 0.0 : static_cast<double>(in.most) / in.archives;
  const bool likely = in.readable && in.likely;
  // Two ads that a board always adds together stand beside each other as a
  // program's files do; their texts tell them apart.
  if (in.archives != 0 && share >= kSoftwareShare) {
    if (likely && in.beside_likely) return {"ad", "always beside " + in.beside + ", both score as ads"};
    if (likely) return {"unsure", "always beside " + in.beside + ", scores as an ad"};
    // The score misses some ads by a little; one always beside an ad is one too, or a BBS program's file.
    if (in.readable && in.half_likely && in.beside_likely)
      return {"unsure", "always beside " + in.beside + ", which scores as an ad"};
    return {"software", "always beside " + in.beside};
  }
  if (!in.readable) return {"unsure", "not readable"};
  // Loose files' directories hold whatever was put there: no co-member tells.
  if (in.archives == 0) return {"ad", "seen only as loose files"};
  if (share > kMostAdShare) return {"unsure", "often beside " + in.beside};
  return {"ad", "beside varying files"};
}

std::string first_printable_line(const std::string& bytes) {
  std::string_view text(bytes);
  text = text.substr(0, std::min(text.find('\0'), text.find('\x1A')));
  while (!text.empty()) {
    const size_t end = std::min(text.find_first_of("\r\n"), text.size());
    const std::string line = cleaned(text.substr(0, end));
    if (has_alphanumeric(line)) return cp437_to_utf8(std::string_view(line).substr(0, kLineBytes));
    text = text.substr(std::min(end + 1, text.size()));
  }
  return "";
}

NativeExit run_discover(const Options& options, const Settings& settings) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const auto shared = std::make_unique<Shared>();
  Shared* s = shared.get();
  s->options = &options;
  s->settings = &settings;
  NativeExit code = load_known(settings, &s->known);
  if (code != kExitClean) return code;
  s->progress = start_progress(stdout, false, options.json);
  walk_all(s);
  progress_clear(&s->progress);
  const std::vector<Row> rows = reported_rows(s);
  for (const Row& row : rows) {
    if (!options.all && !listed_by_default(row)) continue;
    const std::string line = options.json ? json_row(*s, row) : human_row(*s, row);
    std::printf("%s\n", line.c_str());
  }
  std::vector<AdRecord> added;
  std::vector<AdRecord> records;
  if (options.add && !records_to_add(options, rows, &records)) code = kExitTrouble;
  if (!records.empty()) {
    std::fflush(stdout);
    const NativeExit added_code = add_records(settings, records, &added);
    if (added_code != kExitClean) code = added_code;
    if (!options.json)
      for (const AdRecord& r : added) std::printf("%s:%u: recorded\n", crc_text(r.crc).c_str(), static_cast<unsigned>(r.size));
  }
  std::printf("%s\n", summary(*s, rows.size(), added.size(), seconds_since(start), options.json).c_str());
  if (code == kExitClean && s->errors != 0) code = kExitTrouble;
  return code;
}
