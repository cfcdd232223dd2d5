// The checker of purgex clean seen from outside: CHK_CMD_LINE scripts that
// pass, reject, fail, are killed or do not exist, run by the real program
// on an archive cleaned first (or one without ads), and what the run then
// prints, writes as JSON, logs, counts and exits with.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"

namespace {

const char kScannerError[] = "LibClamAV Error: cli_loaddb(): No supported database files found in /var/lib/clamav";

struct Case {
  const char* what;
  const char* script;   // the checker's body after "#!/bin/sh"; null: no such program
  bool ad;              // the archive holds an ad, removed before the checker runs
  int status;           // purgex's exit code
  const char* result;   // the archive's result, as both printers give it
  std::string answer;   // the checker's answer
  std::string reason;   // the archive's reason ("" for none)
  std::string checker_err;  // what the checker itself wrote to stderr (or its stdout)
  std::string error;    // purgex's own stderr line ("" for none)
};

// A scratch directory with up/t.zip, a checker and a configuration logging
// to clean.log.
struct CheckerDir {
  ScratchDir dir;
  explicit CheckerDir(const Case& k) {
    make_dir(dir / "up");
    put_file(dir / "ads.db", database_of({}));
    put_file(dir / "check.sh", std::string("#!/bin/sh\n") + (k.script != nullptr ? k.script : ""), 0755);
    put_file(dir / "p.cfg", std::string("ADS_DB ads.db\nKEYWORDS alpha,beta,gamma,delta,omega\nLOG_FILE clean.log\n") +
                                "CHK_CMD_LINE " + (k.script != nullptr ? "./check.sh" : "./missing") + " @FILE@\n");
    const std::string ad = k.ad ? "('ad.txt', " + py_bytes(keyword_text(60)) + "), " : "";
    run_python(dir.path, kZipPrelude + ("make('up/t.zip', [" + ad + "('keep.txt', b'k' * 40)])\n"));
  }
  RunResult clean(const std::string& flag) {
    std::vector<std::string> args = {"clean", "-c", "p.cfg", "up/t.zip"};
    if (!flag.empty()) args.insert(args.begin() + 1, flag);
    return run_program_in(native_binary(), args, dir.path);
  }
};

// The output with the summary's seconds set to 0, and left out of JSON.
std::string without_seconds(const std::string& out) {
  const std::string human = std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ seconds"), "0 seconds");
  return std::regex_replace(human, std::regex(",\"seconds\":[0-9.]+"), "");
}

TEST(CheckerE2e, OnlyExitOneRejectsAndAFailedCheckerSaysTheArchiveWasCleaned) {
  const std::string failed = "the checker failed: exit 2: " + std::string(kScannerError);
  const std::string failing = "echo '" + std::string(kScannerError) + "' >&2\necho 'ERROR: no database' >&2\nexit 2\n";
  const std::string stderr_lines = std::string(kScannerError) + "\nERROR: no database\n";
  const std::vector<Case> cases = {
      {"passes", "exit 0\n", true, 0, "cleaned", "passed (exit 0)", "", "", ""},
      {"rejects", "echo \"$1: Eicar-Signature FOUND\"\nexit 1\n", true, 1, "rejected", "rejected (exit 1)", "exit 1",
       "@FILE@: Eicar-Signature FOUND\n", "cleaned; rejected by the checker: exit 1"},
      {"fails", failing.c_str(), true, 4, "checker failed", "failed (exit 2: " + std::string(kScannerError) + ")",
       "exit 2: " + std::string(kScannerError), stderr_lines, "cleaned; " + failed},
      {"is killed", "kill -9 $$\n", true, 4, "checker failed", "failed (killed by signal 9)", "killed by signal 9", "",
       "cleaned; the checker failed: killed by signal 9"},
      {"is missing", nullptr, true, 4, "checker failed", "failed (cannot start: No such file or directory)",
       "cannot start: No such file or directory", "",
       "cleaned; the checker failed: cannot start: No such file or directory"},
      {"fails on an archive without ads", failing.c_str(), false, 4, "checker failed",
       "failed (exit 2: " + std::string(kScannerError) + ")", "exit 2: " + std::string(kScannerError), stderr_lines,
       failed},
      {"rejects an archive without ads", "exit 1\n", false, 1, "rejected", "rejected (exit 1)", "exit 1", "",
       "rejected by the checker: exit 1"},
  };
  for (const Case& k : cases) {
    for (const bool json : {false, true}) {
      CheckerDir d(k);
      const long before = static_cast<long>(get_file(d.dir / "up/t.zip").size());
      const RunResult r = d.clean(json ? "--json" : "");
      const std::string saved = std::to_string(before - static_cast<long>(get_file(d.dir / "up/t.zip").size()));
      EXPECT_EQ(r.status, k.status) << k.what << r.err;
      // The ad is gone whatever the checker said, and the run says so.
      EXPECT_EQ(run_python(d.dir.path, "import zipfile\nprint(zipfile.ZipFile('up/t.zip').namelist())\n"),
                "['keep.txt']\n")
          << k.what;
      EXPECT_EQ(saved == "0", !k.ad) << k.what;
      char* real = realpath((d.dir / "up/t.zip").c_str(), nullptr);
      const std::string path = real;
      free(real);
      std::string checker_err = k.checker_err;
      if (checker_err.find("@FILE@") != std::string::npos) checker_err.replace(0, 6, path);
      EXPECT_EQ(r.err, checker_err + (k.error.empty() ? "" : "purgex: up/t.zip: " + k.error + "\n")) << k.what;
      const bool accepted = k.status == 0;
      const long unfinished = k.status == 4 ? 1 : 0;
      const long rejected = k.status == 1 ? 1 : 0;
      const std::string ads = k.ad ? "1" : "0";
      if (json) {
        std::string archive = std::string("{\"type\":\"archive\",\"path\":\"up/t.zip\",\"result\":\"") + k.result +
                              "\",\"ads\":" + ads + ",\"bytes_saved\":" + saved;
        if (!k.reason.empty()) archive += ",\"reason\":\"" + k.reason + "\"";
        archive += ",\"checker\":\"" + k.answer + "\"";
        if (!accepted) archive += std::string(",\"cleaned\":") + (k.ad ? "true" : "false");
        const std::string ad_line =
            k.ad ? "{\"type\":\"ad\",\"archive\":\"up/t.zip\",\"member\":\"ad.txt\",\"size\":60,\"match\":\"keyword\","
                   "\"keyword_set\":1,\"action\":\"removed\"}\n"
                 : "";
        EXPECT_EQ(without_seconds(r.out),
                  ad_line + archive + "}\n{\"type\":\"summary\",\"archives\":1,\"cleaned\":" +
                      (accepted ? "1" : "0") + ",\"without_ads\":0,\"refused\":0,\"unfinished\":" +
                      std::to_string(unfinished) + ",\"rejected\":" + std::to_string(rejected) +
                      ",\"kept\":0,\"ads_kept\":0,\"deleted\":0,\"not_examined\":0,\"ads\":" + ads + ",\"bytes_saved\":" + saved +
                      ",\"dry_run\":false}\n")
            << k.what;
      } else {
        const std::string ad_line = k.ad ? "up/t.zip:ad.txt: keyword match (set 1), removed\n" : "";
        const std::string removed = k.ad ? ", 1 ad removed, " + saved + " bytes saved" : "";
        const std::string listed = unfinished != 0 ? "\n  up/t.zip: " + k.error : "";
        EXPECT_EQ(without_seconds(r.out),
                  ad_line + "up/t.zip: " + k.result + removed + ", checker: " + k.answer + "\n1 archive: " +
                      (accepted ? "1" : "0") + " cleaned, 0 without ads, 0 refused, " + std::to_string(unfinished) +
                      " not finished, " + std::to_string(rejected) + " rejected; " + ads + " ads removed, " + saved +
                      " bytes saved, 0 seconds" + listed + "\n")
            << k.what;
      }
      // The ads removed are logged, whatever the checker said.
      const std::string log = get_file(d.dir / "clean.log");
      ASSERT_GE(log.size(), 80u) << k.what;
      EXPECT_EQ(log.substr(80), crlf("   Processing 'up/t.zip' for BBS ads...\n" +
                                     std::string(k.ad ? "      Keyword set #1 match:  up/t.zip:ad.txt deleted\n" : "") +
                                     "   Total files checked:  " + (k.ad ? "2" : "1") + "  BBS ads found:  " + ads +
                                     "\n"))
          << k.what;
    }
  }
}

}  // namespace
