// CP437 and UTF-8 both ways: the upper half as Python's codec decodes it,
// every byte that a name may hold back to itself, and a false for text that
// is no UTF-8 or holds a character CP437 has no byte for.
#include "core/cp437.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch.h"

namespace {

TEST(Cp437, HighHalfAsPythonDecodes) {
  ScratchDir s;
  std::string high;
  for (int c = 0x80; c < 0x100; ++c) high.push_back(static_cast<char>(c));
  put_file(s / "script.py", R"(
import sys
sys.stdout.buffer.write(bytes(range(0x80, 0x100)).decode('cp437').encode('utf-8')))");
  std::string expected;
  ASSERT_EQ(run_command("python3 " + s / "script.py", &expected), 0);
  EXPECT_EQ(cp437_to_utf8(high), expected);
  EXPECT_EQ(cp437_to_utf8("GAME.COM"), "GAME.COM");
  EXPECT_EQ(cp437_to_utf8(std::string("\x01\x1b[2J\x7f", 6)), "\u263a\u2190[2J\u2302");
}

TEST(Cp437, BothWays) {
  struct Case {
    std::string cp437;
    std::string utf8;
  };
  const Case cases[] = {
      {"GAME.COM", "GAME.COM"},
      {"", ""},
      {"\x8e" "RGER.TXT", "\u00c4RGER.TXT"},
      {"STRA\xe1" "E", "STRA\u00dfE"},
      {"\x9e", "\u20a7"},                        // the peseta sign, three bytes of UTF-8
      {"\xb0\xb1\xb2\xdb", "\u2591\u2592\u2593\u2588"},
      {"\xff", "\u00a0"},                        // the last byte: a no-break space
      {"~\x80", "~\u00c7"},                      // the last ASCII byte and the first of the upper half
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp437_to_utf8(c.cp437), c.utf8) << c.utf8;
    std::string back;
    EXPECT_TRUE(utf8_to_cp437(c.utf8, &back)) << c.utf8;
    EXPECT_EQ(back, c.cp437) << c.utf8;
  }
}

// Every byte but the controls and DEL comes back as itself, one by one and
// all in one text.
TEST(Cp437, EveryPrintableByteRoundTrips) {
  std::string all;
  for (int b = 0x20; b < 0x100; ++b) {
    if (b == 0x7F) continue;
    const std::string one(1, static_cast<char>(b));
    std::string back;
    EXPECT_TRUE(utf8_to_cp437(cp437_to_utf8(one), &back)) << b;
    EXPECT_EQ(back, one) << b;
    all += one;
  }
  std::string back;
  EXPECT_TRUE(utf8_to_cp437(cp437_to_utf8(all), &back));
  EXPECT_EQ(back, all);
}

TEST(Cp437, RefusesWhatHasNoByte) {
  const std::string cases[] = {
      // no valid UTF-8
      "\x80",                   // a continuation byte first
      "A\xc3",                  // a sequence cut short
      "\xc3\x04",               // its second byte no continuation byte
      "\xe2\x96",               // three bytes cut after two
      "\xe0\x83\x84",           // an overlong form of U+00C4
      "\xc1\x81",               // an overlong form of 'A'
      "\xf8\x88\x80\x80\x80",   // a five-byte form
      // characters without a CP437 byte
      "\u263a",                 // the glyph shown for 0x01: a name holds no control bytes
      "\u20ac",                 // the euro sign
      "\u0151",                 // Hungarian o with double acute
      "\U0001F600",             // four bytes of UTF-8
      "OK\u00c4\u20ac",         // one such character after good ones
  };
  for (const std::string& text : cases) {
    std::string out;
    EXPECT_FALSE(utf8_to_cp437(text, &out)) << text;
  }
}

}  // namespace
