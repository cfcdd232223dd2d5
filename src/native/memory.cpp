#include "native/memory.h"

#include <cstdlib>
#include <vector>

namespace {
// Never destroyed, so every block stays reachable until the process ends.
std::vector<void*>& blocks = *new std::vector<void*>;
}  // namespace

void* take_run_memory(size_t size) {
  if (size == 0) return nullptr;
  void* block = std::calloc(1, size);
  if (block != nullptr) blocks.push_back(block);
  return block;
}
