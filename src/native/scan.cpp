#include "native/scan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/detect.h"
#include "core/likely.h"
#include "core/session_log.h"
#include "hostio/calls.h"
#include "hostpath/resolve.h"
#include "native/detectors.h"
#include "native/files.h"
#include "native/likely_pool.h"
#include "native/log.h"
#include "native/output.h"
#include "native/own_files.h"
#include "native/preflight.h"
#include "native/progress.h"
#include "native/store.h"
#include "native/walk.h"

namespace {

// Everything one scan holds.
struct Scan {
  const Options* options;
  const Settings* settings;
  PrintStyle style;
  LoadedDetectors loaded;
  DetectorScratch scratch;
  Detectors detectors;
  int list_fd;
  OwnFiles own;       // the run's files, the list among them once open: never examined
  long next_number;   // the number the next stored copy tries
  bool logging;       // a session log block is written at the end
  std::string log;    // the session log block, built only when logging
  ScanEvent totals;
  Progress progress;  // the terminal's progress line
  struct PoolState* pooled;  // with --likely: the threads that score and the files waiting for them; else null
  unsigned char* window;     // with --likely and no pool: kLikelyWindow bytes to score a file in; else null
};

// Prints the event, the progress line erased first when a line is shown.
void show(Scan* scan, const ScanEvent& e) {
  // An event that is not shown leaves the progress line on screen.
  if (!event_shown(scan->style, e)) return;
  progress_clear(&scan->progress);
  print_event(stdout, scan->style, e);
}

void report_error(Scan* scan, const std::string& path, const char* what, int error) {
  progress_clear(&scan->progress);
  // Flushed so that event lines printed earlier come out before this message when both streams go
  // to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "purgex: %s: %s: %s\n", human_path(path).c_str(), what, reason_of(error).c_str());
  // Counting here is what lets a reported failure reach the summary and the exit code.
  ++scan->totals.errors;
}

// ---- Loading --------------------------------------------------------------

NativeExit load_scan_detectors(Scan* scan) {
  const NativeExit code = load_detectors(*scan->settings, &scan->loaded, scan->options->ignore_case);
  if (code == kExitClean) scan->detectors = detectors_sole_view(&scan->loaded, &scan->scratch);
  return code;
}

// Closes the list that could not be taken; kExitUsage after a message.
NativeExit list_failed(Scan* scan, const std::string& why) {
  if (scan->list_fd >= 0) close(scan->list_fd);
  scan->list_fd = -1;
  std::fprintf(stderr, "purgex: %s: cannot create the list: %s\n", human_path(scan->options->list_file).c_str(),
               why.c_str());
  return kExitUsage;
}

// Removes the file that a refused open of the list made. Of the run's own
// files only the log can be missing until then (the others were read), and
// the log is never a link: its own name is the one removed, while it still
// names that file.
void remove_made_list(const Scan& scan, const struct stat& list) {
  struct stat now {};
  const std::string& log = scan.settings->log_file;
  if (!log.empty() && lstat(log.c_str(), &now) == 0 && now.st_dev == list.st_dev && now.st_ino == list.st_ino)
    hostio::unlinkat(AT_FDCWD, log.c_str(), 0);
}

// Opens the list, emptied only once it is known to be none of the run's own
// files: a list that is the configuration, the database, the name list or
// the log (by identity, whatever path names it) is refused as it is.
NativeExit open_list(Scan* scan) {
  const std::string& path = scan->options->list_file;
  struct stat before {};
  const bool existed = stat(path.c_str(), &before) == 0;
  scan->list_fd = hostio::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat list {};
  if (scan->list_fd < 0 || fstat(scan->list_fd, &list) != 0) return list_failed(scan, reason_of(errno));
  // Taken after the open, so that a log that the open made is among them.
  scan->own = own_files_of(*scan->settings);
  if (const char* own = own_file_reason(scan->own, list)) {
    const NativeExit refused = list_failed(scan, std::string("it is ") + own);
    if (!existed) remove_made_list(*scan, list);
    return refused;
  }
  if (S_ISREG(list.st_mode) && ftruncate(scan->list_fd, 0) != 0) return list_failed(scan, reason_of(errno));
  add_own_file(&scan->own, list, "the run's own list file");
  return kExitClean;
}

// The run's own files, never examined; the list among them when one is
// written.
NativeExit take_own_files(Scan* scan) {
  scan->list_fd = -1;
  if (scan->options->list_given && !scan->options->dry_run) return open_list(scan);
  scan->own = own_files_of(*scan->settings);
  return kExitClean;
}

// ---- One file -------------------------------------------------------------

// The file being decided, opened in its directory without following a
// link, and only while it is the file that was listed.
struct Upload {
  const FoundFile* found;
  int fd;
  int error;              // errno of a failed open or read, else 0
  unsigned char* record;  // with --likely: the first bytes read go here, up to room; else null
  size_t room;            // bytes record holds
  size_t recorded;        // bytes copied to record since the open
};

OpenResult open_upload(void* context) {
  Upload* u = static_cast<Upload*>(context);
  u->fd = hostio::openat(u->found->dir_fd, u->found->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  u->recorded = 0;
  if (u->fd < 0) {
    u->error = errno;
    return kFileOpenFailed;
  }
  struct stat now {};
  if (fstat(u->fd, &now) != 0 || now.st_dev != u->found->listed->st_dev || now.st_ino != u->found->listed->st_ino) {
    close(u->fd);
    u->fd = -1;
    return kFileReplaced;
  }
  return kFileOpened;
}

// Keeps what a read gave for the likely-ad score, up to the room there is.
void record_read(Upload* u, const unsigned char* bytes, size_t got) {
  const size_t n = std::min(got, u->room - u->recorded);
  std::memcpy(u->record + u->recorded, bytes, n);
  u->recorded += n;
}

int read_upload(void* context, unsigned char* buffer, int size) {
  Upload* u = static_cast<Upload*>(context);
  for (;;) {
    const ssize_t got = hostio::read(u->fd, buffer, static_cast<size_t>(size));
    if (got >= 0) {
      if (u->record != nullptr) record_read(u, buffer, static_cast<size_t>(got));
      return static_cast<int>(got);
    }
    if (errno == EINTR) continue;
    u->error = errno;
    return -1;
  }
}

void close_upload(void* context) {
  Upload* u = static_cast<Upload*>(context);
  close(u->fd);
  u->fd = -1;
}

// Same device, inode, size and modification time as the listing gave.
bool still_listed(const FoundFile& f) {
  struct stat now {};
  return fstatat(f.dir_fd, f.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, *f.listed);
}

// Copies the ad into the storage; 0 with *number, or an errno.
[[nodiscard]] int store_ad(Scan* scan, const FoundFile& f, long* number) {
  const int fd = hostio::openat(f.dir_fd, f.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat now {};
  int error = fstat(fd, &now) != 0 ? errno : same_file(now, *f.listed) ? 0 : ESTALE;
  if (error == 0) error = store_copy(scan->settings->storage, fd, scan->next_number, number);
  close(fd);
  if (error == 0) scan->next_number = *number + 1;
  return error;
}

void list_ad(Scan* scan, const std::string& path) {
  std::string line = path;
  // The path is written byte for byte, unescaped. With NUL as the separator, a newline inside a
  // name does not split the entry.
  line += scan->options->null_separated ? '\0' : '\n';
  const int error = write_all(scan->list_fd, line.data(), line.size());
  if (error != 0) report_error(scan, scan->options->list_file, "cannot write the list", error);
}

// Deletes the ad, after a stored copy when one is wanted; fills the event.
void delete_ad(Scan* scan, const FoundFile& f, ScanEvent* e) {
  if (!still_listed(f)) {
    e->action = kKept;
    e->reason = "changed after it was examined";
    return;
  }
  if (store_wanted(*scan->settings, e->match)) {
    const int error = store_ad(scan, f, &e->stored_as);
    if (error != 0) {
      e->action = kKept;
      e->reason = "the stored copy failed: " + reason_of(error);
      report_error(scan, *f.path, "kept, the stored copy failed", error);
      return;
    }
  }
  const int error = remove_if_same(f.dir_fd, f.name, *f.listed);
  if (error != 0) {
    e->action = kKept;
    e->reason = error == ESTALE ? "changed after it was examined" : reason_of(error);
    if (error != ESTALE) report_error(scan, *f.path, "cannot delete", error);
    return;
  }
  e->action = kDeleted;
  scan->totals.bytes_freed += e->size;
}

std::string log_label(const ScanEvent& e) {
  return e.score != 0 ? log_likely_label(e.score) : log_match_label(e.match, e.keyword_set);
}

// The log line of an ad, in the target builds' words.
void log_ad(Scan* scan, const ScanEvent& e) {
  std::string line = log_label(e) + "  " + log_name(e.path);
  if (e.action == kListed) line += " listed";
  else if (e.action == kKept) line += " kept, " + e.reason;
  else if (e.stored_as != 0) line += " stored as " + storage_name(e.stored_as);
  else line += " deleted";
  add_log_line(&scan->log, line);
}

void dispose(Scan* scan, const FoundFile& f, ScanEvent* e) {
  if (scan->options->dry_run) {
    e->action = kWouldDelete;
    if (store_wanted(*scan->settings, e->match)) e->stored_as = scan->next_number++;
    scan->totals.bytes_freed += e->size;
  } else if (scan->options->list_given) {
    e->action = kListed;
    list_ad(scan, *f.path);
  } else {
    delete_ad(scan, f, e);
  }
}

// The file's first kLikelyWindow bytes, through the reader, into window;
// the count read, or -1 when it cannot be opened or read (upload.error
// tells why, 0 for a file put in its place).
long read_first_bytes(const FileReader& reader, unsigned char* window) {
  if (reader.open(reader.context) != kFileOpened) return -1;
  long used = 0;
  int got = 0;
  while (used < static_cast<long>(kLikelyWindow) &&
         (got = reader.read(reader.context, window + used,
                            static_cast<int>(kLikelyWindow - static_cast<size_t>(used)))) > 0)
    used += got;
  reader.close(reader.context);
  return got < 0 ? -1 : used;
}

// Whether --likely scores the file that the detectors left unmatched.
bool likely_wanted(const Scan& scan, const Match& match, const Upload& upload, uint64_t size) {
  return scan.options->likely && match.kind == kNoMatch && upload.error == 0 && likely_scored_size(size);
}

// Whether the bytes the detectors read are the file's whole first window.
bool window_recorded(const Upload& upload, uint64_t size) {
  return upload.recorded >= std::min<uint64_t>(size, kLikelyWindow);
}

// The likely-ad score of the file in the scan's own thread: the bytes the
// detectors read when they are the file's first window, else the window
// read here into the same buffer.
int likely_score_here(Upload* upload, const FileReader& reader, uint64_t size) {
  unsigned char* window = upload->record;
  // Read into the buffer itself, not copied onto it again.
  upload->record = nullptr;
  const long got =
      window_recorded(*upload, size) ? static_cast<long>(upload->recorded) : read_first_bytes(reader, window);
  return got <= 0 ? 0 : likely_ad(window, static_cast<size_t>(got));
}

// A likely ad is disposed of as a keyword match is, but FILE_ID.DIZ and
// DESC.SDI, which boards read as descriptions, are only reported.
void dispose_likely(Scan* scan, const FoundFile& f, ScanEvent* e) {
  if (!likely_exempt_name(f.name)) return dispose(scan, f, e);
  e->action = kKept;
  e->reason = "a description file: never removed for a likely ad";
}

// What follows the decision on a file: the error that kept it from being
// read, or the file shown, or the ad disposed of, shown and logged.
void finish_file(Scan* scan, const FoundFile& f, Match match, int error, ScanEvent* e) {
  if (e->score != 0) match = Match{kKeywordMatch, 0};
  if (match.kind == kNoMatch) {
    if (error != 0) report_error(scan, *f.path, "cannot read", error);
    else show(scan, *e);
    return;
  }
  ++scan->totals.ads;
  e->kind = kAdEvent;
  e->match = match.kind;
  e->keyword_set = match.keyword_set;
  if (e->score != 0) dispose_likely(scan, f, e);
  else dispose(scan, f, e);
  show(scan, *e);
  if (scan->logging) log_ad(scan, *e);
}

// Decides the file and finishes it in the scan's own thread; window holds
// kLikelyWindow bytes with --likely, else it is null.
void examine_here(Scan* scan, const FoundFile& f, unsigned char* window, ScanEvent* e) {
  // The detectors see the name as the target builds do: upper-cased.
  std::string name = fold_name(f.name);
  Upload upload = {&f, -1, 0, window, kLikelyWindow, 0};
  const FileReader reader = {&upload, open_upload, read_upload, close_upload};
  Match match{};
  decide_file(scan->detectors, name.data(), static_cast<uint32_t>(e->size), reader, &match);
  if (likely_wanted(*scan, match, upload, e->size)) e->score = likely_score_here(&upload, reader, e->size);
  finish_file(scan, f, match, upload.error, e);
}

// ---- Files scored beside the walk (--likely) ------------------------------

// A directory of the walk, kept open while files of it wait in the pool.
struct Directory {
  int fd;
  explicit Directory(int descriptor) : fd(descriptor) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { close(fd); }
};

// What one file or event waiting in the pool needs when its turn comes.
enum PendingKind { kPendingShow, kPendingFailed, kPendingFile };

struct Pending {
  PendingKind kind;
  ScanEvent event;                       // the event so far (show, file)
  Match match;                           // file: the detectors' decision
  int error;                             // file: errno of the detectors' read; failed: the errno
  std::string what;                      // failed: what was tried
  std::string name;                      // file: its name in dir
  struct stat listed;                    // file: what the listing gave
  std::shared_ptr<Directory> directory;  // file: its directory
};

// Everything of the pool that the scan keeps beside it.
struct PoolState {
  LikelyPool pool;
  std::vector<Pending> pending;           // by ticket index
  std::shared_ptr<Directory> directory;   // the directory of the last file handed over
  int directory_source = -1;              // the walk's descriptor it duplicates
  std::string directory_path;             // the path of the last file, without its name
  std::vector<unsigned char> window;      // a file's first bytes when one is scored in the walk's thread
};

PoolState& pool_state(Scan* scan) { return *scan->pooled; }

// Whether files or events wait in the pool: what comes next waits behind them.
bool files_waiting(const Scan& scan) { return scan.pooled != nullptr && !likely_pool_empty(scan.pooled->pool); }

// The oldest waiting file or event, finished in the walk's order.
void finish_pending(Scan* scan, LikelyTicket* t) {
  Pending& p = pool_state(scan).pending[t->index];
  if (p.kind == kPendingShow) {
    show(scan, p.event);
  } else if (p.kind == kPendingFailed) {
    report_error(scan, p.event.path, p.what.c_str(), p.error);
  } else {
    if (t->score) {
      p.event.score = t->result;
      p.error = t->error;
    }
    const FoundFile f = {p.directory->fd, p.name.c_str(), &p.event.path, &p.listed};
    finish_file(scan, f, p.match, p.error, &p.event);
  }
  p.directory.reset();
  likely_pool_take_back(&pool_state(scan).pool);
}

// Finishes the waiting files that are done, in order; with wait, all of them.
void finish_done(Scan* scan, bool wait) {
  while (LikelyTicket* t = likely_pool_oldest(&pool_state(scan).pool, wait)) finish_pending(scan, t);
}

// Finishes the waiting files that are done, and waits for the oldest ones
// until a ticket is free.
LikelyTicket* free_ticket(Scan* scan) {
  LikelyPool* pool = &pool_state(scan).pool;
  finish_done(scan, false);
  while (likely_pool_full(*pool)) finish_pending(scan, likely_pool_oldest(pool, true));
  return likely_pool_next(pool);
}

// Hands an event over to wait behind the files before it.
void hand_over_event(Scan* scan, PendingKind kind, ScanEvent e, const char* what, int error) {
  LikelyTicket* t = free_ticket(scan);
  Pending& p = pool_state(scan).pending[t->index];
  p.kind = kind;
  p.event = std::move(e);
  p.what = what;
  p.error = error;
  likely_pool_hand_over(&pool_state(scan).pool);
}

// The file's directory, open for the pool: one duplicate of the walk's
// descriptor for all the files of a directory; null when none can be had.
std::shared_ptr<Directory> directory_of(Scan* scan, const FoundFile& f) {
  PoolState& ps = pool_state(scan);
  const std::string_view dir(f.path->data(), f.path->size() - std::min(f.path->size(), std::strlen(f.name)));
  if (ps.directory != nullptr && ps.directory_source == f.dir_fd && ps.directory_path == dir) return ps.directory;
  const int fd = fcntl(f.dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  ps.directory = std::make_shared<Directory>(fd);
  ps.directory_source = f.dir_fd;
  ps.directory_path = dir;
  return ps.directory;
}

// Decides the file in the walk's thread and hands it to the pool to be
// scored when --likely wants its score, with the bytes the detectors read
// of a small file, a larger one to be read again there (from the page
// cache: the walk copies no more than kLikelyGivenBytes of a file); a file
// that needs no score, with nothing waiting before it, is finished at once.
void examine_pooled(Scan* scan, const FoundFile& f, ScanEvent* e) {
  LikelyTicket* t = free_ticket(scan);
  std::shared_ptr<Directory> directory = directory_of(scan, f);
  if (directory == nullptr) {
    finish_done(scan, true);
    return examine_here(scan, f, pool_state(scan).window.data(), e);
  }
  std::string name = fold_name(f.name);
  Upload upload = {&f, -1, 0, t->buffer, kLikelyGivenBytes, 0};
  const FileReader reader = {&upload, open_upload, read_upload, close_upload};
  Match match{};
  decide_file(scan->detectors, name.data(), static_cast<uint32_t>(e->size), reader, &match);
  t->score = likely_wanted(*scan, match, upload, e->size);
  if (!t->score && likely_pool_empty(pool_state(scan).pool)) return finish_file(scan, f, match, upload.error, e);
  t->read = t->score && !window_recorded(upload, e->size);
  t->given = upload.recorded;
  if (t->read) {
    t->dir_fd = directory->fd;
    t->name = f.name;
    t->device = f.listed->st_dev;
    t->inode = f.listed->st_ino;
  }
  Pending& p = pool_state(scan).pending[t->index];
  p.kind = kPendingFile;
  p.event = std::move(*e);
  p.match = match;
  p.error = upload.error;
  p.name = f.name;
  p.listed = *f.listed;
  p.directory = std::move(directory);
  likely_pool_hand_over(&pool_state(scan).pool);
  finish_done(scan, false);
}

// Tickets in the pool: two of its batches, so that the threads score one
// while the walk hands the next one over.
constexpr size_t kPoolDepth = 2 * kLikelyBatch;

std::unique_ptr<PoolState> start_pool(Scan* scan, unsigned threads) {
  auto pooled = std::make_unique<PoolState>();
  start_likely_pool(&pooled->pool, threads, kPoolDepth);
  pooled->pending.resize(kPoolDepth);
  pooled->window.resize(kLikelyWindow);
  scan->pooled = pooled.get();
  return pooled;
}

// ---- The walk's events ----------------------------------------------------

void on_skipped(void* context, const std::string& path, const char* reason) {
  Scan* scan = static_cast<Scan*>(context);
  ScanEvent e{};
  e.kind = kSkipEvent;
  e.path = path;
  e.reason = reason;
  if (files_waiting(*scan)) return hand_over_event(scan, kPendingShow, std::move(e), "", 0);
  show(scan, e);
}

void on_file(void* context, const FoundFile& f) {
  Scan* scan = static_cast<Scan*>(context);
  ++scan->totals.files;
  progress_update(&scan->progress, scan->totals.files, scan->totals.ads, *f.path, monotonic_nanos());
  ScanEvent e{};
  e.kind = kFileEvent;
  e.path = *f.path;
  e.size = static_cast<uint64_t>(f.listed->st_size);
  if (file_needs(scan->detectors, e.size, nullptr).band == kTooLargeBand) {
    e.reason = "larger than " + std::to_string(kExaminedLimit) + " bytes, not examined";
    if (files_waiting(*scan)) return hand_over_event(scan, kPendingShow, std::move(e), "", 0);
    show(scan, e);
    return;
  }
  if (scan->pooled != nullptr) return examine_pooled(scan, f, &e);
  examine_here(scan, f, scan->window, &e);
}

void on_failed(void* context, const std::string& path, const char* what, int error) {
  Scan* scan = static_cast<Scan*>(context);
  if (!files_waiting(*scan)) return report_error(scan, path, what, error);
  ScanEvent e{};
  e.path = path;
  hand_over_event(scan, kPendingFailed, std::move(e), what, error);
}

double seconds_since(const struct timespec& start) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s it is 2 - 0.8 =
  // 1.2.
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void finish_log(Scan* scan) {
  if (!scan->logging) return;
  add_log_line(&scan->log, log_totals_line(scan->totals.files, scan->totals.ads));
  const int error = append_log_block(scan->settings->log_file, scan->log);
  if (error != 0) report_error(scan, scan->settings->log_file, "cannot append to the log", error);
}

NativeExit exit_code(const ScanEvent& totals) {
  if (totals.ads != 0) return kExitAds;
  return totals.errors != 0 ? kExitTrouble : kExitClean;
}

}  // namespace

NativeExit run_scan(const Options& options, const Settings& settings) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const auto owned = std::make_unique<Scan>();
  Scan* scan = owned.get();
  scan->options = &options;
  scan->settings = &settings;
  scan->style = PrintStyle{options.json, options.quiet, options.verbose};
  NativeExit code = check_run_directories(options, settings);
  if (code == kExitClean) code = load_scan_detectors(scan);
  if (code == kExitClean) code = take_own_files(scan);
  if (code != kExitClean) return code;
  if (!settings.storage.empty()) scan->next_number = highest_storage_number(settings.storage) + 1;
  std::unique_ptr<PoolState> pooled;
  const unsigned threads = options.likely ? likely_pool_threads() : 0;
  // Without threads for it the walk's own thread scores, reading into this buffer.
  std::vector<unsigned char> window(options.likely && threads == 0 ? kLikelyWindow : 0);
  if (threads != 0) pooled = start_pool(scan, threads);
  scan->window = window.empty() ? nullptr : window.data();
  // Without a log to write (no LOG_FILE, or a dry run) no block is built.
  scan->logging = !options.dry_run && !settings.log_file.empty();
  if (scan->logging) start_log_block(&scan->log, time(nullptr));
  scan->progress = start_progress(stdout, options.quiet, options.json);
  const WalkHandler handler = {scan, on_file, on_skipped, on_failed};
  for (const std::string& path : options.operands) {
    if (scan->logging) add_log_line(&scan->log, log_processing_line(log_name(path).c_str()));
    walk_path(path, options.recursive, scan->own, handler);
    if (pooled != nullptr) finish_done(scan, true);
  }
  if (pooled != nullptr) stop_likely_pool(&pooled->pool);
  if (scan->list_fd >= 0 && close(scan->list_fd) != 0)
    report_error(scan, options.list_file, "cannot write the list", errno);
  finish_log(scan);
  scan->totals.kind = kSummaryEvent;
  scan->totals.dry_run = options.dry_run;
  scan->totals.seconds = seconds_since(start);
  progress_clear(&scan->progress);
  show(scan, scan->totals);
  return exit_code(scan->totals);
}
