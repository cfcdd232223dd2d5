// Work split into parts that run at once: part 0 on the calling thread, the
// others on threads of their own. A part whose thread cannot start runs on
// the calling thread after part 0, so every part runs whatever the system
// allows. Each part keeps its own results; the caller reads them in order
// once run_parts returns.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

template <typename Work>
void run_parts(size_t parts, Work work) {
  std::vector<std::thread> threads;
  size_t started = 1;  // parts 1 .. started - 1 have threads
  for (; started < parts; ++started) {
    try {
      threads.emplace_back(work, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(size_t{0});
  for (size_t p = started; p < parts; ++p) work(p);
  for (std::thread& t : threads) t.join();
}
