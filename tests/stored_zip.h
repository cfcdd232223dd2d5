// A ZIP archive of stored members built byte by byte from the format, for
// the tests that need one without a tool to make it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "database_bytes.h"

// A ZIP of stored members, each header written out from the format.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string file, directory;
  for (const auto& [name, data] : members) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    // From "version needed" to the extra field's length: the same in both headers.
    const std::string fields = little_endian(10, 2) + little_endian(0, 2) + little_endian(0, 2) +
                               little_endian(0x5A210000, 4) + little_endian(crc32_of(data), 4) +
                               little_endian(size, 4) + little_endian(size, 4) +
                               little_endian(static_cast<uint32_t>(name.size()), 2) + little_endian(0, 2);
    // The central header adds the comment's length, the disk and the internal attributes (all 0),
    // the external ones (a Unix mode) and the local header's offset.
    directory += little_endian(0x02014b50, 4) + little_endian(0x031E, 2) + fields + std::string(6, '\0') +
                 little_endian(0100644u << 16, 4) + little_endian(static_cast<uint32_t>(file.size()), 4) + name;
    file += little_endian(0x04034b50, 4) + fields + name + data;
  }
  const uint32_t count = static_cast<uint32_t>(members.size());
  return file + directory + little_endian(0x06054b50, 4) + little_endian(0, 4) + little_endian(count, 2) +
         little_endian(count, 2) + little_endian(static_cast<uint32_t>(directory.size()), 4) +
         little_endian(static_cast<uint32_t>(file.size()), 4) + little_endian(0, 2);
}
