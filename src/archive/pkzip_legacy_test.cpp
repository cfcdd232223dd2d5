// The shrink and implode decoders against streams that small encoders here
// write (with code widening and partial clears, each tree and window size),
// each also decoded by Info-ZIP's unzip from a ZIP that holds it.
#include "archive/pkzip_legacy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/zip.h"
#include "scratch.h"

namespace {

// Bits least significant first.
struct BitWriter {
  // Between calls out holds only whole bytes; the 0 to 7 bits of a byte not yet full wait in
  // buffer, and count says how many.
  std::string out;
  uint32_t buffer = 0;
  int count = 0;
  // Writes the low n bits of v, lowest first, which is the order take() of the decoder reads them.
  // put('a', 9) pushes the byte 0x61 and leaves one zero bit pending.
  void put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      buffer |= ((v >> i) & 1u) << count;
      if (++count == 8) out.push_back(static_cast<char>(buffer)), buffer = 0, count = 0;
    }
  }
  // Pads a partly filled last byte with zero bits. The bytes stay in out, so putting more after
  // this would append to a stream already returned.
  std::string finish() {
    if (count > 0) out.push_back(static_cast<char>(buffer));
    buffer = 0, count = 0;
    return out;
  }
};

// LZW as PKZIP's shrink: each new code is added when the next code is sent
// (after any control codes), wider codes announced before they are needed,
// a partial clear every clear_every codes when set.
std::string shrink(const std::string& data, int clear_every) {
  constexpr int kCodes = 8192;
  // A parent of -1 marks a code not in use. The 256 single bytes get parent 0 below, so the search
  // for a free code does not hand them out.
  std::vector<int> parent(kCodes, -1), value(kCodes, 0);
  // Maps a prefix code and the byte after it to the code of the longer string, for the match loop
  // to walk.
  std::map<std::pair<int, int>, int> child;
  for (int c = 0; c < 256; ++c) parent[c] = 0;
  BitWriter w;
  int width = 9, next_free = 256, previous = -1, sent = 0;
  auto free_code = [&] {
    // Has to pick the same slot as the decoder's free_code: the search goes on after the last slot
    // taken and returns kCodes when none is left above it.
    int c = next_free + 1;
    while (c < kCodes && parent[c] != -1) ++c;
    return c;
  };
  auto clear = [&] {
    // Both control codes go out at the current width before the tables change, so the decoder
    // clears at the same point of the stream.
    w.put(256, width), w.put(2, width);
    std::vector<bool> has_child(kCodes, false);
    for (int c = 257; c < kCodes; ++c)
      if (parent[c] > 256) has_child[parent[c]] = true;
    // Only codes that are no other code's prefix are freed. Their child entries go too, or the
    // match loop could follow a pair to a freed code.
    for (int c = 257; c < kCodes; ++c)
      if (!has_child[c] && parent[c] != -1) child.erase({parent[c], value[c]}), parent[c] = -1;
    next_free = 256;
  };
  // Sends one code and then adds the string made of the previous code and this string's first
  // byte. Code 600 at width 9 is preceded by 256 and 1, since 600 needs 10 bits.
  auto send = [&](int code, unsigned char first) {
    while (code >= (1 << width)) w.put(256, width), w.put(1, width), ++width;
    w.put(code, width);
    // The first code has no predecessor, so it adds nothing; the second one fills slot 257, as in
    // the decoder.
    if (previous >= 0) {
      int slot = free_code();
      if (slot < kCodes) {
        // A slot is filled even when its pair already has a code, because the decoder fills one
        // after each code; the map keeps the code it already had.
        if (parent[slot] == -1 && child.count({previous, first}) == 0) child[{previous, first}] = slot;
        parent[slot] = previous, value[slot] = first, next_free = slot;
      }
    }
    previous = code;
  };
  size_t i = 0;
  while (i < data.size()) {
    // With clear_every 700 the clear comes before the 700th code, the 1400th and so on.
    if (clear_every > 0 && ++sent % clear_every == 0) clear();  // before the match: it may free codes
    int code = static_cast<unsigned char>(data[i]);
    unsigned char first = static_cast<unsigned char>(data[i]);
    size_t j = i + 1;
    for (; j < data.size(); ++j) {
      // Extends the match one byte at a time. The parent check skips an entry whose code no longer
      // hangs on this prefix.
      auto it = child.find({code, static_cast<unsigned char>(data[j])});
      if (it == child.end() || parent[it->second] != code) break;
      code = it->second;
    }
    send(code, first);
    i = j;
  }
  return w.finish();
}

// A canonical tree's lengths and the complemented codes implode writes.
struct SfTree {
  std::vector<int> length;
  std::vector<uint32_t> code;
};

