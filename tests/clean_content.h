// What the purgex clean end-to-end tests put in their archives: text that the
// keyword list finds, and the bytes their database knows by fingerprint; and
// bytes written as a Python literal for the scripts that build the archives.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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

// The members of the differential tests, named 8.3 so that the target build
// sees each of them once unpacked: every size band and match kind, and files
// that must stay.
inline std::vector<std::pair<std::string, std::string>> differential_members() {
  return {
      {"KEYWORD.TXT", keyword_text(200)},   {"KEYWORD2.TXT", keyword_text(5120)},
      {"NOTKEY.TXT", keyword_text(5121)},   {"AFTERNUL.TXT", std::string("x\0", 2) + keyword_text(100)},
      {"PROGRAM.EXE", std::string("x\0", 2) + keyword_text(100)},
      {"KNOWN.BIN", kFingerprinted},        {"KNOWNBIG.BIN", kBigKnown},
      {"SAMESIZE.BIN", std::string(300, 'n')}, {"GOLDBBS.NFO", "short ad"},
      {"OTHER.TXT", "short file"},          {"CLEAN.TXT", std::string(400, 'c')},
      {"HUGE.BIN", std::string(70000, 'h')},
  };
}
