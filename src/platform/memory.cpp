// The program's memory. The DOS build counts every allocation against the
// heap part of its one 64 KB data area; the OS/2 build's budget is unlimited.
#include <cstdlib>

#include "platform/platform.h"

namespace {
size_t taken = 0;
}  // namespace

void* take_memory(size_t bytes) {
  if (bytes == 0 || bytes > kHeapBudget - taken) return nullptr;
  void* memory = calloc(1, bytes);
  if (memory != nullptr) taken += bytes;
  return memory;
}

void reset_memory_budget() { taken = 0; }
