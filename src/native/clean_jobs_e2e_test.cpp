// purgex clean with many workers at once: every archive cleaned in its own
// temporary file, every stored copy under a number of its own, the session
// log whole. Built with ThreadSanitizer (.ci/run), a race among the workers
// fails the run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "clean_content.h"
#include "e2e_support.h"
#include "zip_python.h"

namespace {

constexpr int kArchives = 12;

// The names in dir, but "." and "..".
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d == nullptr ? nullptr : readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

TEST(CleanJobsE2e, ArchivesCleanedAtOnceAreEachCleanedStoredAndLogged) {
  ScratchDir dir;
  make_dir(dir / "up");
  make_dir(dir / "store");
  put_file(dir / "ads.db", database_of({kFingerprinted}));
  put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
  put_file(dir / "p.cfg", "ADS_DB ads.db\nNAME_LIST names.lst\nSTORAGE_DIR store/\nLOG_FILE clean.log\n"
                          "DB_DISP Store\n");
  run_python(dir.path, kZipPrelude + std::string("FINGER = ") + py_bytes(kFingerprinted) +
                           "\nfor i in range(" + std::to_string(kArchives) + "):\n"
                           "    make('up/a%02d.zip' % i, [('goldbbs.nfo', b'ad %02d' % i), ('known.bin', FINGER),"
                           " ('keep.txt', b'kept %02d ' % i * 20)])\n");
  const RunResult r = run_program_in(native_binary(), {"clean", "-c", "p.cfg", "-q", "-j", "6", "-r", "up"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::set<std::string> archives;
  for (int i = 0; i < kArchives; ++i) {
    const std::string name = (i < 10 ? "a0" : "a") + std::to_string(i) + ".zip";
    archives.insert(name);
    EXPECT_EQ(run_python(dir.path, std::string(kZipPrelude) + "z = zipfile.ZipFile('up/" + name +
                                       "')\nassert z.testzip() is None\nprint(z.namelist())\n"),
              "['keep.txt']\n")
        << name;
  }
  EXPECT_EQ(names_in(dir / "up"), archives);  // no temporary file left behind

  // Two copies of each archive's ads, each under a number of its own.
  const std::set<std::string> stored = names_in(dir / "store");
  EXPECT_EQ(stored.size(), 2u * kArchives);
  std::map<std::string, int> copies;
  for (const std::string& name : stored) ++copies[get_file(dir / ("store/" + name))];
  EXPECT_EQ(copies[kFingerprinted], kArchives);
  for (int i = 0; i < kArchives; ++i) {
    const std::string ad = std::string(i < 10 ? "ad 0" : "ad ") + std::to_string(i);
    EXPECT_EQ(copies[ad], 1) << ad;
  }

  const std::string log = get_file(dir / "clean.log");
  size_t processed = 0;
  for (size_t at = log.find("   Processing 'up/"); at != std::string::npos; at = log.find("   Processing 'up/", at + 1))
    ++processed;
  EXPECT_EQ(processed, static_cast<size_t>(kArchives)) << log;
}

}  // namespace
