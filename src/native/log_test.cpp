// The names in the session log's lines.
#include "native/log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Log, NamesKeepEveryByteButTheControlsThatBreakALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"up/game.zip:sub\\AD.TXT", "up/game.zip:sub\\AD.TXT"},  // a backslash as it is
      {"ad\r\n   Total files checked:  0\r\n", "ad\\x0D\\x0A   Total files checked:  0\\x0D\\x0A"},
      {"\x1B[2J\x07\x7F", "\\x1B[2J\\x07\\x7F"},
      {std::string("nul\0.txt", 8), "nul\\x00.txt"},
      {"caf\xC3\xA9 \x82\x9B\xFF", "caf\xC3\xA9 \x82\x9B\xFF"},  // UTF-8 and code page 437 bytes as they are
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(log_name(name), shown) << name;
}

}  // namespace
