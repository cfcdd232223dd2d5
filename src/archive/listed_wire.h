// What the reader process of the libarchive formats (purgex-listed) and the
// program that starts it say to each other: its command line, and the frames
// it writes on its standard output. A frame is a kind byte, a 32-bit length
// and that many bytes; every number little-endian. The program parses them
// as it parses an upload: every length is bounded before it is trusted.
// Internal to src/archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive.h"

namespace listed_wire {

// The frames' kinds. A member frame's payload: u32 index (its place in
// the archive), u8 Type, u8 Flags, u32 mode, u64 size by the header, u64
// size decoded, u32 CRC-32 decoded, then three texts (u32 length, bytes):
// the name, why it cannot be decoded (empty when it can), its first bytes.
// An end frame's: u32 ArchiveStatus, a text with its reason. A data
// frame's: the bytes.
enum Kind : uint8_t {
  kMember = 'M',  // one member's header fields and what decoding it found
  kData = 'D',    // a piece of the one member asked for (extract mode)
  kEnd = 'E',     // the last frame: a status and its reason
};

// The member's type as the reader saw it.
enum Type : uint8_t {
  kRegular = 0,
  kDirectory = 1,
  kSymlink = 2,
  kHardlink = 3,
  kSpecial = 4,
};

// Flags of a member frame.
enum Flag : uint8_t {
  kEncrypted = 1,  // the member's data is encrypted
  kSizeSet = 2,    // the header gives the member's size
  kDecoded = 4,    // the data was decoded whole: decoded size and CRC-32 hold
};

// Bounds of what a frame may carry.
inline constexpr size_t kMaxName = 1u << 16;         // a member's name
inline constexpr size_t kMaxReason = 1024;           // a reason text
inline constexpr size_t kMaxHead = 65535;            // a member's first bytes: what the detectors read
inline constexpr size_t kStartHead = kArchiveStartBytes;  // a larger member's: whether an archive starts there
inline constexpr uint64_t kMaxHeads = 16u << 20;     // all the first bytes of one archive together
inline constexpr size_t kMaxData = 65536;            // one data frame
inline constexpr size_t kMaxFrame = 64 + kMaxName + kMaxReason + kMaxHead;  // any frame's payload
static_assert(kMaxData <= kMaxFrame, "a data frame fits the frame bound");

// The frame header's size: kind and length.
inline constexpr size_t kFrameHeader = 5;

// The reader's modes (its first argument).
inline constexpr char kModeList[] = "list";        // every member listed and decoded
inline constexpr char kModeExtract[] = "extract";  // one member's data, by its index

// Appends v, little-endian, in bytes bytes.
inline void put(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Appends a 32-bit length and the text.
inline void put_text(std::string* out, std::string_view text) {
  put(out, text.size(), 4);
  out->append(text);
}

// The frame of kind around payload.
inline std::string frame(Kind kind, std::string_view payload) {
  std::string out(1, static_cast<char>(kind));
  put(&out, payload.size(), 4);
  out.append(payload);
  return out;
}

// Reads a frame's payload field by field; any read past its end sets bad
// and gives zeros, so one check at the end tells a whole parse.
struct Cursor {
  std::string_view rest;
  bool bad = false;

  uint64_t number(int bytes) {
    if (rest.size() < static_cast<size_t>(bytes)) {
      bad = true;
      rest = {};
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(rest[i])) << (8 * i);
    rest.remove_prefix(static_cast<size_t>(bytes));
    return v;
  }

  // A 32-bit length and that many bytes, at most bound of them.
  std::string_view text(size_t bound) {
    const uint64_t n = number(4);
    if (bad || n > bound || n > rest.size()) {
      bad = true;
      rest = {};
      return {};
    }
    std::string_view t = rest.substr(0, static_cast<size_t>(n));
    rest.remove_prefix(static_cast<size_t>(n));
    return t;
  }

  // True when the whole payload parsed and nothing is left over.
  bool done() const { return !bad && rest.empty(); }
};

}  // namespace listed_wire
