// The command line: options before or after the command words, and the
// calls that are refused.
#include "native/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// True when the call is accepted; else *error (when given) gets what is wrong.
bool parse(std::vector<std::string> words, Options* options, std::string* error = nullptr) {
  // The program's name goes in as argv[0], so that the first word of a test's call is read as an
  // argument and not as the name. words is taken by value, so this insert leaves the caller's list
  // as it was.
  words.insert(words.begin(), "purgex");
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not grow or change from here until the
  // parse returns. That is why the insert comes before this loop.
  for (std::string& w : words) argv.push_back(w.data());
  // A null pointer ends argv as it ends the one main gets, and the count passed on leaves it out:
  // for {"scan", "x"} argv has four entries and argc is 3.
  argv.push_back(nullptr);
  const Done parsed = parse_command_line(static_cast<int>(words.size()), argv.data(), options);
  // Written for an accepted call too, so a test that passes error gets the parser's reason
  // whatever the result was.
  if (error != nullptr) *error = parsed.reason;
  return parsed.done;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w + " ";
  return out;
}

TEST(Cli, OptionsMayStandBeforeOrAfterTheCommandWords) {
  // One call in five spellings: -c between db and its action, after the action, before db, in its
  // long form after the operand, and with its value attached. The last also has a "--", which must
  // not turn up among the operands.
  const std::vector<std::vector<std::string>> spellings = {
      {"db", "-c", "F", "add", "X"}, {"db", "add", "-c", "F", "X"}, {"-c", "F", "db", "add", "X"},
      {"db", "add", "X", "--config=F"}, {"db", "add", "-cF", "--", "X"}};
  for (const auto& words : spellings) {
    // Fresh options for each spelling: with shared ones, values left by an earlier spelling could
    // hide that a later one failed to set them.
    Options o;
    // An assertion and not an expectation, as the fields checked below mean nothing after a
    // refused call. It ends the whole test, so spellings after a failing one are not tried.
    ASSERT_TRUE(parse(words, &o)) << words[1];
    EXPECT_EQ(o.command, kDbCommand);
    EXPECT_EQ(o.action, kDbAdd);
    EXPECT_EQ(o.config, "F");
    EXPECT_EQ(o.operands, std::vector<std::string>{"X"});
  }
}

TEST(Cli, ScanOptions) {
  Options o;
  // -nrv is three flags in one word, and "L" is the value of --list and no operand. "up" and
  // "more" stand on both sides of the options and must come out in the order given. -0 passes here
  // beside --list; without it, {"scan", "-0", "x"} is refused below.
  ASSERT_TRUE(parse({"scan", "up", "-nrv", "--list", "L", "-0", "--json", "more"}, &o));
  EXPECT_TRUE(o.dry_run && o.recursive && o.verbose && o.json && o.null_separated && o.list_given);
  EXPECT_EQ(o.list_file, "L");
  EXPECT_EQ(o.operands, (std::vector<std::string>{"up", "more"}));
}

TEST(Cli, CleanOptions) {
  Options o;
  ASSERT_TRUE(parse({"clean", "-nr", "-j", "8", "--strict", "--quick", "--max-members=100000", "--json",
                     "--quarantine", "q/", "a.zip", "dir"},
                    &o));
  EXPECT_EQ(o.command, kCleanCommand);
  EXPECT_TRUE(o.dry_run && o.recursive && o.strict && o.quick && o.json);
  EXPECT_EQ(o.jobs, 8);
  EXPECT_EQ(o.max_members, 100000);
  EXPECT_EQ(o.quarantine, "q/");
  EXPECT_EQ(o.operands, (std::vector<std::string>{"a.zip", "dir"}));
}

TEST(Cli, LikelyAndIgnoreCaseBelongToScanAndClean) {
  struct Case {
    std::vector<std::string> words;
    bool accepted;
    bool likely;
    bool ignore_case;
  };
  // The db calls are complete but for the option: "db check" and "db list" need no operand and
  // discover has its "base", so it is the option that gets them refused.
  const Case cases[] = {
      {{"scan", "--likely", "up"}, true, true, false},
      {{"scan", "up", "--ignore-case"}, true, false, true},
      {{"clean", "--ignore-case", "--likely", "a.zip"}, true, true, true},
      {{"clean", "a.zip"}, true, false, false},
      {{"db", "--likely", "check"}, false, false, false},
      {{"db", "list", "--ignore-case"}, false, false, false},
      {{"db", "discover", "--likely", "base"}, false, false, false},
  };
  for (const Case& c : cases) {
    Options o;
    EXPECT_EQ(parse(c.words, &o), c.accepted) << joined(c.words);
    // After a refused call the options are not looked at: the columns likely and ignore_case count
    // for accepted calls only.
    if (!c.accepted) continue;
    EXPECT_EQ(o.likely, c.likely) << joined(c.words);
    EXPECT_EQ(o.ignore_case, c.ignore_case) << joined(c.words);
  }
}

