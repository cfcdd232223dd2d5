// The program's memory. The DOS build counts every allocation against the
// heap part of its one 64 KB data area; the OS/2 build's budget is unlimited.
#include <cstddef>
#include <cstdlib>

#include "platform/host.h"

namespace {

// Each block starts with a link to the one taken before it, so every block
// stays reachable until the process ends (leak checkers do not count memory
// that is never given back as lost).
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* previous;
};

BlockHeader* last_block = nullptr;

}  // namespace

size_t g_memory_taken = 0;

void* take_memory(size_t bytes) {
  if (bytes == 0 || bytes > kHeapBudget - g_memory_taken || bytes > SIZE_MAX - sizeof(BlockHeader)) {
    return nullptr;
  }
  BlockHeader* block = static_cast<BlockHeader*>(calloc(1, sizeof(BlockHeader) + bytes));
  if (block == nullptr) return nullptr;
  block->previous = last_block;
  last_block = block;
  g_memory_taken += bytes;
  return block + 1;
}

