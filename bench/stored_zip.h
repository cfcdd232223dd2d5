// A ZIP of stored members built from the format, for the benchmarks' file
// bases: local headers and data, the central directory, the end record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bytewise_crc.h"

inline uint32_t crc32(const std::string& data) {
  const auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  return bytewise_crc_update(0xFFFFFFFFu, bytes, data.size()) ^ 0xFFFFFFFFu;
}

inline void put_le(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

using Member = std::pair<std::string, std::string>;  // name, content

// The ZIP of the members, in their order.
inline std::string zip_of(const std::vector<Member>& members) {
  std::string out, central;
  for (const Member& m : members) {
    std::string common;
    put_le(&common, 0, 2);  // flags
    put_le(&common, 0, 2);  // method: stored
    put_le(&common, 0, 2);  // time
    put_le(&common, 0x21, 2);  // date
    put_le(&common, crc32(m.second), 4);
    put_le(&common, static_cast<uint32_t>(m.second.size()), 4);
    put_le(&common, static_cast<uint32_t>(m.second.size()), 4);
    put_le(&common, static_cast<uint32_t>(m.first.size()), 2);
    put_le(&common, 0, 2);  // extra
    put_le(&central, 0x02014b50, 4);
    put_le(&central, 20, 2);
    put_le(&central, 20, 2);
    central += common;
    put_le(&central, 0, 2);  // comment
    put_le(&central, 0, 2);  // disk
    put_le(&central, 0, 2);  // internal attributes
    put_le(&central, 0, 4);  // external attributes
    put_le(&central, static_cast<uint32_t>(out.size()), 4);
    central += m.first;
    put_le(&out, 0x04034b50, 4);
    put_le(&out, 20, 2);
    out += common + m.first + m.second;
  }
  const uint32_t directory_at = static_cast<uint32_t>(out.size());
  out += central;
  put_le(&out, 0x06054b50, 4);
  put_le(&out, 0, 4);
  put_le(&out, static_cast<uint32_t>(members.size()), 2);
  put_le(&out, static_cast<uint32_t>(members.size()), 2);
  put_le(&out, static_cast<uint32_t>(central.size()), 4);
  put_le(&out, directory_at, 4);
  put_le(&out, 0, 2);
  return out;
}