TEST(Cli, WrongCallsAreRefused) {
  // The empty list is a call with the program's name alone. Where a call tests an option, it
  // mostly has its operand as well, so that a missing PATH is not what gets it refused. In
  // {"clean", "-j", "x", "y"} the "x" is taken as the value of -j and "y" is the archive. "db
  // init" with both -c and a PATH is refused, while either alone is accepted in the next test.
  const std::vector<std::vector<std::string>> calls = {
      {},                        {"scan"},           {"scan", "-q", "-v", "x"}, {"scan", "-0", "x"},
      {"scan", "--csv", "x"},    {"clean"},          {"db"},                     {"db", "add"},
      {"db", "list", "extra"},   {"db", "add", "--csv", "x"}, {"db", "-n", "check"}, {"scan", "-x", "p"},
      {"scan", "p", "-c"},       {"db", "frobnicate"},         {"clean", "-j", "0", "x"}, {"clean", "-j", "x", "y"},
      {"clean", "--max-members", "-5", "x"}, {"clean", "--list", "L", "x"}, {"scan", "--strict", "x"},
      {"db", "-j", "2", "check"}, {"clean", "-q", "-v", "x"}, {"db", "init", "a.db", "b.db"},
      {"db", "init", "-c", "F", "a.db"}, {"db", "init", "--csv"}, {"db", "-n", "init", "a.db"}};
  for (const auto& words : calls) {
    Options o;
    // The first call has no words, so words[0] may not be read for it; the message then shows an
    // empty name and the count 0.
    EXPECT_FALSE(parse(words, &o)) << (words.empty() ? "" : words[0]) << " " << words.size();
  }
}

TEST(Cli, InitReadsTheConfigurationOnlyWithoutAPath) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> operands;
    bool reads;
  };
  // "--" ends the options, which lets "-new.db" through as a PATH although it starts with a dash.
  const Case cases[] = {
      {{"db", "init"}, {}, true},
      {{"db", "-c", "F", "init"}, {}, true},
      {{"db", "init", "new.db"}, {"new.db"}, false},
      {{"db", "init", "--", "-new.db"}, {"-new.db"}, false},
      {{"db", "check"}, {}, true},
  };
  for (const Case& c : cases) {
    Options o;
    ASSERT_TRUE(parse(c.words, &o)) << c.words.back();
    EXPECT_EQ(o.operands, c.operands);
    EXPECT_EQ(reads_configuration(o), c.reads) << c.words.back();
  }
}

TEST(Cli, DiscoverOptions) {
  Options o;
  // --exclude adds up over the call, in both its spellings, and the patterns are kept as written:
  // "*.DLL" is neither expanded nor put in lower case here.
  ASSERT_TRUE(parse({"db", "discover", "-r", "-j", "8", "--min-archives", "3", "--exclude", "*.DLL", "--exclude=X",
                     "--max-size", "4096", "--json", "--add", "base", "more.zip"},
                    &o));
  EXPECT_EQ(o.action, kDbDiscover);
  EXPECT_TRUE(o.recursive && o.json && o.add);
  EXPECT_EQ(o.jobs, 8);
  EXPECT_EQ(o.min_archives, 3);
  EXPECT_EQ(o.max_size, 4096);
  EXPECT_EQ(o.excludes, (std::vector<std::string>{"*.DLL", "X"}));
  EXPECT_EQ(o.operands, (std::vector<std::string>{"base", "more.zip"}));
  // The last value given holds, one out of range before it included.
  Options again;
  // 0 is below the least --min-archives of 1, and 9 is below the least --max-size of 20. Refusing
  // at the first bad value would break this call, so the range has to be judged by the last value
  // given.
  ASSERT_TRUE(parse({"db", "discover", "--min-archives", "0", "--min-archives", "7", "--max-size=9", "--max-size=99",
                     "d"},
                    &again));
  EXPECT_EQ(again.min_archives, 7);
  EXPECT_EQ(again.max_size, 99);
  Options defaults;
  ASSERT_TRUE(parse({"db", "discover", "base"}, &defaults));
  EXPECT_EQ(defaults.jobs, 0);  // not given: one reader
  EXPECT_EQ(defaults.min_archives, 5);
  // The number stands here in digits while cli.h takes the default from kExaminedLimit, so a
  // change of that limit has to be made here as well.
  EXPECT_EQ(defaults.max_size, 65535);
  EXPECT_TRUE(!defaults.all && !defaults.add && defaults.add_named.empty());
}

