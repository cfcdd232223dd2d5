// Many purgex db runs started at once on one master that does not exist
// yet: each run that says it recorded or merged a record leaves it in the
// master, and each one that did not failed with the documented words and
// exit status, never silently.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

constexpr int kRuns = 20;
constexpr int kRounds = 5;

const std::string kInUse = "purgex: ads.db: cannot read the ads database: in use by another program\n";
const std::string kMissing = "purgex: ads.db: cannot read the ads database: No such file or directory\n";

enum Kind { kAdd, kMerge, kDiscover };

// One run of the race: what it records and what it printed.
struct Run {
  Kind kind;
  Record record;   // the one record it brings
  int pid = -1;
  int status = -1;
  std::string out;  // stdout and stderr together
};

std::string text_of(const Record& r) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%u", r.first, static_cast<unsigned>(r.second));
  return text;
}

std::vector<std::string> fingerprints_of(const std::vector<Record>& records) {
  std::vector<std::string> texts;
  for (const Record& r : records) texts.push_back(text_of(r));
  return texts;
}

// The fingerprints of the records after a database's header, in file order.
std::vector<std::string> fingerprints_in(const std::string& database) {
  std::vector<Record> records;
  for (size_t at = 6; at + 6 <= database.size(); at += 6) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(database[at + i])); };
    records.emplace_back(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24,
                         static_cast<uint16_t>(byte(4) | byte(5) << 8));
  }
  return fingerprints_of(records);
}

// Run i's own input: an ad file, a database of its record, or a directory
// holding the ad as a loose file; its own content, so its own record.
std::vector<std::string> prepare(const ScratchDir& dir, int i, Run* run) {
  const std::string ad(40 + i, static_cast<char>('a' + i % 26));
  run->record = {crc32_of(ad), static_cast<uint16_t>(ad.size())};
  const std::string n = std::to_string(i);
  const std::vector<std::string> db = {native_binary(), "db", "-c", "p.cfg"};
  std::vector<std::string> command = db;
  switch (run->kind) {
    case kAdd:
      put_file(dir / ("ad" + n), ad);
      command.insert(command.end(), {"add", "ad" + n});
      break;
    case kMerge:
      put_file(dir / ("m" + n + ".db"), database_of({ad}));
      command.insert(command.end(), {"merge", "m" + n + ".db"});
      break;
    case kDiscover:
      make_dir(dir / ("d" + n));
      put_file(dir / ("d" + n + "/AD.TXT"), ad);
      command.insert(command.end(), {"discover", "--min-archives", "1", "--add", "d" + n});
      break;
  }
  return command;
}

// True when the run says its record is in the master; fails the test on
// an outcome that is neither that nor a documented failure.
bool says_recorded(const Run& run) {
  const std::string fingerprint = text_of(run.record);
  switch (run.kind) {
    case kAdd:
      if (run.status == 0) {
        EXPECT_EQ(run.out.substr(run.out.find(':')), ": recorded (" + fingerprint + ")\n");
        return true;
      }
      EXPECT_EQ(run.out, kInUse);
      break;
    case kMerge:
      if (run.status == 0) {
        EXPECT_EQ(run.out.substr(run.out.find(':')), ": merged (1 records)\n");
        return true;
      }
      // A merge needs a master: it may have started before any run made it.
      EXPECT_TRUE(run.out == kInUse || run.out == kMissing) << run.out;
      break;
    case kDiscover:
      if (run.status == 0) {
        EXPECT_NE(run.out.find("\n" + fingerprint + ": recorded\n"), std::string::npos) << run.out;
        return true;
      }
      EXPECT_NE(run.out.find(kInUse), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(": recorded"), std::string::npos) << run.out;
      break;
  }
  EXPECT_EQ(run.status, 2) << run.out;
  return false;
}

// Starts the runs of kinds at once on a missing master, round after round,
// and checks that the master holds exactly the records of those that say so.
void race(const std::vector<Kind>& kinds) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    ScratchDir outputs;
    put_file(dir / "p.cfg", "ADS_DB ads.db\n");
    std::vector<Run> runs;
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
      runs.push_back(Run{kinds[static_cast<size_t>(i)], {}, -1, -1, ""});
      commands.push_back(prepare(dir, i, &runs.back()));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const int fd = open((outputs / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      runs[i].pid = spawn_quiet(commands[i], dir.path, fd);
      close(fd);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      runs[i].status = wait_for(runs[i].pid);
      runs[i].out = get_file(outputs / std::to_string(i));
    }
    std::vector<Record> recorded;
    for (const Run& run : runs)
      if (says_recorded(run)) recorded.push_back(run.record);
    ASSERT_FALSE(recorded.empty());
    std::sort(recorded.begin(), recorded.end());
    const std::string master = get_file(dir / "ads.db");
    EXPECT_EQ(fingerprints_in(master), fingerprints_of(recorded));
    EXPECT_EQ(master, database_of_records(recorded));
    // No temporary file is left beside it.
    std::string listing;
    run_command("ls -A " + dir.path + " | grep '^\\.' || true", &listing);
    EXPECT_EQ(listing, "");
  }
}

TEST(NativeDbConcurrent, AddsOnAMissingMasterEachLandOrSayInUse) {
  race(std::vector<Kind>(kRuns, kAdd));
}

TEST(NativeDbConcurrent, AddsMergesAndDiscoversOnAMissingMasterEachLandOrFailAloud) {
  std::vector<Kind> kinds;
  for (int i = 0; i < kRuns; ++i) kinds.push_back(i % 4 == 1 ? kMerge : i % 4 == 3 ? kDiscover : kAdd);
  race(kinds);
}

}  // namespace
