// The detectors' files for a native scan: the name list, read as the
// target builds read it.
#pragma once

#include <string>

#include "core/names.h"

// Reads the name list at host_path (deny-write, as the target builds) into
// *names, normalised and indexed. 0, or an errno.
[[nodiscard]] int load_name_list_file(const std::string& host_path, NameList* names);
