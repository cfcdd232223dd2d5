/*
 * Checks that take_memory gives zeroed blocks and refuses empty or over-budget requests, resetting
 * the process-wide count around its steps.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_hooks.h"

namespace {

TEST(Memory, ZeroFilledAndBudgeted) {
  reset_memory_budget();
  EXPECT_EQ(take_memory(0), nullptr);
  unsigned char* block = static_cast<unsigned char*>(take_memory(100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(block[i], 0);
  if (kHeapBudget == SIZE_MAX) {
    EXPECT_NE(take_memory(1 << 20), nullptr);
    return;
  }
  EXPECT_EQ(take_memory(kHeapBudget - 99), nullptr);  // one byte too many
  // The refused request counted nothing, so after the first 100 bytes this one fills the budget
  // exactly.
  EXPECT_NE(take_memory(kHeapBudget - 100), nullptr);  // exactly what is left
  EXPECT_EQ(take_memory(1), nullptr);
  reset_memory_budget();
  EXPECT_NE(take_memory(kHeapBudget), nullptr);
  reset_memory_budget();
}

}  // namespace
