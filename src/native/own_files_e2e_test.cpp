// The run's own files seen from outside: the configuration, the database,
// the name list, the log, the list file and the stored copies are never
// examined, deleted, counted or listed over, whatever path names them; they
// are read only when they are regular files, never waited on, and no
// further than their format holds; the storage's stale temporary copies go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

const std::string kKeywords = "alpha beta gamma delta omega";
const std::string kConfig = "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n";

// Text with the five keywords of the configuration, padded with 'x' to size.
std::string keyword_text(size_t size) { return kKeywords + std::string(size - kKeywords.size(), 'x'); }

const std::string kFingerprinted(300, 'f');

std::string without_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds|\"seconds\":[0-9.]+"), "0 seconds");
}

// A directory with a configuration (kConfig and extra lines), its database,
// name list and an upload directory holding one ad.
struct RunDir {
  ScratchDir dir;
  explicit RunDir(const std::string& extra_config = "") {
    make_dir(dir / "up");
    put_file(dir / "ads.db", database_of({kFingerprinted}));
    put_file(dir / "names.lst", "ADVERT.TXT\r\n");
    put_file(dir / "p.cfg", kConfig + extra_config);
    put_file(dir / "up/ad.txt", keyword_text(40));
  }
  RunResult run(const std::vector<std::string>& args) { return run_program_in(native_binary(), args, dir.path); }
};

TEST(NativeOwnFiles, AListThatIsOneOfTheRunsFilesIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    std::string list;    // the --list value
    std::string target;  // the run's file it names, "" when none exists
    std::string reason;
  };
  const Case cases[] = {
      {"the database by another path", "./ads.db", "ads.db", "the run's own database"},
      {"the name list by a hard link", "names.hard", "names.lst", "the run's own name list"},
      {"the log by a symbolic link", "log.link", "scan.log", "the run's own log"},
      {"the configuration", "p.cfg", "p.cfg", "the run's own configuration"},
      {"the log that is not made yet", "scan.log", "", "the run's own log"},
  };
  for (const Case& c : cases) {
    RunDir d("LOG_FILE scan.log\n");
    if (!c.target.empty()) put_file(d.dir / "scan.log", "an earlier session\r\n");
    ASSERT_EQ(link((d.dir / "names.lst").c_str(), (d.dir / "names.hard").c_str()), 0);
    ASSERT_EQ(symlink("scan.log", (d.dir / "log.link").c_str()), 0);
    const std::string before = c.target.empty() ? "" : get_file(d.dir / c.target);
    const RunResult r = d.run({"scan", "-c", "p.cfg", "--list", c.list, "up"});
    EXPECT_EQ(r.status, 3) << c.what;
    EXPECT_EQ(r.err, "purgex: " + c.list + ": cannot create the list: it is " + c.reason + "\n") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.target.empty()) EXPECT_FALSE(file_exists(d.dir / "scan.log")) << c.what;
    else EXPECT_EQ(get_file(d.dir / c.target), before) << c.what;
    EXPECT_TRUE(file_exists(d.dir / "up/ad.txt")) << c.what;
  }
}

