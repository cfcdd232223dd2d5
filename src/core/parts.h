// Work split into parts that run at once: part 0 on the calling thread, the
// others on threads of their own. A part whose thread cannot start runs on
// the calling thread after part 0, so every part runs whatever the system
// allows. Each part keeps its own results; the caller reads them in order
// once run_parts returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// Where each of parts parts of the items begins, and then the end: each
// item goes to the part that its first unit of weight falls in, so that the
// parts weigh about the same and keep the items' order.
inline std::vector<size_t> part_starts(const std::vector<uint64_t>& weights, size_t parts) {
  uint64_t total = 0;
  for (uint64_t w : weights) total += w;
  const uint64_t share = total / parts + 1;
  std::vector<size_t> starts;
  uint64_t done = 0;
  for (size_t k = 0; k < weights.size(); ++k) {
    while (starts.size() <= done / share) starts.push_back(k);
    done += weights[k];
  }
  while (starts.size() <= parts) starts.push_back(weights.size());
  return starts;
}

template <typename Work>
void run_parts(size_t parts, Work work) {
  std::vector<std::thread> threads;
  threads.reserve(parts);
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
