// The commands' failure paths, run in process over the fault seam of the
// file-system calls (hostio/fault.h): a clean that rewrites a ZIP, a scan
// that stores a copy of its ad before the delete, a db add and a db merge,
// each run once without a fault to count its calls and then again with
// each of those calls failing in turn, with EIO and with ENOSPC. Whichever
// call fails, the original stays as it was or the work is whole, the exit
// code is the documented one, and no temporary file is left.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "bytes.h"
#include "database_bytes.h"
#include "hostio/fault.h"
#include "native/clean.h"
#include "native/cli.h"
#include "native/db.h"
#include "native/detectors.h"
#include "native/scan.h"
#include "native/settings.h"
#include "scratch.h"

namespace {

const std::string kAd(300, 'f');     // the ad: the database holds its fingerprint
const std::string kOld(400, 'o');    // the fingerprint the master holds before an add or a merge
const std::string kNotes = "release notes, kept as they are\r\n";
const std::string kLarge(300000, 'L');  // a kept member copied in the kernel, past the examined sizes

const int kErrors[] = {EIO, ENOSPC};

// A ZIP of stored members, each header written out from the format.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string file, directory;
  for (const auto& [name, data] : members) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    // From "version needed" to the extra field's length: the same in both headers.
    const std::string fields = little_endian(10, 2) + little_endian(0, 2) + little_endian(0, 2) +
                               little_endian(0x5A210000, 4) + little_endian(crc32_of(data), 4) +
                               little_endian(size, 4) + little_endian(size, 4) +
                               little_endian(static_cast<uint32_t>(name.size()), 2) + little_endian(0, 2);
    // The central header adds the comment's length, the disk and the internal attributes (all 0),
    // the external ones (a Unix mode) and the local header's offset.
    directory += little_endian(0x02014b50, 4) + little_endian(0x031E, 2) + fields + std::string(6, '\0') +
                 little_endian(0100644u << 16, 4) + little_endian(static_cast<uint32_t>(file.size()), 4) + name;
    file += little_endian(0x04034b50, 4) + fields + name + data;
  }
  const uint32_t count = static_cast<uint32_t>(members.size());
  return file + directory + little_endian(0x06054b50, 4) + little_endian(0, 4) + little_endian(count, 2) +
         little_endian(count, 2) + little_endian(static_cast<uint32_t>(directory.size()), 4) +
         little_endian(static_cast<uint32_t>(file.size()), 4) + little_endian(0, 2);
}

// The names in dir, sorted.
std::vector<std::string> names_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names in dir, one a line.
std::string names_in(const std::string& dir) {
  std::string out;
  for (const std::string& name : names_of(dir)) out += name + "\n";
  return out;
}

// The names in dir that a run makes for itself and removes again: its
// temporary files and the hidden names that a delete moves a file to first.
std::string run_names_in(const std::string& dir) {
  std::string out;
  for (const std::string& name : names_of(dir))
    if (name.rfind(".purgex-", 0) == 0) out += name + " ";
  return out;
}

// The name of a call kind, for the messages.
const char* call_name(HostCall call) {
  static const char* const kNames[] = {"none",     "open",       "read",        "write",  "copy_file_range",
                                       "fsync",    "fdatasync",  "sync_file_range", "rename", "linkat",
                                       "unlinkat", "fchown",     "fchmod"};
  static_assert(std::size(kNames) == static_cast<size_t>(HostCall::kCallKinds));
  return kNames[static_cast<int>(call)];
}

// Which of the expected contents bytes are, for the messages.
std::string which(const std::string& bytes, const std::vector<std::pair<const char*, std::string>>& known) {
  for (const auto& [label, content] : known)
    if (bytes == content) return label;
  return "other bytes (" + std::to_string(bytes.size()) + ")";
}

// One run of a command: its exit code, what it printed, and the calls it
// made, the one that failed among them.
struct Ran {
  int code;
  std::string printed;
  HostCall failed;
  std::vector<HostCall> made;
};