// Numbers codes canonically: shorter lengths first, symbols in order within a length. For the
// distance lengths used below, 16 of 5 bits get codes 0 to 15, 16 of 6 bits start at 32 and 32 of
// 7 bits at 96.
SfTree tree_of(std::vector<int> length) {
  SfTree t{length, std::vector<uint32_t>(length.size())};
  int count[17] = {}, next[18] = {};
  for (int l : length) count[l]++;
  for (int l = 1; l <= 16; ++l) next[l + 1] = (next[l] + count[l]) << 1;
  for (size_t s = 0; s < length.size(); ++s) t.code[s] = static_cast<uint32_t>(next[length[s]]++);
  return t;
}

void put_tree(BitWriter* w, const SfTree& t) {
  // A run is cut at 16 since its count less one has to fit in four bits.
  std::vector<std::pair<int, int>> runs;  // run, length
  for (int l : t.length) {
    if (!runs.empty() && runs.back().second == l && runs.back().first < 16) runs.back().first++;
    else runs.emplace_back(1, l);
  }
  // The first byte is the number of runs less one. Sixty-four lengths of 6 make four runs of 16,
  // written as 3 and then four times 0xF5.
  w->put(static_cast<uint32_t>(runs.size() - 1), 8);
  for (auto [run, l] : runs) w->put(static_cast<uint32_t>((run - 1) << 4 | (l - 1)), 8);
}

void put_code(BitWriter* w, const SfTree& t, int s) {
  // The highest bit of the code goes first, each bit inverted, because decode() of the decoder
  // flips each bit it reads. Code 32 of 6 bits, 100000, is sent as 011111.
  for (int i = t.length[s] - 1; i >= 0; --i) w->put(((t.code[s] >> i) & 1u) ^ 1u, 1);
}

// Implode with fixed trees (lengths of three sizes, so codes of unequal
// length are sent) and a greedy match search.
std::string implode(const std::string& data, uint16_t flags) {
  bool big = (flags & 2) != 0, literals = (flags & 4) != 0;
  int low_bits = big ? 7 : 6;
  // The longest match is what length symbol 63 and its extra byte can say: 320 bytes with a
  // minimum of 2, 321 with a minimum of 3.
  size_t window = big ? 8192 : 4096, min_match = literals ? 3 : 2, max_match = min_match + 63 + 255;
  std::vector<int> lit(256), len(64, 6), dist(64);
  // The lengths must fill the code space exactly or read_tree refuses the tree: 64/128 + 64/256 +
  // 128/512 is 1, and for the distances 16/32 + 16/64 + 32/128 is 1.
  for (int s = 0; s < 256; ++s) lit[s] = s >= 32 && s < 96 ? 7 : s >= 96 && s < 160 ? 8 : 9;
  for (int s = 0; s < 64; ++s) dist[s] = s < 16 ? 5 : s < 32 ? 6 : 7;
  SfTree tl = tree_of(lit), tlen = tree_of(len), td = tree_of(dist);
  BitWriter w;
  if (literals) put_tree(&w, tl);
  put_tree(&w, tlen);
  put_tree(&w, td);
  for (size_t i = 0; i < data.size();) {
    size_t best = 0, best_d = 0;
    // A match may run into the bytes it produces itself: after one 'z', distance 1 copies a whole
    // run. The strict comparison keeps the nearest distance among equally long matches.
    for (size_t d = 1; d <= std::min(i, window); ++d) {
      size_t n = 0;
      while (n < max_match && i + n < data.size() && data[i + n] == data[i + n - d]) ++n;
      if (n > best) best = n, best_d = d;
    }
    if (best >= min_match) {
      w.put(0, 1);
      size_t d = best_d - 1;
      // The decoder reads the low distance bits, the distance symbol and the length symbol in this
      // order. With 6 low bits, distance 200 is stored as 199: low bits 7, symbol 3.
      w.put(static_cast<uint32_t>(d & ((1u << low_bits) - 1)), low_bits);
      put_code(&w, td, static_cast<int>(d >> low_bits));
      size_t l = best - min_match;
      put_code(&w, tlen, static_cast<int>(std::min<size_t>(l, 63)));
      // Symbol 63 is always followed by a byte, even when that byte is 0, since the decoder reads
      // it whenever it sees 63.
      if (l >= 63) w.put(static_cast<uint32_t>(l - 63), 8);
      i += best;
    } else {
      w.put(1, 1);
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (literals) put_code(&w, tl, c); else w.put(c, 8);
      ++i;
    }
  }
  return w.finish();
}

