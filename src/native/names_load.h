// The detectors' files for a native scan: the name list, read as the
// target builds read it.
#pragma once

#include <string>

#include "core/names.h"
#include "native/own_files.h"

// Reads the name list at host_path (deny-write, as the target builds; a
// regular file only, never waited on) into *names, normalised and indexed.
// kTooLarge when it holds more lines than the target builds can count.
OwnRead load_name_list_file(const std::string& host_path, NameList* names);
