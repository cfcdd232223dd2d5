// take_memory as the product has it (zero-filled blocks within the build's
// heap budget, nullptr for 0 bytes or past the budget), except that
// reset_memory_budget gives every block back: a fuzz run loads millions of
// inputs, and blocks kept until exit would fill the machine. Reading a block
// of an earlier input after the reset is then a use-after-free that the
// address sanitizer reports.
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {
size_t taken = 0;
// Never destroyed, so the blocks of the last input stay reachable at exit.
std::vector<void*>& blocks = *new std::vector<void*>;
}  // namespace

void* take_memory(size_t bytes) {
  if (bytes == 0 || bytes > kHeapBudget - taken) return nullptr;
  void* block = calloc(1, bytes);
  if (block == nullptr) return nullptr;
  blocks.push_back(block);
  taken += bytes;
  return block;
}

void reset_memory_budget() {
  for (void* block : blocks) free(block);
  blocks.clear();
  taken = 0;
}
