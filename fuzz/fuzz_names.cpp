// The name list loader: load_name_list on the input written to a file, the
// slots it fills, and name_list_has against the walk over the slots
// (name_list_has_reference) for names taken from the input and the slots.
#include <cstring>
#include <string>
#include <vector>

#include "core/exit_codes.h"
#include "fuzz_support.h"
#include "reference_search.h"
#include "target/load.h"

namespace {

constexpr size_t kMaxQueries = 256;

void check_name(const NameList& names, const std::string& name) {
  bool fast = name_list_has(names, name.c_str());
  bool walk = name_list_has_reference(names, name.c_str());
  FUZZ_CHECK(fast == walk, "name_list_has('%s') is %d, the walk says %d", name.c_str(), fast, walk);
}

void check_slot(const char* slot, int n) {
  size_t length = strnlen(slot, kNameSlotBytes);
  FUZZ_CHECK(length < static_cast<size_t>(kNameSlotBytes), "slot %d has no end mark", n);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(slot[i]);
    FUZZ_CHECK(!(c >= 'a' && c <= 'z') && c != 0xFF, "slot %d is not normalised: '%s'", n, slot);
  }
  // A line cut to a short (DOS) slot may end in a blank: being longer than
  // any file name, such a slot never matches anyway.
  bool cut = length == static_cast<size_t>(kNameSlotBytes - 1) && kNameSlotBytes - 1 < kNameLineChars;
  FUZZ_CHECK(length == 0 || cut || (slot[length - 1] != ' ' && slot[length - 1] != '\n'),
             "slot %d keeps a trailing blank or line feed", n);
}

// The names a scan could look up: each line of the input as the filename
// detector normalises an entry's name, whole and cut to a file name's width.
std::vector<std::string> names_from_input(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= size && out.size() < kMaxQueries) {
    const void* nl = std::memchr(data + start, '\n', size - start);
    size_t end = nl == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nl) - data);
    std::string line(reinterpret_cast<const char*>(data + start), end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.resize(std::strlen(line.c_str()));  // a name ends at its first zero byte
    normalise_name(line.data());
    line.resize(std::strlen(line.c_str()));
    out.push_back(line);
    if (line.size() > static_cast<size_t>(kFileNameChars)) out.push_back(line.substr(0, kFileNameChars));
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset();
  std::string path = fuzz_write_file("NAMES.LST", data, size);
  NameList names;
  int status = load_name_list(path.c_str(), &names);
  if (status == kOutOfMemory) {
    // Only the DOS data area can run out: the file has at most size lines.
    FUZZ_CHECK(size * static_cast<size_t>(kNameSlotBytes) > kHeapBudget, "110 for %zu bytes of names", size);
    return 0;
  }
  FUZZ_CHECK(status == 0, "load_name_list gave %d", status);
  FUZZ_CHECK(names.count >= 0 && static_cast<size_t>(names.count) <= size, "%d slots from %zu bytes", names.count, size);
  FUZZ_CHECK(names.count == 0 || names.slots != nullptr, "slots missing");
  for (int i = 0; i < names.count; ++i) {
    const char* slot = name_slot(names, i);
    check_slot(slot, i);
    if (static_cast<size_t>(i) >= kMaxQueries) continue;
    std::string text(slot);
    FUZZ_CHECK(name_list_has(names, slot), "slot %d '%s' is not found", i, slot);
    check_name(names, text + "X");
    if (!text.empty()) check_name(names, text.substr(0, text.size() - 1));
  }
  for (const std::string& name : names_from_input(data, size)) check_name(names, name);
  check_name(names, "");
  return 0;
}