// Runs command with the nth call of the table failing with error (n 0:
// none), its stdout and stderr sent to a file and read back.
Ran run_failing(long n, int error, const std::function<int()>& command) {
  std::fflush(stdout);
  std::fflush(stderr);
  char name[] = "/tmp/purgex-faults-XXXXXX";
  const int out = mkstemp(name);
  unlink(name);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(out, 1);
  dup2(out, 2);
  fail_call(HostCall::kAnyCall, n, error);
  Ran ran{command(), "", failed_call(), calls_made()};
  fail_call(HostCall::kAnyCall, 0, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  lseek(out, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t got; (got = read(out, buffer, sizeof buffer)) > 0;) ran.printed.append(buffer, static_cast<size_t>(got));
  close(out);
  return ran;
}

// The 1-based index of the last call of kind in made; 0 when none.
long last_of(const std::vector<HostCall>& made, HostCall kind) {
  for (size_t i = made.size(); i > 0; --i)
    if (made[i - 1] == kind) return static_cast<long>(i);
  return 0;
}

// What a run's trace says: the call failing, the run's output.
std::string trace(long n, const Ran& reference, int error, const Ran& r) {
  return "call " + std::to_string(n) + " of " + std::to_string(reference.made.size()) + " (" + call_name(r.failed) +
         ") failing with " + std::strerror(error) + "; the run said: " + r.printed;
}

// One command's files, made fresh for each run: the database, the
// configuration, the settings read from it, and the options.
struct Setup {
  ScratchDir dir;
  std::unique_ptr<Settings> settings = std::make_unique<Settings>();
  Options options;

  Setup() { put_file(dir / "ads.db", database_of({kAd})); }
  // Writes the configuration, ADS_DB and the extra lines, and reads it:
  // before the run, so that its calls are not counted.
  void configure(const std::string& extra_lines) {
    put_file(dir / "p.cfg", "ADS_DB " + (dir / "ads.db") + "\n" + extra_lines);
    EXPECT_EQ(load_settings(dir / "p.cfg", settings.get()), 0);
  }
};

// The calls that loading the detectors makes: the first of every scan and clean.
long loading_calls(const Settings& settings) {
  LoadedDetectors loaded;
  const Ran ran = run_failing(0, 0, [&] { return load_detectors(settings, &loaded); });
  EXPECT_EQ(ran.code, 0) << ran.printed;
  return static_cast<long>(ran.made.size());
}

// ---- clean ------------------------------------------------------------------

struct CleanSetup : Setup {
  CleanSetup() {
    mkdir((dir / "up").c_str(), 0755);
    put_file(dir / "up/a.zip", original());
    configure("");
    options.command = kCleanCommand;
    options.jobs = 1;
    options.operands = {dir / "up/a.zip"};
  }
  static std::string original() {
    return stored_zip({{"NOTES.TXT", kNotes}, {"AD.BIN", kAd}, {"LARGE.BIN", kLarge}});
  }
  Ran run(long n, int error) {
    return run_failing(n, error, [this] { return run_clean(options, *settings); });
  }
};

// Calls whose failure a clean may get past and still write the whole new
// archive: the head start of the disk writes, and the kernel's copy, which
// falls back to a copy through memory.
bool clean_gets_past(HostCall call) { return call == HostCall::kSyncRange || call == HostCall::kCopyRange; }

TEST(Faults, ACleanLeavesTheArchiveAsItWasOrCleansItWholeWhicheverCallFails) {
  CleanSetup first;
  const long loading = loading_calls(*first.settings);
  const Ran reference = first.run(0, 0);
  ASSERT_EQ(reference.code, kCleanAccepted) << reference.printed;
  const std::string cleaned = get_file(first.dir / "up/a.zip");
  ASSERT_EQ(cleaned, stored_zip({{"NOTES.TXT", kNotes}, {"LARGE.BIN", kLarge}}));
  // The new archive is put in place by the last rename; only the
  // directory's flush comes after it.
  const long published = last_of(reference.made, HostCall::kRename);
  ASSERT_GT(published, loading);
  for (const int error : kErrors) {
    for (long n = 1; n <= static_cast<long>(reference.made.size()); ++n) {
      CleanSetup s;
      const Ran r = s.run(n, error);
      SCOPED_TRACE(trace(n, reference, error, r));
      ASSERT_NE(r.failed, HostCall::kAnyCall);
      const std::string now =
          which(get_file(s.dir / "up/a.zip"), {{"original", CleanSetup::original()}, {"cleaned", cleaned}});
      if (n <= loading) {
        EXPECT_EQ(r.code, kCleanUsage);
        EXPECT_EQ(now, "original");
      } else if (n > published) {
        EXPECT_EQ(r.code, kCleanAccepted);
        EXPECT_EQ(now, "cleaned");
      } else if (r.code == kCleanAccepted) {
        EXPECT_TRUE(clean_gets_past(r.failed));
        EXPECT_EQ(now, "cleaned");
      } else {
        EXPECT_EQ(r.code, kCleanUnfinished);
        EXPECT_EQ(now, "original");
      }
      EXPECT_EQ(run_names_in(s.dir / "up"), "");
    }
  }
}

// ---- scan -------------------------------------------------------------------

struct StoringScan : Setup {
  StoringScan() {
    mkdir((dir / "up").c_str(), 0755);
    mkdir((dir / "store").c_str(), 0755);
    put_file(dir / "up/AD.BIN", kAd);
    put_file(dir / "up/OTHER.TXT", kNotes);
    configure("STORAGE_DIR " + (dir / "store/") + "\nDB_DISP Store\n");
    options.command = kScanCommand;
    options.operands = {dir / "up"};
  }
  Ran run(long n, int error) {
    return run_failing(n, error, [this] { return run_scan(options, *settings); });
  }
};

TEST(Faults, AScanKeepsTheAdOrStoresAndDeletesItWhicheverCallFails) {
  StoringScan first;
  const long loading = loading_calls(*first.settings);
  const Ran reference = first.run(0, 0);
  ASSERT_EQ(reference.code, kExitAds) << reference.printed;
  ASSERT_EQ(names_in(first.dir / "up"), "OTHER.TXT\n");
  ASSERT_EQ(names_in(first.dir / "store"), "BBS_AD.001\n");
  ASSERT_EQ(get_file(first.dir / "store/BBS_AD.001"), kAd);
  for (const int error : kErrors) {
    for (long n = 1; n <= static_cast<long>(reference.made.size()); ++n) {
      StoringScan s;
      const Ran r = s.run(n, error);
      SCOPED_TRACE(trace(n, reference, error, r));
      ASSERT_NE(r.failed, HostCall::kAnyCall);
      const std::string up = names_in(s.dir / "up"), store = names_in(s.dir / "store");
      EXPECT_EQ(get_file(s.dir / "up/OTHER.TXT"), kNotes);
      if (n <= loading) {
        EXPECT_EQ(r.code, kExitUsage);
      } else if (r.code == kExitTrouble) {
        // The ad was not read whole: nothing was done to it.
        EXPECT_EQ(up, "AD.BIN\nOTHER.TXT\n");
        EXPECT_EQ(store, "");
      } else {
        EXPECT_EQ(r.code, kExitAds);
      }
      // The ad stays (its copy stored or not), or it is gone and its copy whole.
      if (up == "AD.BIN\nOTHER.TXT\n") {
        EXPECT_EQ(get_file(s.dir / "up/AD.BIN"), kAd);
        EXPECT_TRUE(store == "" || store == "BBS_AD.001\n") << store;
      } else {
        EXPECT_EQ(up, "OTHER.TXT\n");
        EXPECT_EQ(store, "BBS_AD.001\n");
      }
      if (store == "BBS_AD.001\n") {
        EXPECT_EQ(get_file(s.dir / "store/BBS_AD.001"), kAd);
      }
      EXPECT_EQ(run_names_in(s.dir / "up") + run_names_in(s.dir / "store"), "");
    }
  }
}

// ---- db add and db merge ------------------------------------------------------

struct DbSetup : Setup {
  // missing_master: an add that makes the first master.
  explicit DbSetup(DbAction action, bool missing_master = false) {
    if (missing_master) unlink((dir / "ads.db").c_str());
    else put_file(dir / "ads.db", database_of({kOld}));
    put_file(dir / "NEW.AD", kAd);
    put_file(dir / "other.db", database_of({kAd}));
    configure("");
    options.command = kDbCommand;
    options.action = action;
    options.operands = {dir / (action == kDbAdd ? "NEW.AD" : "other.db")};
  }
  Ran run(long n, int error) {
    return run_failing(n, error, [this] { return run_db(options, *settings); });
  }
};

// A rewrite of the master is whole or not made: the master as it was (or
// none, when there was none) and kExitTrouble up to the rename that
// publishes the new one, the new one and kExitClean after it (only the
// directory's flush is left then).
void expect_master_rewritten_whole_or_not_at_all(DbAction action, bool missing_master = false) {
  DbSetup first(action, missing_master);
  const Ran reference = first.run(0, 0);
  ASSERT_EQ(reference.code, kExitClean) << reference.printed;
  // Both records, sorted by CRC-32; the added one alone in a first master.
  const Record added = {crc32_of(kAd), 300}, old = {crc32_of(kOld), 400};
  const std::string rewritten = get_file(first.dir / "ads.db");
  const std::string original = missing_master ? "<missing>" : database_of({kOld});
  if (missing_master) {
    ASSERT_EQ(rewritten, database_of_records({added}));
  } else {
    ASSERT_EQ(rewritten,
              added.first < old.first ? database_of_records({added, old}) : database_of_records({old, added}));
  }
  const long published = last_of(reference.made, HostCall::kRename);
  ASSERT_GT(published, 0);
  for (const int error : kErrors) {
    for (long n = 1; n <= static_cast<long>(reference.made.size()); ++n) {
      DbSetup s(action, missing_master);
      const Ran r = s.run(n, error);
      SCOPED_TRACE(trace(n, reference, error, r));
      ASSERT_NE(r.failed, HostCall::kAnyCall);
      const std::string master =
          which(get_file(s.dir / "ads.db"), {{"original", original}, {"rewritten", rewritten}});
      if (n <= published) {
        EXPECT_EQ(r.code, kExitTrouble);
        EXPECT_EQ(master, "original");
      } else {
        EXPECT_EQ(r.code, kExitClean);
        EXPECT_EQ(master, "rewritten");
      }
      EXPECT_EQ(get_file(s.dir / "other.db"), database_of({kAd}));
      EXPECT_EQ(run_names_in(s.dir.path), "");
    }
  }
}

TEST(Faults, ADbAddRewritesTheMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all(kDbAdd);
}

TEST(Faults, ADbAddMakesTheFirstMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all(kDbAdd, true);
}

TEST(Faults, ADbMergeRewritesTheMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all(kDbMerge);
}

}  // namespace