TEST(NativeOwnFiles, AScanOverTheRunsOwnFilesSkipsEachByIdentity) {
  // Everything lies under the scanned tree, and each would be an ad: the
  // configuration and the log hold the keywords, the database and the name
  // list are named in the name list, the stored copy is an ad's copy.
  ScratchDir dir;
  make_dir(dir / "store");
  make_dir(dir / "old");
  put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n"
                          "LOG_FILE scan.log\nSTORAGE_DIR store/\n");
  put_file(dir / "ads.db", database_of({}));
  put_file(dir / "names.lst", "ADS.DB\nNAMES.LST\n");
  put_file(dir / "scan.log", "      Keyword set #1 match:  " + kKeywords + ".txt stored as BBS_AD.001\r\n");
  put_file(dir / "store/BBS_AD.001", keyword_text(30));
  ASSERT_EQ(link((dir / "p.cfg").c_str(), (dir / "old/p.bak").c_str()), 0);
  put_file(dir / "a.txt", keyword_text(40));
  put_file(dir / "store/upload.txt", keyword_text(45));  // no stored copy's name: examined
  const std::string config = get_file(dir / "p.cfg"), log = get_file(dir / "scan.log");
  const RunResult r = run_program_in(native_binary(), {"scan", "-c", "p.cfg", "-r", "-v", "."}, dir.path);
  EXPECT_EQ(r.status, 1) << r.err;
  // The copy that the run stores is skipped too when the walk comes to it.
  EXPECT_EQ(without_seconds(r.out),
            "./a.txt: keyword match (set 1), deleted (stored as BBS_AD.002)\n"
            "./ads.db: skipped, the run's own database\n"
            "./names.lst: skipped, the run's own name list\n"
            "./old/p.bak: skipped, the run's own configuration\n"
            "./p.cfg: skipped, the run's own configuration\n"
            "./scan.log: skipped, the run's own log\n"
            "./store/BBS_AD.001: skipped, the run's own stored copy\n"
            "./store/BBS_AD.002: skipped, the run's own stored copy\n"
            "./store/upload.txt: keyword match (set 1), deleted (stored as BBS_AD.003)\n"
            "2 files examined, 2 ads, 85 bytes freed, 0 seconds\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(get_file(dir / "p.cfg"), config);
  EXPECT_EQ(get_file(dir / "ads.db"), database_of({}));
  EXPECT_EQ(get_file(dir / "names.lst"), "ADS.DB\nNAMES.LST\n");
  EXPECT_EQ(get_file(dir / "scan.log").substr(0, log.size()), log);
  EXPECT_EQ(get_file(dir / "store/BBS_AD.001"), keyword_text(30));
  EXPECT_EQ(get_file(dir / "store/BBS_AD.002"), keyword_text(40));
  EXPECT_EQ(get_file(dir / "store/BBS_AD.003"), keyword_text(45));
}

TEST(NativeOwnFiles, CleanAndDiscoverOverADirectorySkipTheRunsOwnFiles) {
  ScratchDir dir;
  put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nLOG_FILE clean.log\n");
  put_file(dir / "ads.db", database_of({kFingerprinted, std::string(400, 'g'), std::string(500, 'h')}));
  put_file(dir / "names.lst", "GOLDBBS.NFO\r\nfile_id.ad\r\n");
  put_file(dir / "clean.log", "an earlier session of a run\r\n");
  const RunResult clean = run_program_in(native_binary(), {"clean", "-c", "p.cfg", "-v", "."}, dir.path);
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(without_seconds(clean.out.substr(0, clean.out.find("0 archives"))),
            "./ads.db: skipped, the run's own database\n"
            "./clean.log: skipped, the run's own log\n"
            "./names.lst: skipped, the run's own name list\n"
            "./p.cfg: skipped, the run's own configuration\n");
  // None of them is a loose file of the base either.
  const RunResult discover =
      run_program_in(native_binary(), {"db", "discover", "-c", "p.cfg", "--json", "-r", "."}, dir.path);
  EXPECT_EQ(discover.status, 0) << discover.err;
  EXPECT_NE(discover.out.find("\"archives\":0,\"same_content\":0,\"loose_files\":0,"), std::string::npos)
      << discover.out;
}

TEST(NativeOwnFiles, TheFirstStoredCopySweepsTheStaleTemporaryCopiesOfTheStorage) {
  struct Case {
    std::vector<std::string> args;
    bool swept;
  };
  const Case cases[] = {
      {{"scan", "-c", "p.cfg", "up"}, true},
      {{"clean", "-c", "p.cfg", "up/ad.txt"}, true},
      {{"scan", "-c", "p.cfg", "-n", "up"}, false},  // a dry run stores nothing
  };
  for (const Case& c : cases) {
    RunDir d("STORAGE_DIR store/\n");
    make_dir(d.dir / "store");
    // What a store killed before its rename leaves: a copy no one holds.
    put_file(d.dir / "store/.purgex-a1B2c3", keyword_text(40));
    const RunResult r = d.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << r.err;
    EXPECT_NE(file_exists(d.dir / "store/.purgex-a1B2c3"), c.swept) << c.args[0];
    EXPECT_EQ(file_exists(d.dir / "store/BBS_AD.001"), c.swept) << c.args[0];
  }
}