TEST(Cli, DiscoverAddTakesFingerprints) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> named;
    std::vector<std::string> operands;
  };
  // The value of --add is optional: the word after it is taken only when it looks like CRC:SIZE,
  // with at most eight hex digits and a size. "12AB:" has no size and stays a path. In the last
  // case "1:2" has the right form but does not follow --add directly, so it is an operand too.
  const std::vector<Case> cases = {
      {{"db", "discover", "--add", "base"}, {}, {"base"}},
      {{"db", "discover", "--add", "1234ABCD:345", "base"}, {"1234ABCD:345"}, {"base"}},
      {{"db", "discover", "--add=ab:7", "--add", "0:20", "base"}, {"ab:7", "0:20"}, {"base"}},
      {{"db", "discover", "--add", "123456789:5", "base"}, {}, {"123456789:5", "base"}},  // nine digits: a path
      {{"db", "discover", "--add", "12AB:", "base"}, {}, {"12AB:", "base"}},
      {{"db", "discover", "--all", "--add", "base", "1:2"}, {}, {"base", "1:2"}},
  };
  for (const Case& c : cases) {
    Options o;
    ASSERT_TRUE(parse(c.words, &o)) << c.words[3];
    EXPECT_TRUE(o.add);
    EXPECT_EQ(o.add_named, c.named) << c.words[3];
    EXPECT_EQ(o.operands, c.operands) << c.words[3];
  }
  Options all;
  ASSERT_TRUE(parse({"db", "discover", "--all", "d"}, &all));
  EXPECT_TRUE(all.all && !all.add);
}

TEST(Cli, DiscoverWrongCallsAreRefused) {
  // The numbers stand just outside the ranges: 257 for -j (1 to 256), 0 for --min-archives (from
  // 1), 19 and 65536 for --max-size (20 to 65535).
  const std::vector<std::vector<std::string>> calls = {
      {"db", "discover"},          {"db", "discover", "-j", "0", "d"},     {"db", "discover", "-j", "x", "d"},
      {"db", "discover", "-j", "257", "d"}, {"db", "discover", "--min-archives", "0", "d"},
      {"db", "discover", "--max-size", "19", "d"}, {"db", "discover", "--max-size", "65536", "d"},
      {"db", "discover", "-n", "d"}, {"db", "discover", "--csv", "d"},   {"db", "discover", "-j"},
      {"db", "add", "--add", "x"},   {"db", "list", "-j", "2"},            {"scan", "--exclude", "X", "p"},
      {"scan", "--min-archives", "2", "p"}};
  for (const auto& words : calls) {
    Options o;
    EXPECT_FALSE(parse(words, &o)) << joined(words);
  }
}

// An option that only clean takes is refused elsewhere whatever its value,
// its default value included.
TEST(Cli, AnOptionGivenAtItsDefaultValueIsStillGiven) {
  const struct {
    std::vector<std::string> words;
    bool accepted;
  } cases[] = {
      {{"scan", "--max-members", "65535", "x"}, false},
      {{"scan", "--max-members", "100", "x"}, false},
      {{"db", "discover", "--max-members", "65535", "d"}, false},
      {{"db", "check", "--max-members=65535"}, false},
      {{"clean", "--max-members", "65535", "x"}, true},
      {{"scan", "--quarantine", "q", "x"}, false},
      {{"db", "discover", "--quarantine", "q", "d"}, false},
      {{"db", "check", "--quarantine=q"}, false},
      {{"clean", "--quarantine=q", "x"}, true},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(parse(c.words, &o), c.accepted) << joined(c.words);
  }
  Options given;
  ASSERT_TRUE(parse({"clean", "--max-members", "65535", "x"}, &given));
  // This flag is what tells the two calls apart, as max_members is 65535 after both.
  EXPECT_TRUE(given.max_members_given);
  EXPECT_EQ(given.max_members, 65535);
  Options defaults;
  ASSERT_TRUE(parse({"clean", "x"}, &defaults));
  EXPECT_FALSE(defaults.max_members_given);
  EXPECT_EQ(defaults.max_members, 65535);
}

