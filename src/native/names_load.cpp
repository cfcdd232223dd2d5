#include "native/names_load.h"

#include <errno.h>

#include <cstdlib>
#include <limits>

#include "native/files.h"
#include "native/memory.h"

namespace {
// One read of a name-list line: 126 characters and the end mark.
constexpr int kNameReadBytes = kNameLineChars + 1;

// The most reads a name list may give: the target builds count them in the
// build's int.
constexpr long kMostNameReads = std::numeric_limits<Int>::max();

// The most bytes such a list can have: each read takes at most
// kNameLineChars characters, and a CR before its line feed besides. A larger
// file gives more reads than can be counted, so no more is read.
constexpr size_t kLargestNameListBytes = static_cast<size_t>(kMostNameReads) * (kNameLineChars + 1);
}  // namespace

OwnRead load_name_list_file(const std::string& host_path, NameList* names) {
  names->slots = nullptr;
  names->count = 0;
  std::string raw;
  const OwnRead read = read_own_file(host_path, kLargestNameListBytes, PastLimit::kRefused, &raw);
  if (read.status != OwnStatus::kRead) return read;
  TextLines lines;
  set_text(raw, &lines);
  char line[kNameReadBytes];
  long count = 0;
  while (read_text_line(&lines, line, kNameReadBytes)) ++count;
  if (count > kMostNameReads) return OwnRead{OwnStatus::kTooLarge, 0, 0};
  if (count > 0) {
    names->slots = static_cast<char*>(take_run_memory(static_cast<size_t>(count) * kNameSlotBytes));
    if (names->slots == nullptr) return OwnRead{OwnStatus::kFailed, ENOMEM, 0};
  }
  lines.position = 0;
  names->starts.reserve(static_cast<size_t>(count));
  while (names->count < count && read_text_line(&lines, line, kNameReadBytes)) store_name(names, line);
  index_names(names);
  return read;
}
