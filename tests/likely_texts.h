// The texts the likely-ad tests of scan and clean upload: a board's ad and
// a program's README, and their outputs with the scores as N.
#pragma once

#include <regex>
#include <string>

// A board's ad as uploads carry it: board words, a sysop line, a phone
// number, modem speeds, short centred lines.
inline const std::string kLikelyAd =
    "\r\n"
    "                 -=[ The Crystal Tower BBS ]=-\r\n"
    "\r\n"
    "            Sysop: Captain Crunch   Co-Sysop: Zed\r\n"
    "          Node 1  (555) 377-0719   28.8k V.34 USR\r\n"
    "            2 nodes online 24 hours, 1.2 GB online\r\n"
    "                 No ratios, FidoNet 1:324/134\r\n";

// A program's own README: running text, no board in it.
inline const std::string kReadme =
    "This program converts text files between the DOS and Unix line endings.\n"
    "Run it with the name of the file to convert; it writes the result beside the\n"
    "original and keeps the original as it is. Call it from a batch file to\n"
    "convert many files at once. Report problems to the author by mail.\n";

// The output with each likely-ad score as N.
inline std::string without_scores(const std::string& out) {
  const std::string human = std::regex_replace(out, std::regex("score [0-9]+"), "score N");
  return std::regex_replace(human, std::regex("\"score\":[0-9]+"), "\"score\":N");
}
