// The commands' failure paths, run in process over the fault seam of the
// file-system calls (hostio/fault.h): a clean that rewrites a ZIP, a scan
// that stores a copy of its ad before the delete, a db add, merge and
// remove, and a db discover --add, each run once without a fault to count
// its calls (every kind of write and flush among them) and then again with
// each of those calls failing in turn, with EIO and with ENOSPC. Whichever
// call fails, the original stays as it was or the work is whole (its
// extended attributes kept), the exit code is the documented one, and no
// temporary file is left.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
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
#include "stored_zip.h"

namespace {

const std::string kAd(300, 'f');     // the ad: the database holds its fingerprint
const std::string kOld(400, 'o');    // the fingerprint the master holds before an add or a merge
const std::string kNotes = "release notes, kept as they are\r\n";
const std::string kLarge(300000, 'L');  // a kept member copied in the kernel, past the examined sizes

const int kErrors[] = {EIO, ENOSPC};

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
                                       "unlinkat", "fchown",     "fchmod",
                                       "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr"};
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

// Fails unless made holds a call of each kind: each is then failed in turn.
void expect_calls_of(const std::vector<HostCall>& made, std::initializer_list<HostCall> kinds) {
  for (const HostCall kind : kinds) {
    EXPECT_NE(last_of(made, kind), 0) << call_name(kind) << " is never made";
  }
}

// The extended attribute that the originals carry: a rewrite keeps it.
const char kXattrName[] = "user.purgex-test";
const std::string kXattrValue = "kept";

// Gives the file at path the attribute; false where its file system has none.
bool put_xattr(const std::string& path) {
  return setxattr(path.c_str(), kXattrName, kXattrValue.data(), kXattrValue.size(), 0) == 0;
}

// The attribute's value on the file at path; "<none>" when it has none.
std::string xattr_of(const std::string& path) {
  char value[64];
  const ssize_t got = getxattr(path.c_str(), kXattrName, value, sizeof value);
  return got < 0 ? "<none>" : std::string(value, static_cast<size_t>(got));
}

// An access ACL as the kernel stores it: version 2, then for each entry
// its tag, permissions and id. The owner rw-, the user nobody rw-, the
// owning group r--, the mask rw-, the others r--.
std::string access_acl() {
  const auto entry = [](uint32_t tag, uint32_t permissions, uint32_t id) {
    return little_endian(tag, 2) + little_endian(permissions, 2) + little_endian(id, 4);
  };
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  return little_endian(2, 4) + entry(0x01, 6, kNoId) + entry(0x02, 6, 65534) + entry(0x04, 4, kNoId) +
         entry(0x10, 6, kNoId) + entry(0x20, 4, kNoId);
}