void put16(std::string* s, uint32_t v) { s->append({char(v & 0xFF), char((v >> 8) & 0xFF)}); }
void put32(std::string* s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// A ZIP of one member "m" holding the packed stream.
std::string zip_of(const std::string& packed, const std::string& data, uint16_t method, uint16_t flags) {
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // These fields lie in the same order in the local header and the central entry, so one lambda
  // writes both.
  auto fields = [&](std::string* s) {
    put16(s, 10), put16(s, flags), put16(s, method), put16(s, 0), put16(s, 0x21);
    put32(s, crc), put32(s, static_cast<uint32_t>(packed.size())), put32(s, static_cast<uint32_t>(data.size()));
    put16(s, 1), put16(s, 0);
  };
  std::string file;
  put32(&file, 0x04034b50);
  fields(&file);
  file += "m" + packed;
  std::string central;
  put32(&central, 0x02014b50);
  put16(&central, 10);
  fields(&central);
  put16(&central, 0), put16(&central, 0), put16(&central, 0), put32(&central, 0), put32(&central, 0);
  central += "m";
  std::string end;
  put32(&end, 0x06054b50);
  put16(&end, 0), put16(&end, 0), put16(&end, 1), put16(&end, 1);
  put32(&end, static_cast<uint32_t>(central.size())), put32(&end, static_cast<uint32_t>(file.size())), put16(&end, 0);
  return file + central + end;
}

// What unzip -p makes of the packed stream; skipped (empty, false) without unzip.
bool unzip_decodes(const std::string& packed, const std::string& data, uint16_t method, uint16_t flags,
                   std::string* got) {
  if (system("command -v unzip >/dev/null 2>&1") != 0) return false;
  ScratchDir s;
  // The temporary stream closes at the end of this statement, so the archive is completely on disk
  // before unzip opens it.
  std::ofstream(s / "t.zip", std::ios::binary) << zip_of(packed, data, method, flags);
  EXPECT_EQ(run_command("unzip -p " + s / "t.zip" + " m 2>/dev/null", got), 0);
  return true;
}

std::string text(size_t n) {
  std::string s;
  uint32_t x = 7;
  // The generator starts from a fixed seed, so each run tests the same text. Its top three bits
  // choose one of the eight words.
  static const char* kWords[] = {"CALL ", "the ", "Dragon's ", "Lair ", "BBS ", "2400 ", "baud\r\n", "files "};
  while (s.size() < n) s += kWords[(x = x * 1103515245 + 12345) >> 29];
  return s.substr(0, n);
}
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 99;
  for (char& c : s) x = x * 1103515245 + 12345, c = static_cast<char>(x >> 23);
  return s;
}

struct Input {
  const char* what;
  std::string data;
};
const std::vector<Input>& inputs() {
  // One byte exercises only the first code of shrink, a run exercises self-overlapping matches,
  // and noise is data with few repeats.
  static const std::vector<Input> kInputs = {
      {"one byte", "A"},
      {"a run", std::string(3000, 'z')},
      {"text", text(40000)},
      {"noise", noise(5000)},
      {"text after noise", noise(3000) + text(9000)},
  };
  return kInputs;
}

TEST(PkzipLegacy, UnshrinkDecodesAsUnzipDoes) {
  // 0 leaves partial clears out; 700 makes the encoder send them between codes.
  for (int clear_every : {0, 700}) {
    for (const Input& in : inputs()) {
      std::string packed = shrink(in.data, clear_every), out, reason;
      EXPECT_EQ(pkzip_unshrink(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), in.data.size(),
                               1 << 20, &out, &reason),
                kArchiveOk)
          << in.what << ": " << reason;
      // Compared inside EXPECT_TRUE so that a failure does not print both long strings.
      EXPECT_TRUE(out == in.data) << in.what << ", partial clear every " << clear_every;
      std::string got;
      if (unzip_decodes(packed, in.data, 1, 0, &got)) {
        EXPECT_TRUE(got == in.data) << in.what << " by unzip";
      }
    }
  }
}

// The code sent before it is made (KwKwK): 'a', then 257 for "aa".
TEST(PkzipLegacy, UnshrinkTakesTheCodeAboutToBeMade) {
  BitWriter w;
  // When 257 arrives, slot 257 is the next free one and still empty, so the decoder takes the
  // previous string "a" and repeats its first byte.
  w.put('a', 9), w.put(257, 9);
  std::string packed = w.finish(), out, reason;
  ASSERT_EQ(pkzip_unshrink(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 3, 16, &out, &reason),
            kArchiveOk)
      << reason;
  EXPECT_EQ(out, "aaa");
  std::string got;
  if (unzip_decodes(packed, "aaa", 1, 0, &got)) {
        EXPECT_EQ(got, "aaa");
      }
}

