// The host clock. The targets count whole seconds of local time; the host
// sleeps instead of busy-waiting.
#include <time.h>

#include "platform/platform.h"

namespace {
struct tm local_now() {
  time_t now = time(nullptr);
  struct tm parts {};
  localtime_r(&now, &parts);
  return parts;
}
}  // namespace

int32_t clock_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Rounded to the nearest second, as the targets report it.
  return static_cast<int32_t>(now.tv_sec + (now.tv_nsec >= 500000000L ? 1 : 0));
}

Date get_date() {
  struct tm parts = local_now();
  return Date{parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900};
}

TimeOfDay get_time() {
  struct tm parts = local_now();
  return TimeOfDay{parts.tm_hour, parts.tm_min, parts.tm_sec};
}

void sleep_seconds(int seconds) {
  console_flush();
  struct timespec left {seconds > 0 ? seconds : 0, 0};
  while (nanosleep(&left, &left) != 0) {
  }
}
