// Test-side oracles of the bytes the programs write, built from the formats
// themselves rather than from the program's code; shared by the logic tests
// and the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>

// The standard CRC-32 of bytes, bit by bit, straight from the polynomial.
inline uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// The text with every "\n" written as "\r\n", as the program's text streams
// (the console included) do.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
