// Shared pieces of the scanner's logic tests: a clean configuration with a
// disk buffer (and the scratch directory of every test).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "capture.h"
#include "config/config.h"
#include "core/detect.h"
#include "platform/clock_fake.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "scratch.h"
#include "target/dispose.h"
#include "target/fingerprint.h"

// Clears g_config to the defaults read_config starts from and gives it a
// disk buffer; the memory budget and the fake clock start afresh.
inline void reset_scan_config() {
  static unsigned char buffer[kDiskBufferSize];
  set_config_defaults(&g_config);
  g_disk_buffer = buffer;
  reset_memory_budget();
  fake_clock_reset();
}

// The disposal tests: an upload directory and a storage directory, and the
// disposal of one file as the scan would dispose of a keyword-set #1 match.
class DisposeFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset_scan_config(); }
  void TearDown() override { fail_writes_after(0); }

  void set_storage(const std::string& prefix) {
    std::snprintf(g_config.storage_dir, sizeof g_config.storage_dir, "%s", prefix.c_str());
  }
  // The entry the enumeration gives for dir/name, with its identity (just
  // the name when nothing is listed there).
  FileEntry listed(const char* name) {
    FileEntry entry{};
    FindState* find = nullptr;
    if (find_first((dir / name).c_str(), &entry, &find) == 0) find_close(find);
    std::snprintf(entry.name, sizeof entry.name, "%s", name);
    return entry;
  }
  // Disposes of the file of entry in dir; returns the console bytes.
  std::string dispose(const FileEntry& entry, ScanState* state) {
    std::snprintf(state->line, sizeof state->line, "      Keyword set #1 match:");
    const std::string path = dir / entry.name;
    start_capture();
    dispose_ad(state, entry, path.c_str(), kKeywordMatch);
    return end_capture();
  }
  std::string dispose(const char* name, ScanState* state) { return dispose(listed(name), state); }
  ScratchDir dir;
  ScratchDir storage;
};
