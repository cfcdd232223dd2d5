// Shared pieces of the scanner's logic tests: a scratch directory on disk
// and a clean configuration with a disk buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "platform/clock_fake.h"
#include "platform/platform.h"

// A fresh directory, removed with its content at the end.
struct ScratchDir {
  ScratchDir() {
    static std::atomic<int> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path = (std::filesystem::temp_directory_path() /
            ("purgex-scan-" + std::to_string(stamp) + "-" + std::to_string(serial++)))
               .string();
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The directory as a prefix that a file name can follow.
  std::string prefix() const { return path + "/"; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string get_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Clears g_config to the defaults read_config starts from and gives it a
// disk buffer; the memory budget and the fake clock start afresh.
inline void reset_scan_config() {
  static unsigned char buffer[kDiskBufferSize];
  std::memset(&g_config, 0, sizeof g_config);
  g_config.disk_buffer_size = kDiskBufferSize;
  g_config.store_name_match = 1;
  g_config.store_keyword_match = 1;
  g_disk_buffer = buffer;
  reset_memory_budget();
  fake_clock_reset();
}
