/*
 * Sleeping returns at once: it flushes the console as the host clock does, records the argument
 * and advances the seconds counter, while date and time of day stay fixed.
 */
#include "platform/clock_fake.h"

namespace {
int32_t now_seconds = 0;
Date date{2, 1, 2026};
TimeOfDay time_of_day{3, 4, 5};
std::vector<int> sleeps;
}  // namespace

void fake_clock_reset() {
  now_seconds = 0;
  date = Date{2, 1, 2026};
  time_of_day = TimeOfDay{3, 4, 5};
  sleeps.clear();
}

const std::vector<int>& fake_sleeps() { return sleeps; }

int32_t clock_seconds() { return now_seconds; }
Date get_date() { return date; }
TimeOfDay get_time() { return time_of_day; }

void sleep_seconds(int seconds) {
  console_flush();
  sleeps.push_back(seconds);
  now_seconds += seconds;
}
