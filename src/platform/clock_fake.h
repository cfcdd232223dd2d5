// The fake clock linked into the logic tests in place of the host clock:
// sleeps are recorded, not taken, and advance the clock.
#pragma once

#include <vector>

#include "platform/platform.h"

// Back to second 0, 01-02-2026 03:04:05, with no sleeps recorded.
void fake_clock_reset();
// Every sleep_seconds argument since the last reset, in order.
const std::vector<int>& fake_sleeps();
