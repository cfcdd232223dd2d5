// Shared pieces of the scanner's logic tests: a clean configuration with a
// disk buffer (and the scratch directory of every test).
#pragma once

#include "config/config.h"
#include "platform/clock_fake.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "scratch.h"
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