TEST(PkzipLegacy, ExplodeDecodesAsUnzipDoes) {
  // The four values combine both window sizes (bit 1) with and without a literal tree (bit 2).
  for (uint16_t flags : {0, 2, 4, 6}) {
    for (const Input& in : inputs()) {
      std::string packed = implode(in.data, flags), out, reason;
      EXPECT_EQ(pkzip_explode(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), in.data.size(),
                              flags, 1 << 20, &out, &reason),
                kArchiveOk)
          << in.what << ": " << reason;
      EXPECT_TRUE(out == in.data) << in.what << ", flags " << flags;
      std::string got;
      if (unzip_decodes(packed, in.data, 6, flags, &got)) {
        EXPECT_TRUE(got == in.data) << in.what << " by unzip";
      }
    }
  }
}

// Streams that must be refused: cut, over the bound, codes not in use, bad trees.
TEST(PkzipLegacy, MalformedStreamsAreRefused) {
  std::string shrunk = shrink(text(4000), 0), imploded = implode(text(4000), 6);
  BitWriter unused;
  // After one byte the next free code is 257, so 300 is neither in use nor about to be made.
  unused.put('a', 9), unused.put(300, 9);
  // The zero announces one run byte, and 0x0f is a run of one length of 16, so 255 of the 256
  // literal lengths are lacking.
  std::string bad_tree(1, '\x00');  // one byte of lengths for 256 symbols
  bad_tree += '\x0f';
  struct Case {
    const char* what;
    int method;
    std::string packed;
    size_t out_size;
    size_t bound;
    int status;
  };
  // The case that declares 3000 bytes depends on a string crossing byte 3000, as the decoder stops
  // with success once it has exactly the declared size. Changing text() or shrink() can move that
  // boundary.
  const Case cases[] = {
      {"shrink cut", 1, shrunk.substr(0, shrunk.size() / 2), 4000, 1 << 20, kArchiveDamaged},
      {"shrink over the bound", 1, shrunk, 4000, 3999, kArchiveTooBig},
      {"shrink code not in use", 1, unused.finish(), 10, 100, kArchiveDamaged},
      {"shrink longer than said", 1, shrunk, 3000, 1 << 20, kArchiveDamaged},
      {"implode cut", 6, imploded.substr(0, imploded.size() / 2), 4000, 1 << 20, kArchiveDamaged},
      {"implode over the bound", 6, imploded, 4000, 100, kArchiveTooBig},
      {"implode bad tree", 6, bad_tree, 10, 100, kArchiveDamaged},
      {"implode empty", 6, "", 10, 100, kArchiveDamaged},
  };
  for (const Case& c : cases) {
    std::string out, reason;
    auto p = reinterpret_cast<const unsigned char*>(c.packed.data());
    int status = c.method == 1 ? pkzip_unshrink(p, c.packed.size(), c.out_size, c.bound, &out, &reason)
                               : pkzip_explode(p, c.packed.size(), c.out_size, 6, c.bound, &out, &reason);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
}

}  // namespace

namespace {

// A shrunk or imploded member of a ZIP comes out of zip_inflate as its data,
// and a packed form far larger than its data is refused before it is read.
TEST(PkzipLegacy, ZipInflateDecodesShrinkAndImplode) {
  const std::string data = text(3000);
  // The last case packs 11000 bytes for 3000 of data, above the limit of 2 * 3000 + 4096 = 10096
  // in decode_legacy.
  struct Case {
    const char* what;
    std::string packed;
    uint16_t method;
    uint16_t flags;
    int status;
  } cases[] = {
      {"shrink", shrink(data, 0), 1, 0, kArchiveOk},
      {"implode, 8 KB window, literal tree", implode(data, 6), 6, 6, kArchiveOk},
      {"implode, 4 KB window", implode(data, 0), 6, 0, kArchiveOk},
      {"packed form far larger than the data", std::string(2 * data.size() + 5000, 'x'), 1, 0, kArchiveDamaged},
  };
  for (const Case& c : cases) {
    ScratchDir s;
    const std::string path = s / "t.zip";
    std::ofstream(path, std::ios::binary) << zip_of(c.packed, data, c.method, c.flags);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Archive archive;
    std::string reason, out;
    // Reading must succeed in the oversized case too, since its headers agree with each other;
    // only zip_inflate refuses it.
    ASSERT_EQ(zip_read(fd, ArchiveLimits{}, &archive, &reason), kArchiveOk) << c.what << ": " << reason;
    EXPECT_EQ(zip_inflate(fd, archive.members[0], 65535, &out, &reason), c.status) << c.what << ": " << reason;
    if (c.status == kArchiveOk) {
      EXPECT_TRUE(out == data) << c.what;
    }
    close(fd);
  }
}

}  // namespace
