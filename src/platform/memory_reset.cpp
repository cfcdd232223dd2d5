// The logic tests' reset of the modelled data area.
#include "platform/host.h"
#include "platform/test_hooks.h"

void reset_memory_budget() { g_memory_taken = 0; }
