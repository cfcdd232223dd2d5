// A seed for a generator that one thread keeps of its own (the temporary
// files' names, the pauses between tries of a conflicting open): random
// bytes from the kernel, or, when it has none to give yet, the time, the
// process and the thread's stack. Needs no build profile.
#pragma once

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

inline uint64_t random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
         reinterpret_cast<uintptr_t>(&seed);
}
