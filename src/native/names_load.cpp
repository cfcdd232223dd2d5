/*
 * Loads the name list in two passes over one in-memory copy of the file. The first pass counts the
 * reads, so the slots can be taken as one block; the second stores each name. The block comes from
 * take_run_memory, so it is not freed here.
 */
#include "native/names_load.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "native/files.h"
#include "native/memory.h"

namespace {
// One read of a name-list line: 126 characters and the end mark.
constexpr int kNameReadBytes = kNameLineChars + 1;
}  // namespace

int load_name_list_file(const std::string& host_path, NameList* names) {
  names->slots = nullptr;
  names->count = 0;
  const int fd = open_marked(host_path, O_RDONLY, true, false, kShareDenyWrite);
  if (fd < 0) return errno;
  std::string raw;
  const int error = read_all(fd, &raw);
  close(fd);
  if (error != 0) return error;
  TextLines lines;
  set_text(raw, &lines);
  char line[kNameReadBytes];
  long count = 0;
  while (read_text_line(&lines, line, kNameReadBytes)) ++count;
  if (count > 0) {
    names->slots = static_cast<char*>(take_run_memory(static_cast<size_t>(count) * kNameSlotBytes));
    if (names->slots == nullptr) return ENOMEM;
  }
  // Both passes must use the same buffer size: a line over 126 characters splits into several
  // reads, and each needs its slot.
  lines.position = 0;
  names->starts.reserve(static_cast<size_t>(count));
  while (names->count < count && read_text_line(&lines, line, kNameReadBytes)) store_name(names, line);
  index_names(names);
  return 0;
}
