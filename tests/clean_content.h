// What the purgex clean end-to-end tests put in their archives: text that the
// keyword list finds, and the bytes their database knows by fingerprint; and
// bytes written as a Python literal for the scripts that build the archives.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

inline const std::string kKeywords = "alpha beta gamma delta omega";

// size bytes that begin with every keyword.
inline std::string keyword_text(size_t size) { return kKeywords + std::string(size - kKeywords.size(), 'x'); }

inline const std::string kFingerprinted = std::string(300, 'f');
inline const std::string kBigKnown = std::string(6000, 'g');  // past the keyword band, in the database

// A Python bytes literal of the text.
inline std::string py_bytes(const std::string& bytes) {
  std::string out = "b'";
  char hex[8];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out + "'";
}
