// The first printable line that db discover shows of a fingerprint's text,
// and the verdict it gives each fingerprint.
#include "native/discover.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Discover, FirstPrintableLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"Hello BBS\r\nsecond", "Hello BBS"},
      {"\r\n\r\n   \t  \n  Third line here  \n", "Third line here"},
      {"----====----\n==>> Call 555 <<==\n", "==>> Call 555 <<=="},  // no letter or digit: skipped
      {"\x1b[0;1;33m\x1b[2J Dark\x1b[5mRealm\x1b[0m\r\n", "DarkRealm"},
      {"\xDB\xB2 Box \xB0\n", "\xE2\x96\x88\xE2\x96\x93 Box \xE2\x96\x91"},  // code page 437
      {"MZ\x90\0\x03 later text\n"s, "MZ\xC3\x89"},  // up to the first zero byte
      {"\x1A" "after the end mark\n", ""},
      {"bell\x07 and\x01 controls\n", "bell and controls"},
      {std::string(100, 'x') + "\n", std::string(72, 'x')},
      {"", ""},
      {"\n\n\n", ""},
      {"no line feed at the end", "no line feed at the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_printable_line(c.bytes), c.line) << c.bytes;
}

TEST(Discover, CommonTextIsToldByItsPhrasesInAnyCaseAndSpacing) {
  struct Case {
    std::string text;
    const char* kind;  // null: none
  };
  const std::vector<Case> cases = {
      {"\t\tGNU GENERAL PUBLIC LICENSE\n\t\tVersion 2, June 1991\n", "licence"},
      {"GNU Lesser General\r\n   Public License, version 2.1", "licence"},  // the words across a line end
      {"Permission is hereby granted, free of charge, to any person", "licence"},
      {"Redistribution and use in source and binary forms, with or without", "licence"},
      {"Licensed under the Apache License, Version 2.0", "licence"},
      {"ORDER FORM - Charon Software\nName: ____", "order form"},
      {"Send a check or money order to the address below", "order form"},
      {"(C) 1996 Kudzu Software. All Rights Reserved.", "vendor text"},
      {"This UNREGISTERED copy stops after 30 days", "vendor text"},
      {"Call The Dark Realm BBS! 4 nodes, SysOp Vex, 28.8k, free registration", nullptr},
      {"general public", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const char* kind = common_text_of(c.text);
    EXPECT_EQ(kind == nullptr ? "" : std::string(kind), c.kind == nullptr ? "" : std::string(c.kind)) << c.text;
  }
}

TEST(Discover, VerdictFromSiblingsAndText) {
  struct Case {
    bool readable;
    const char* common_text;
    uint32_t archives, most;
    const char* beside;
    bool likely, beside_likely;  // its text scores as a likely ad; its co-member's does
    const char* kind;
    const char* reason;
    bool half_likely = false;  // its text scores half the threshold (true where likely is)
  };
  const std::vector<Case> cases = {
      {true, nullptr, 20, 2, "X.DAT", false, false, "ad", "beside varying files"},
      {true, nullptr, 10, 6, "X.DAT", false, false, "ad", "beside varying files"},  // 0.6: still an ad's share
      {true, nullptr, 10, 7, "X.DAT", false, false, "unsure", "often beside X.DAT"},
      {true, nullptr, 10, 8, "GAME.EXE", false, false, "software", "always beside GAME.EXE"},  // 0.8: a program's
      {true, nullptr, 5, 5, "GAME.EXE", false, false, "software", "always beside GAME.EXE"},
      {false, nullptr, 5, 5, "GAME.EXE", false, false, "software", "always beside GAME.EXE"},  // siblings need no content
      {false, nullptr, 5, 1, "X.DAT", false, false, "unsure", "not readable"},
      {true, "licence", 5, 5, "GAME.EXE", false, false, "common text", "licence"},  // its text before its siblings
      {true, "order form", 30, 1, "X", false, false, "common text", "order form"},
      {true, nullptr, 0, 0, "-", false, false, "ad", "seen only as loose files"},
      // Two ads a board always adds together: each beside the other, both scoring as ads.
      {true, nullptr, 12, 12, "BOARD.ANS", true, true, "ad", "always beside BOARD.ANS, both score as ads"},
      // A program's file that scores as an ad beside one that does not: for a person to tell.
      {true, nullptr, 12, 12, "SETUP.EXE", true, false, "unsure", "always beside SETUP.EXE, scores as an ad"},
      // Its co-member's score alone, or a score of what could not be read, changes nothing...
      {true, nullptr, 12, 12, "BOARD.ANS", false, true, "software", "always beside BOARD.ANS"},
      // ...unless its own text scores half the threshold: an ad the score just misses.
      {true, nullptr, 12, 12, "BOARD.ANS", false, true, "unsure", "always beside BOARD.ANS, which scores as an ad",
       true},
      {true, nullptr, 12, 12, "GAME.EXE", false, false, "software", "always beside GAME.EXE", true},
      {false, nullptr, 12, 12, "BOARD.ANS", true, true, "software", "always beside BOARD.ANS"},
      {true, "licence", 12, 12, "BOARD.ANS", true, true, "common text", "licence"},
      // Below the software share the score changes nothing either.
      {true, nullptr, 10, 7, "X.DAT", true, true, "unsure", "often beside X.DAT"},
      {true, nullptr, 20, 2, "X.DAT", true, false, "ad", "beside varying files"},
  };
  for (const Case& c : cases) {
    RowVerdictInput in{c.readable, c.common_text, c.archives, c.most, c.beside};
    in.likely = c.likely;
    in.beside_likely = c.beside_likely;
    in.half_likely = c.half_likely || c.likely;
    const RowVerdict v = verdict_of(in);
    EXPECT_EQ(v.kind, c.kind) << c.archives << " " << c.most << " " << c.likely << c.beside_likely;
    EXPECT_EQ(v.reason, c.reason) << c.archives << " " << c.most << " " << c.likely << c.beside_likely;
  }
}

}  // namespace