TEST(Cli, AValueOutOfRangeIsToldItsRange) {
  // The texts are compared whole, so a reworded message has to be changed here too. They also fix
  // which fault is told first: with --min-archives x and --max-size 19 in one call, it is
  // --min-archives. A later good value clears an earlier bad one, so --max-size x followed by 300
  // leaves only the -2 to complain of. --jobs=257 is told under the short name -j.
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"clean", "-j", "6000", "x"}, "-j needs a number from 1 to 256"},
      {{"clean", "-j", "0", "x"}, "-j needs a number from 1 to 256"},
      {{"clean", "--jobs=257", "x"}, "-j needs a number from 1 to 256"},
      {{"clean", "-j", "four", "x"}, "-j needs a number from 1 to 256"},
      {{"db", "discover", "-j", "-1", "d"}, "-j needs a number from 1 to 256"},
      {{"clean", "--max-members", "0", "x"}, "--max-members needs a number from 1 to 4000000"},
      {{"clean", "--max-members=4000001", "x"}, "--max-members needs a number from 1 to 4000000"},
      {{"db", "discover", "--max-size", "19", "d"}, "--max-size needs a number from 20 to 65535"},
      {{"db", "discover", "--max-size", "65536", "d"}, "--max-size needs a number from 20 to 65535"},
      {{"db", "discover", "--min-archives", "0", "d"}, "--min-archives needs a number from 1 up"},
      {{"db", "discover", "--min-archives", "x", "--max-size", "19", "d"}, "--min-archives needs a number from 1 up"},
      {{"db", "discover", "--max-size", "x", "--max-size", "300", "--min-archives", "-2", "d"},
       "--min-archives needs a number from 1 up"},
      // Outside discover the option itself is wrong, whatever its value.
      {{"scan", "--min-archives", "0", "p"}, "--min-archives, --exclude, --max-size, --all and --add belong to db discover"},
      {{"clean", "x", "-j"}, "option -j needs a value"},
      {{"clean", "--quarantine=", "x"}, "--quarantine needs a directory"},
      {{"scan", "--quarantine", "q", "x"}, "-j, --strict, --quick, --max-members and --quarantine belong to clean"},
      {{"scan", "--quick", "x"}, "-j, --strict, --quick, --max-members and --quarantine belong to clean"},
      {{"db", "discover", "--quick", "d"},
       "db discover takes -c, -r, -j, --min-archives, --exclude, --max-size, --json, --all and --add"},
      {{"clean", "--frobnicate", "x"}, "unknown option or missing value: '--frobnicate'"},
  };
  for (const auto& c : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(parse(c.words, &o, &error)) << joined(c.words);
    EXPECT_EQ(error, c.error) << joined(c.words);
  }
}

TEST(Cli, HelpAndVersionNeedNothingElse) {
  Options help;
  // "scan" without a PATH is refused elsewhere, but --help lifts that need. The command is still
  // recorded, which is what help_text needs to pick the text.
  ASSERT_TRUE(parse({"scan", "--help"}, &help));
  EXPECT_TRUE(help.help);
  EXPECT_EQ(help.command, kScanCommand);
  Options version;
  ASSERT_TRUE(parse({"--version"}, &version));
  EXPECT_TRUE(version.version);
}

// The program's help names every command and says, in a whole sentence,
// where a command's own help is.
TEST(Cli, TheProgramsHelpNamesEveryCommandAndWhereEachOnesHelpIs) {
  const std::string text = help_text(kNoCommand);
  // The line feed and two spaces tie each match to the start of an indented line, so a command
  // merely mentioned within a sentence does not count.
  for (const char* command : {"\n  scan PATH", "\n  clean ARCHIVE", "\n  db ACTION", "\n  db discover DIR"})
    EXPECT_NE(text.find(command), std::string::npos) << command;
  // The closing parenthesis and line feed are part of the match: the sentence must stand unbroken
  // and end its line.
  EXPECT_NE(text.find("(purgex COMMAND --help describes a command)\n"), std::string::npos) << text;
}

}  // namespace