// Gives the file at path access_acl(); false where its file system has no ACLs.
bool put_acl(const std::string& path) {
  const std::string acl = access_acl();
  return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// The access ACL's bytes on the file at path, and its mode bits.
std::string acl_and_mode_of(const std::string& path) {
  char value[256];
  const ssize_t got = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  struct stat st {};
  stat(path.c_str(), &st);
  char mode[16];
  std::snprintf(mode, sizeof mode, " mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  return (got < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(got))) + mode;
}

// The calls that copy the original's attributes to the new file.
const std::initializer_list<HostCall> kXattrCalls = {HostCall::kListXattr, HostCall::kGetXattr, HostCall::kSetXattr};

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

// A clean of an archive that carries an attribute and an access ACL;
// storing: the ad removed is stored first (STORAGE_DIR, DB_DISP Store);
// nested: the ad sits in a ZIP inside the archive, which is put back
// without it.
struct CleanSetup : Setup {
  bool xattrs = false;  // the archive carries kXattrName and access_acl()
  bool nested = false;
  explicit CleanSetup(bool storing = false, bool inside = false) : nested(inside) {
    mkdir((dir / "up").c_str(), 0755);
    mkdir((dir / "store").c_str(), 0755);
    put_file(dir / "up/a.zip", original(nested), 0664);
    xattrs = put_xattr(dir / "up/a.zip") && put_acl(dir / "up/a.zip");
    configure(storing ? "STORAGE_DIR " + (dir / "store/") + "\nDB_DISP Store\n" : "");
    options.command = kCleanCommand;
    options.jobs = 1;
    options.operands = {dir / "up/a.zip"};
  }
  static std::string original(bool nested = false) {
    if (nested)
      return stored_zip({{"NOTES.TXT", kNotes}, {"INNER.ZIP", stored_zip({{"AD.BIN", kAd}, {"README.TXT", kNotes}})},
                         {"LARGE.BIN", kLarge}});
    return stored_zip({{"NOTES.TXT", kNotes}, {"AD.BIN", kAd}, {"LARGE.BIN", kLarge}});
  }
  static std::string cleaned(bool nested) {
    if (nested)
      return stored_zip(
          {{"NOTES.TXT", kNotes}, {"INNER.ZIP", stored_zip({{"README.TXT", kNotes}})}, {"LARGE.BIN", kLarge}});
    return stored_zip({{"NOTES.TXT", kNotes}, {"LARGE.BIN", kLarge}});
  }
  Ran run(long n, int error) {
    return run_failing(n, error, [this] { return run_clean(options, *settings); });
  }
};

// Calls whose failure a clean may get past and still write the whole new
// archive: the kernel's copy, which falls back to a copy through memory.
// Not the head start of the disk writes (sync_file_range): the writing it
// started may have failed without a later fsync saying so.
bool clean_gets_past(HostCall call) { return call == HostCall::kCopyRange; }

// Whichever call fails, the archive is as it was (exit 4) or cleaned whole
// (exit 0), and no temporary file is left; a cleaned archive's ad is in
// its stored copy whole when the run stores one.
void expect_clean_whole_or_not_at_all(bool storing, bool nested = false) {
  CleanSetup first(storing, nested);
  const long loading = loading_calls(*first.settings);
  const Ran reference = first.run(0, 0);
  ASSERT_EQ(reference.code, kCleanAccepted) << reference.printed;
  const std::string cleaned = get_file(first.dir / "up/a.zip");
  ASSERT_EQ(cleaned, CleanSetup::cleaned(nested));
  // The new archive is put in place by the last rename; only the
  // directory's flush comes after it.
  const long published = last_of(reference.made, HostCall::kRename);
  ASSERT_GT(published, loading);
  expect_calls_of(reference.made, {HostCall::kWrite, HostCall::kCopyRange, HostCall::kSyncRange, HostCall::kDataSync,
                                   HostCall::kSync, HostCall::kChmod});
  // The cleaned archive grants what the original did: the owning group r--, the mask rw- (the mode's 6).
  if (first.xattrs) {
    expect_calls_of(reference.made, kXattrCalls);
    ASSERT_EQ(acl_and_mode_of(first.dir / "up/a.zip"), access_acl() + " mode 0664");
  }
  for (const int error : kErrors) {
    for (long n = 1; n <= static_cast<long>(reference.made.size()); ++n) {
      CleanSetup s(storing, nested);
      const Ran r = s.run(n, error);
      SCOPED_TRACE(trace(n, reference, error, r));
      ASSERT_NE(r.failed, HostCall::kAnyCall);
      const std::string now =
          which(get_file(s.dir / "up/a.zip"), {{"original", CleanSetup::original(nested)}, {"cleaned", cleaned}});
      if (n <= loading) {
        EXPECT_EQ(r.code, kCleanUsage);
        EXPECT_EQ(now, "original");
      } else if (n > published) {
        EXPECT_EQ(r.code, kCleanAccepted);
        EXPECT_EQ(now, "cleaned");
        if (s.xattrs) {
          EXPECT_EQ(xattr_of(s.dir / "up/a.zip"), kXattrValue);
          EXPECT_EQ(acl_and_mode_of(s.dir / "up/a.zip"), access_acl() + " mode 0664");
        }
      } else if (r.code == kCleanAccepted) {
        EXPECT_TRUE(clean_gets_past(r.failed));
        EXPECT_EQ(now, "cleaned");
      } else {
        EXPECT_EQ(r.code, kCleanUnfinished);
        EXPECT_EQ(now, "original");
      }
      EXPECT_EQ(run_names_in(s.dir / "up"), "");
      EXPECT_EQ(run_names_in(s.dir / "store"), "");
      const std::string stored = names_in(s.dir / "store");
      if (storing && now == "cleaned") {
        EXPECT_EQ(stored, "BBS_AD.001\n");
      }
      if (stored == "BBS_AD.001\n") {
        EXPECT_EQ(get_file(s.dir / "store/BBS_AD.001"), kAd);
      }
      if (!storing) {
        EXPECT_EQ(stored, "");
      }
    }
  }
}

TEST(Faults, ACleanLeavesTheArchiveAsItWasOrCleansItWholeWhicheverCallFails) {
  expect_clean_whole_or_not_at_all(false);
}

TEST(Faults, ACleanThatStoresItsAdLeavesTheArchiveOrCleansItWithTheCopyWhole) {
  expect_clean_whole_or_not_at_all(true);
}

TEST(Faults, ACleanOfAnAdInsideAnArchiveInsideLeavesTheUploadOrCleansItWhole) {
  expect_clean_whole_or_not_at_all(true, true);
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
  expect_calls_of(reference.made, {HostCall::kWrite, HostCall::kSync});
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

// ---- db add, merge, remove and discover --add ---------------------------------

// Both records, sorted by CRC-32: the master after an add or a merge, and
// before a remove.
std::string both_records() {
  const Record added = {crc32_of(kAd), 300}, old = {crc32_of(kOld), 400};
  return added.first < old.first ? database_of_records({added, old}) : database_of_records({old, added});
}

// The ad's fingerprint as db list prints it.
std::string ad_fingerprint() {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:300", static_cast<unsigned>(crc32_of(kAd)));
  return text;
}

// The files of a rewrite of the master: the master (carrying kXattrName
// where the file system has attributes), and what the action takes.
struct DbSetup : Setup {
  bool xattrs = false;  // the master carries kXattrName
  explicit DbSetup(DbAction action) {
    put_file(dir / "ads.db", before(action));
    xattrs = put_xattr(dir / "ads.db");
    put_file(dir / "NEW.AD", kAd);
    put_file(dir / "other.db", database_of({kAd}));
    configure("");
    options.command = kDbCommand;
    options.action = action;
    options.operands = {action == kDbAdd ? dir / "NEW.AD" : action == kDbMerge ? dir / "other.db" : ad_fingerprint()};
  }
  // The calls a rewrite of the master makes at least, and the master before
  // and after the action.
  static constexpr std::initializer_list<HostCall> kRewriteCalls = {HostCall::kWrite, HostCall::kSync, HostCall::kChmod};
  static std::string before(DbAction action) { return action == kDbRemove ? both_records() : database_of({kOld}); }
  static std::string after(DbAction action) { return action == kDbRemove ? database_of({kOld}) : both_records(); }
  Ran run(long n, int error) {
    return run_failing(n, error, [this] { return run_db(options, *settings); });
  }
};

// An add where there is no master yet: the first one is made new, never
// over a file that another run has made meanwhile.
struct FirstMasterSetup : DbSetup {
  FirstMasterSetup() : DbSetup(kDbAdd) {
    unlink((dir / "ads.db").c_str());
    xattrs = false;
  }
  static constexpr std::initializer_list<HostCall> kRewriteCalls = {HostCall::kWrite, HostCall::kSync};
  static std::string before(DbAction) { return "<missing>"; }
  static std::string after(DbAction) { return database_of_records({{crc32_of(kAd), 300}}); }
};

// A discover --add over two archives that hold the ad: it is found in
// both, and added.
struct DiscoverSetup : DbSetup {
  DiscoverSetup() : DbSetup(kDbDiscover) {
    mkdir((dir / "up").c_str(), 0755);
    put_file(dir / "up/a.zip", stored_zip({{"A.TXT", "the first upload\r\n"}, {"AD.BIN", kAd}}));
    put_file(dir / "up/b.zip", stored_zip({{"B.TXT", "the second upload\r\n"}, {"AD.BIN", kAd}}));
    options.operands = {dir / "up"};
    options.min_archives = 2;
    options.jobs = 1;
    options.add = true;
  }
};

// How a run that rewrites the master ended: the master as it was and
// kExitTrouble up to the rename that publishes the new one, the new one
// (its attribute kept) and kExitClean after it (only the directory's flush
// is left then). A failure within the first `walking` calls (what discover
// does before its rewrite) may end either way, but with a master whole.
template <typename Setup>
void expect_master_rewritten_whole_or_not_at_all(const std::function<Setup()>& fresh, long walking = 0) {
  Setup first = fresh();
  const Ran reference = first.run(0, 0);
  ASSERT_EQ(reference.code, kExitClean) << reference.printed;
  const DbAction action = first.options.action;
  const std::string rewritten = get_file(first.dir / "ads.db");
  ASSERT_EQ(rewritten, Setup::after(action));
  const long published = last_of(reference.made, HostCall::kRename);
  ASSERT_GT(published, walking);
  expect_calls_of(reference.made, Setup::kRewriteCalls);
  // The master has no ACL: one that the new file took from its directory is taken off.
  if (first.xattrs) {
    expect_calls_of(reference.made, kXattrCalls);
    expect_calls_of(reference.made, {HostCall::kDropXattr});
  }
  for (const int error : kErrors) {
    for (long n = 1; n <= static_cast<long>(reference.made.size()); ++n) {
      Setup s = fresh();
      const Ran r = s.run(n, error);
      SCOPED_TRACE(trace(n, reference, error, r));
      ASSERT_NE(r.failed, HostCall::kAnyCall);
      const std::string master =
          which(get_file(s.dir / "ads.db"), {{"original", Setup::before(action)}, {"rewritten", rewritten}});
      if (n <= walking) {
        EXPECT_TRUE(r.code == kExitClean || r.code == kExitTrouble) << r.code;
        EXPECT_TRUE(master == "original" || master == "rewritten") << master;
      } else if (n <= published) {
        EXPECT_EQ(r.code, kExitTrouble);
        EXPECT_EQ(master, "original");
      } else {
        EXPECT_EQ(r.code, kExitClean);
        EXPECT_EQ(master, "rewritten");
      }
      if (s.xattrs) {
        EXPECT_EQ(xattr_of(s.dir / "ads.db"), kXattrValue);
      }
      EXPECT_EQ(get_file(s.dir / "other.db"), database_of({kAd}));
      EXPECT_EQ(run_names_in(s.dir.path), "");
    }
  }
}

TEST(Faults, ADbAddRewritesTheMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all<DbSetup>([] { return DbSetup(kDbAdd); });
}

TEST(Faults, ADbAddMakesTheFirstMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all<FirstMasterSetup>([] { return FirstMasterSetup(); });
}

TEST(Faults, ADbMergeRewritesTheMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all<DbSetup>([] { return DbSetup(kDbMerge); });
}

TEST(Faults, ADbRemoveRewritesTheMasterWholeOrNotAtAllWhicheverCallFails) {
  expect_master_rewritten_whole_or_not_at_all<DbSetup>([] { return DbSetup(kDbRemove); });
}

TEST(Faults, ADiscoverAddRewritesTheMasterWholeOrNotAtAllWhicheverCallFails) {
  // The calls of the same discover without --add: all it does before the rewrite.
  DiscoverSetup listing;
  listing.options.add = false;
  const Ran listed = listing.run(0, 0);
  ASSERT_EQ(listed.code, kExitClean) << listed.printed;
  ASSERT_EQ(get_file(listing.dir / "ads.db"), database_of({kOld}));
  expect_master_rewritten_whole_or_not_at_all<DiscoverSetup>([] { return DiscoverSetup(); },
                                                             static_cast<long>(listed.made.size()));
}

}  // namespace
