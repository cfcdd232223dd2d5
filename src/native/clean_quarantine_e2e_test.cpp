// purgex clean as an upload tester, seen from outside: an upload that is
// not accepted is moved into the --quarantine directory with its NAME.why
// (on the same file system and across two), a name that says archive over
// something else is refused, and the directories a run writes in are
// checked before anything is examined.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"

namespace {

// What a truncated ZIP holds: the magic of a local header, then nothing.
const char kDamaged[] = "PK\x03\x04 cut short";

struct QuarantineDir {
  ScratchDir dir;
  explicit QuarantineDir(const std::string& extra_config = "") {
    make_dir(dir / "up");
    make_dir(dir / "q");
    put_file(dir / "ads.db", database_of({kFingerprinted}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "p.cfg",
             "ADS_DB ads.db\nNAME_LIST names.lst\nKEYWORDS alpha,beta,gamma,delta,omega\n" + extra_config);
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"clean", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  RunResult scan(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "-c", "p.cfg"});
    return run_program_in(native_binary(), args, dir.path);
  }
  std::string python(const std::string& script) { return run_python(dir.path, kZipPrelude + script); }
  // Writes up/NAME, a ZIP of an ad and a kept member.
  void upload_with_ad(const std::string& name) {
    python("make('up/" + name + "', [('ad.txt', " + py_bytes(keyword_text(60)) + "), ('keep.txt', b'k' * 40)])\n");
  }
  std::string members(const std::string& archive) {
    return python("print(zipfile.ZipFile('" + archive + "').namelist())\n");
  }
};

// The names in dir but "." and "..", sorted, one a line.
std::string names(const std::string& dir) {
  std::set<std::string> sorted;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d == nullptr ? nullptr : readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") sorted.insert(e->d_name);
  if (d != nullptr) closedir(d);
  std::string out;
  for (const std::string& name : sorted) out += name + "\n";
  return out;
}

// The note as written, its time and absolute path made fixed.
std::string fixed_note(const std::string& note) {
  const std::regex time("time: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [-+][0-9]{4}\n");
  return std::regex_replace(std::regex_replace(note, time, "time: T\n"), std::regex("file: /[^\n]*/up/"),
                            "file: /D/up/");
}

TEST(CleanQuarantineE2e, ARefusedUploadIsMovedWithItsWhyAndTheLinesSayWhere) {
  QuarantineDir c;
  put_file(c.dir / "up/t.zip", kDamaged);
  const RunResult r = c.run({"--quarantine", "q", "up/t.zip"});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string line =
      "purgex: up/t.zip: refused: damaged: no end of central directory record: truncated; quarantined as q/t.zip\n";
  EXPECT_EQ(r.err, line);
  EXPECT_EQ(names(c.dir / "up"), "");
  EXPECT_EQ(names(c.dir / "q"), "t.zip\nt.zip.why\n");
  EXPECT_EQ(get_file(c.dir / "q/t.zip"), kDamaged);
  EXPECT_EQ(fixed_note(get_file(c.dir / "q/t.zip.why")),
            "file: /D/up/t.zip\n"
            "reason: damaged: no end of central directory record: truncated\n"
            "time: T\n"
            "line: purgex: up/t.zip: refused: damaged: no end of central directory record: truncated\n");
  // The JSON says it too, for a quarantine given with its slash.
  put_file(c.dir / "up/u.zip", kDamaged);
  const RunResult json = c.run({"--json", "--quarantine", "q/", "up/u.zip"});
  EXPECT_EQ(json.status, 2);
  EXPECT_NE(json.out.find("{\"type\":\"archive\",\"path\":\"up/u.zip\",\"result\":\"refused\",\"ads\":0,"
                          "\"bytes_saved\":0,\"reason\":\"damaged: no end of central directory record: truncated\","
                          "\"quarantined\":\"q/u.zip\"}\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(get_file(c.dir / "q/u.zip"), kDamaged);
}

TEST(CleanQuarantineE2e, ANameAlreadyThereTakesTheNextNumberAndNothingThereIsReplaced) {
  QuarantineDir c;
  put_file(c.dir / "q/t.zip", "an earlier upload");
  put_file(c.dir / "q/t.zip.why", "its note");
  put_file(c.dir / "q/t.zip.1", "another earlier upload");
  put_file(c.dir / "q/t.zip.2.why", "a note whose file is gone");
  for (const char* expected : {"q/t.zip.2", "q/t.zip.3"}) {
    put_file(c.dir / "up/t.zip", kDamaged);
    const RunResult r = c.run({"-q", "--quarantine", "q", "up/t.zip"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("; quarantined as ") + expected + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(get_file(c.dir / expected), kDamaged);
    EXPECT_NE(get_file(c.dir / (std::string(expected) + ".why")).find("line: purgex: up/t.zip: refused:"),
              std::string::npos);
  }
  EXPECT_EQ(names(c.dir / "q"), "t.zip\nt.zip.1\nt.zip.2\nt.zip.2.why\nt.zip.3\nt.zip.3.why\nt.zip.why\n");
  EXPECT_EQ(get_file(c.dir / "q/t.zip"), "an earlier upload");
  EXPECT_EQ(get_file(c.dir / "q/t.zip.why"), "its note");
  EXPECT_EQ(get_file(c.dir / "q/t.zip.1"), "another earlier upload");
}

// A checker script that exits with the code in the file "code".
const char kChecker[] = "#!/bin/sh\nexit $(cat \"$(dirname \"$0\")/code\")\n";

// The checker judges the cleaned archive: rejected (1), or unable to judge
// it (4), the cleaned archive goes; passed, it stays, as does one without
// an ad, and under --strict a refused one goes.
TEST(CleanQuarantineE2e, WhatTheCheckerDoesNotAcceptIsMovedAndWhatItAcceptsStays) {
  struct Case {
    const char* label;
    std::string checker;  // CHK_CMD_LINE
    const char* code;     // the checker's exit code
    int status;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"rejected", "./check.sh @FILE@", "1", 1, true},
      {"cannot start", "./missing @FILE@", "0", 4, true},
      {"passed", "./check.sh @FILE@", "0", 0, false},
      {"no checker", "", "0", 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    QuarantineDir c(k.checker.empty() ? "" : "CHK_CMD_LINE " + k.checker + "\n");
    put_file(c.dir / "check.sh", kChecker, 0755);
    put_file(c.dir / "code", k.code);
    c.upload_with_ad("t.zip");
    const RunResult r = c.run({"--quarantine", "q", "up/t.zip"});
    EXPECT_EQ(r.status, k.status) << r.err;
    const std::string kept = k.moved ? "q/t.zip" : "up/t.zip";
    EXPECT_EQ(c.members(kept), "['keep.txt']\n");
    EXPECT_EQ(names(c.dir / "up"), k.moved ? "" : "t.zip\n");
    EXPECT_EQ(names(c.dir / "q"), k.moved ? "t.zip\nt.zip.why\n" : "");
    if (k.moved) {
      EXPECT_NE(r.err.find("; quarantined as q/t.zip\n"), std::string::npos) << r.err;
      EXPECT_NE(get_file(c.dir / "q/t.zip.why").find("\nline: " + r.err.substr(0, r.err.find("; quarantined")) + "\n"),
                std::string::npos)
          << get_file(c.dir / "q/t.zip.why");
    }
    if (k.status == 1) {
      EXPECT_NE(r.out.find(", quarantined as q/t.zip\n"), std::string::npos) << r.out;
    }
  }
  QuarantineDir c;
  c.python("make('up/fine.zip', [('keep.txt', b'k' * 40)])\n");
  EXPECT_EQ(c.run({"--quarantine", "q", "up/fine.zip"}).status, 0);
  EXPECT_EQ(names(c.dir / "up"), "fine.zip\n");
  EXPECT_EQ(names(c.dir / "q"), "");
}

TEST(CleanQuarantineE2e, ADryRunSaysWhereItWouldGoAndMovesNothing) {
  QuarantineDir c;
  put_file(c.dir / "up/t.zip", kDamaged);
  put_file(c.dir / "q/t.zip", "an earlier upload");
  const RunResult r = c.run({"-n", "--quarantine", "q", "up/t.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "purgex: up/t.zip: refused: damaged: no end of central directory record: truncated; would be "
            "quarantined as q/t.zip.1\n");
  const RunResult json = c.run({"-n", "--json", "--quarantine", "q", "up/t.zip"});
  EXPECT_NE(json.out.find(",\"would_quarantine\":\"q/t.zip.1\"}\n"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\"quarantined\""), std::string::npos) << json.out;
  EXPECT_EQ(get_file(c.dir / "up/t.zip"), kDamaged);
  EXPECT_EQ(names(c.dir / "q"), "t.zip\n");
}

// A directory on another file system: a tmpfs mounted in the scratch
// directory, else /dev/shm where it is one; "" when there is none.
struct OtherFileSystem {
  std::string path;
  bool mounted = false;
  explicit OtherFileSystem(const ScratchDir& dir) {
    const std::string mount_point = dir / "other";
    make_dir(mount_point);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") == 0) {
      path = mount_point;
      mounted = true;
      return;
    }
    struct stat here {}, shm {};
    char name[] = "/dev/shm/purgex-quarantine-XXXXXX";
    if (stat(dir.path.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
        mkdtemp(name) != nullptr)
      path = name;
  }
  ~OtherFileSystem() {
    if (mounted) umount(path.c_str());
    else if (!path.empty()) run_command("rm -rf '" + path + "'");
  }
};

TEST(CleanQuarantineE2e, AQuarantineOnAnotherFileSystemGetsAWholeCopyAndTheUploadGoes) {
  QuarantineDir c;
  OtherFileSystem other(c.dir);
  if (other.path.empty()) GTEST_SKIP() << "no other file system here: cannot mount a tmpfs, /dev/shm is this one";
  const std::string big = std::string(kDamaged) + std::string(300000, 'z');
  put_file(c.dir / "up/t.zip", big);
  put_file(other.path + "/t.zip", "an earlier upload");
  const RunResult r = c.run({"--quarantine", other.path, "up/t.zip"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("; quarantined as " + other.path + "/t.zip.1\n"), std::string::npos) << r.err;
  EXPECT_EQ(get_file(other.path + "/t.zip.1"), big);
  EXPECT_EQ(get_file(other.path + "/t.zip"), "an earlier upload");
  EXPECT_EQ(names(other.path), "t.zip\nt.zip.1\nt.zip.1.why\n");  // no temporary file left
  EXPECT_EQ(names(c.dir / "up"), "");
}

// An upload left unfinished by a full disk may be fine: it stays.
TEST(CleanQuarantineE2e, AnUploadThatCouldNotBeFinishedForAFullDiskStays) {
  QuarantineDir c;
  const std::string disk = c.dir / "disk";
  make_dir(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  c.python("import random\nrandom.seed(7)\n"
           "make('disk/t.zip', [('d%d.bin' % i, random.randbytes(50000), STORED) for i in range(12)] + [('ad.txt', " +
           py_bytes(keyword_text(100)) + ")])\n");
  const std::string before = get_file(disk + "/t.zip");
  const RunResult r = c.run({"--quarantine", "q", "disk/t.zip"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err.find("quarantine"), std::string::npos) << r.err;
  EXPECT_EQ(get_file(disk + "/t.zip"), before);
  EXPECT_EQ(names(c.dir / "q"), "");
  umount(disk.c_str());
}

// The extension of a format purgex reads over bytes that hold no archive is
// refused, named or found under a DIR; over an archive of another format it
// is that archive; an empty LHA archive (one 0 byte) is an archive.
TEST(CleanQuarantineE2e, ANameThatSaysArchiveOverNoArchiveIsRefused) {
  QuarantineDir c;
  put_file(c.dir / "up/GAME.ZIP", "MZ a program, not an archive");
  put_file(c.dir / "up/notes.Tar.Gz", "plain text");
  put_file(c.dir / "up/empty.lzh", std::string(1, '\0'));
  put_file(c.dir / "up/readme.txt", "plain text, examined as one file");
  c.upload_with_ad("zip.lzh");
  const RunResult r = c.run({"up/GAME.ZIP", "up/notes.Tar.Gz", "up/empty.lzh", "up/readme.txt", "up/zip.lzh"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err,
            "purgex: up/GAME.ZIP: refused: named .ZIP but holds no ZIP archive\n"
            "purgex: up/notes.Tar.Gz: refused: named .Tar.Gz but holds no tar archive\n");
  EXPECT_NE(r.out.find("up/zip.lzh: cleaned, 1 ad removed"), std::string::npos) << r.out;
  EXPECT_EQ(c.members("up/zip.lzh"), "['keep.txt']\n");
  EXPECT_EQ(c.run({"up/empty.lzh"}).status, 0);
  EXPECT_EQ(c.run({"up/readme.txt"}).status, 0);
  const RunResult walked = c.run({"-v", "--quarantine", "q", "up"});
  EXPECT_EQ(walked.status, 2);
  EXPECT_NE(walked.err.find("purgex: up/GAME.ZIP: refused: named .ZIP but holds no ZIP archive; quarantined as "
                            "q/GAME.ZIP\n"),
            std::string::npos)
      << walked.err;
  EXPECT_NE(walked.out.find("up/readme.txt: skipped"), std::string::npos) << walked.out;
  EXPECT_EQ(names(c.dir / "up"), "empty.lzh\nreadme.txt\nzip.lzh\n");
  EXPECT_EQ(names(c.dir / "q"), "GAME.ZIP\nGAME.ZIP.why\nnotes.Tar.Gz\nnotes.Tar.Gz.why\n");
}

// Before anything is examined: each directory the run writes in, by the
// key or option that names it; a dry run exits as the real run would.
TEST(CleanQuarantineE2e, ADirectoryTheRunWritesInThatIsMissingGives3BeforeAnythingIsExamined) {
  struct Case {
    const char* label;
    std::string config;                 // more configuration
    std::vector<std::string> options;   // more options of clean
    const char* error;                  // "" when the run goes on
  };
  const std::vector<Case> cases = {
      {"storage missing", "STORAGE_DIR gone/\nDB_DISP Store\n", {},
       "purgex: STORAGE_DIR gone/: the directory does not exist\n"},
      {"storage a file", "STORAGE_DIR a.file/\nNAME_DISP Store\n", {},
       "purgex: STORAGE_DIR a.file/: not a directory\n"},
      {"storage never stored in", "STORAGE_DIR gone/\nDB_DISP Delete\nNAME_DISP Delete\nKEYWORD_DISP Delete\n", {},
       ""},
      {"log directory missing", "LOG_FILE gone/clean.log\n", {},
       "purgex: LOG_FILE gone/clean.log: the directory does not exist\n"},
      {"log a directory", "LOG_FILE q\n", {}, "purgex: p.cfg: LOG_FILE 'q': a directory, not a regular file\n"},
      {"quarantine missing", "", {"--quarantine", "gone"},
       "purgex: --quarantine gone/: the directory does not exist\n"},
      {"quarantine a file", "", {"--quarantine", "a.file"}, "purgex: --quarantine a.file/: not a directory\n"},
      {"all there", "STORAGE_DIR q/\nDB_DISP Store\nLOG_FILE q/clean.log\n", {"--quarantine", "q"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    QuarantineDir c(k.config);
    put_file(c.dir / "a.file", "");
    c.upload_with_ad("t.zip");
    const std::string before = get_file(c.dir / "up/t.zip");
    for (const bool dry : {true, false}) {
      std::vector<std::string> args = k.options;
      if (dry) args.push_back("-n");
      args.push_back("up/t.zip");
      const RunResult r = c.run(args);
      EXPECT_EQ(r.status, k.error[0] != '\0' ? 3 : 0) << dry << r.err;
      EXPECT_EQ(r.err, k.error) << dry;
      if (k.error[0] != '\0') {
        EXPECT_EQ(r.out, "") << dry;
      }
      if (k.error[0] != '\0' || dry) {
        EXPECT_EQ(get_file(c.dir / "up/t.zip"), before) << dry;
      }
    }
  }
  // scan checks the same directories (and takes no quarantine).
  QuarantineDir c("STORAGE_DIR gone/\nDB_DISP Store\n");
  put_file(c.dir / "up/known.bin", kFingerprinted);
  const RunResult r = c.scan({"up"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "purgex: STORAGE_DIR gone/: the directory does not exist\n");
  EXPECT_EQ(get_file(c.dir / "up/known.bin"), kFingerprinted);
  // With --list a scan stores nothing, so needs no storage.
  EXPECT_EQ(c.scan({"--list", "ads.txt", "up"}).status, 1);
}

// A directory that takes no writes: a read-only tmpfs (as root, the only
// way the access check says no).
TEST(CleanQuarantineE2e, AQuarantineThatTakesNoWritesGives3) {
  QuarantineDir c;
  const std::string ro = c.dir / "ro";
  make_dir(ro);
  if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  put_file(c.dir / "up/t.zip", kDamaged);
  const RunResult r = c.run({"--quarantine", "ro", "up/t.zip"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "purgex: --quarantine ro/: the directory is not writable: Read-only file system\n");
  EXPECT_EQ(get_file(c.dir / "up/t.zip"), kDamaged);
  umount(ro.c_str());
}

}  // namespace
