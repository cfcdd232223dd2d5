// The program's memory. The DOS build counts every allocation against the
// heap part of its one 64 KB data area; the OS/2 build's budget is unlimited.
#include <cstddef>
#include <cstdlib>

#include "platform/platform.h"

namespace {

// Each block starts with a link to the one taken before it, so every block
// stays reachable until the process ends (leak checkers do not count memory
// that is never given back as lost).
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* previous;
};

size_t taken = 0;
BlockHeader* last_block = nullptr;

}  // namespace

void* take_memory(size_t bytes) {
  if (bytes == 0 || bytes > kHeapBudget - taken || bytes > SIZE_MAX - sizeof(BlockHeader)) {
    return nullptr;
  }
  BlockHeader* block = static_cast<BlockHeader*>(calloc(1, sizeof(BlockHeader) + bytes));
  if (block == nullptr) return nullptr;
  block->previous = last_block;
  last_block = block;
  taken += bytes;
  return block + 1;
}

void reset_memory_budget() { taken = 0; }
