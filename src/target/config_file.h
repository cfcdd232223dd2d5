// The configuration file of the target programs, read through the platform.
#pragma once

#include "config/config.h"

// Reads the configuration file at path (used as given) into g_config.
// Returns 0, or 102 (cannot be opened), 103, 104, 105, 106, 107 or 110.
// Prints only the warning for each unknown key, each with its three-second
// pause.
int read_config(const char* path);
