// The fixture of the database logic tests: a fresh directory, the run's
// configuration and disk buffer (database files come from database_bytes.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/database.h"
#include "database_bytes.h"
#include "platform/clock_fake.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "report/report.h"
#include "scratch.h"
#include "target/fingerprint.h"

// A fresh directory, the configuration a run has after read_config (no log)
// and the disk buffer taken from a fresh data area.
class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::mt19937 names(std::random_device{}());
    dir = std::filesystem::temp_directory_path() / ("purgex-db-" + std::to_string(names()));
    std::filesystem::create_directories(dir);
    fake_clock_reset();
    fail_writes_after(0);
    g_config = Config{};
    g_config.disk_buffer_size = kDiskBufferSize;
    fresh_data_area();
  }
  // A data area that holds only the disk buffer, as at the start of a mode.
  void fresh_data_area() {
    retain_blocks();
    reset_memory_budget();
    g_disk_buffer = static_cast<unsigned char*>(take_memory(kDiskBufferSize));
  }
  void TearDown() override {
    retain_blocks();
    fail_writes_after(0);
    close_all_streams();
    std::error_code ignored;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir, ignored);
  }
  // Memory from take_memory lives until the process ends; the blocks that
  // a test replaces stay reachable so that leak checkers see no loss.
  static void retain_blocks() {
    static auto* blocks = new std::vector<void*>;  // never destroyed
    blocks->push_back(g_disk_buffer);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::filesystem::path dir;
};