TEST(NativeOwnFiles, ConfiguredFilesThatAreNotRegularAreRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    std::string config;  // after kConfig's ADS_DB line is replaced where the case sets its own
    std::vector<std::string> args;
    std::string err;
  };
  const std::string rest = "NAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n";
  const Case cases[] = {
      {"a device as the database", "ADS_DB /dev/zero\n" + rest, {"scan", "-c", "p.cfg", "up"},
       "purgex: p.cfg: ADS_DB '/dev/zero': a device, not a regular file\n"},
      {"a device as the database of db list", "ADS_DB /dev/zero\n", {"db", "list", "-c", "p.cfg"},
       "purgex: p.cfg: ADS_DB '/dev/zero': a device, not a regular file\n"},
      {"a directory as the database", "ADS_DB up\n" + rest, {"clean", "-c", "p.cfg", "up"},
       "purgex: p.cfg: ADS_DB 'up': a directory, not a regular file\n"},
      {"a fifo as the name list", "ADS_DB ads.db\nNAME_LIST names.fifo\n", {"scan", "-c", "p.cfg", "up"},
       "purgex: p.cfg: NAME_LIST 'names.fifo': a fifo, not a regular file\n"},
      {"a fifo as the log", kConfig + "LOG_FILE log.fifo\n", {"scan", "-c", "p.cfg", "up"},
       "purgex: p.cfg: LOG_FILE 'log.fifo': a fifo, not a regular file\n"},
      {"a link to the log", kConfig + "LOG_FILE log.link\n", {"scan", "-c", "p.cfg", "up"},
       "purgex: p.cfg: LOG_FILE 'log.link': a symbolic link, never followed\n"},
      {"a dangling link as the log", kConfig + "LOG_FILE gone.link\n", {"clean", "-c", "p.cfg", "up"},
       "purgex: p.cfg: LOG_FILE 'gone.link': a symbolic link, never followed\n"},
      {"a fifo as the configuration", kConfig, {"scan", "-c", "cfg.fifo", "up"},
       "purgex: cfg.fifo: cannot read the configuration: a fifo, not a regular file\n"},
  };
  for (const Case& c : cases) {
    RunDir d;
    put_file(d.dir / "p.cfg", c.config);
    put_file(d.dir / "real.log", "another file\r\n");
    ASSERT_EQ(symlink("real.log", (d.dir / "log.link").c_str()), 0);
    ASSERT_EQ(symlink("made.log", (d.dir / "gone.link").c_str()), 0);
    for (const char* fifo : {"names.fifo", "log.fifo", "cfg.fifo"}) ASSERT_EQ(mkfifo((d.dir / fifo).c_str(), 0644), 0);
    const RunResult r = d.run(c.args);
    EXPECT_EQ(r.status, 3) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(file_exists(d.dir / "up/ad.txt")) << c.what;
    EXPECT_EQ(get_file(d.dir / "real.log"), "another file\r\n") << c.what;
    EXPECT_FALSE(file_exists(d.dir / "made.log")) << c.what;
  }
}

TEST(NativeOwnFiles, TheDatabaseIsReadNoFurtherThanItsLastRecordAndAHugeNameListIsRefusedUnread) {
  // A terabyte, nearly all of it a hole: only the header and the records
  // its count can tell are read.
  RunDir d;
  put_file(d.dir / "up/known.bin", kFingerprinted);
  {
    const Fd db(open((d.dir / "ads.db").c_str(), O_WRONLY));
    ASSERT_EQ(ftruncate(db.fd, off_t{1} << 40), 0);
  }
  const RunResult r = d.run({"scan", "-c", "p.cfg", "up"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(without_seconds(r.out),
            "up/ad.txt: keyword match (set 1), deleted\n"
            "up/known.bin: fingerprint match, deleted\n"
            "2 files examined, 2 ads, 340 bytes freed, 0 seconds\n");
  // More bytes than 2^31 - 1 reads of a line can hold.
  {
    const Fd names(open((d.dir / "names.lst").c_str(), O_WRONLY));
    ASSERT_EQ(ftruncate(names.fd, off_t{300} << 30), 0);
  }
  put_file(d.dir / "up/ad.txt", keyword_text(40));
  const RunResult refused = d.run({"scan", "-c", "p.cfg", "up"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, "purgex: p.cfg: NAME_LIST 'names.lst': larger than its format allows\n");
  EXPECT_TRUE(file_exists(d.dir / "up/ad.txt"));
}

}  // namespace
