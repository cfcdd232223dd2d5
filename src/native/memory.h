// Memory that lives as long as the run: the configuration's keyword text and
// the name list's slots, which the shared core points into until the end.
#pragma once

#include <cstddef>

// size bytes, zero-filled, kept until the process ends; null when none can
// be had (size 0 included).
void* take_run_memory(size_t size);
