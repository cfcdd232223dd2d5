/*
 * Turns the argument vector into an Options and refuses calls whose options and operands do not
 * fit the command. The words come back from getopt_long in the order given: options go to
 * apply_option, which hands the ones of db discover on to apply_discover_option, and other words
 * go to take_word, which fills the command, then the db action, then the operands. An option may
 * stand before the command it belongs to, so whether the two fit is checked only after the whole
 * scan. The first refusal ends the work and leaves the Options partly filled. getopt keeps its
 * state in globals, so two threads must not parse at once.
 */
#include "native/cli.h"

#include <getopt.h>

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "core/detect.h"
#include "core/version.h"

namespace {

// Return values of getopt_long for options without a short letter. They start at 1000 so that none
// equals a character code, or the 1 that stands for a plain word.
enum LongOnly : int {
  kListOption = 1000,
  kJsonOption,
  kCsvOption,
  kVersionOption,
  kStrictOption,
  kMaxMembersOption,
  kQuarantineOption,
  kIgnoreCaseOption,
  kLikelyOption,
  kQuickOption,
};
// The options that only db discover takes, numbered apart from LongOnly, which now runs from 1000
// to 1009. The two ranges must not meet, because apply_option switches on both through one int.
enum DiscoverOnly : int { kMinArchivesOption = 1100, kExcludeOption, kMaxSizeOption, kAddOption, kAllOption };

// The most --max-members allows: the directory's byte limit bounds the memory anyway.
constexpr long kMaxMembersCeiling = 4000000;
// The most archives read at once (-j).
constexpr long kMaxJobs = 256;
// The smallest file that has a fingerprint: a smaller one is known by its name only.

const struct option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},   {"dry-run", no_argument, nullptr, 'n'},
    {"recursive", no_argument, nullptr, 'r'},      {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},        {"null", no_argument, nullptr, '0'},
    {"list", required_argument, nullptr, kListOption}, {"json", no_argument, nullptr, kJsonOption},
    {"csv", no_argument, nullptr, kCsvOption},     {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption}, {"jobs", required_argument, nullptr, 'j'},
    {"strict", no_argument, nullptr, kStrictOption}, {"max-members", required_argument, nullptr, kMaxMembersOption},
    {"min-archives", required_argument, nullptr, kMinArchivesOption},
    {"exclude", required_argument, nullptr, kExcludeOption}, {"max-size", required_argument, nullptr, kMaxSizeOption},
    {"add", optional_argument, nullptr, kAddOption},      {"quarantine", required_argument, nullptr, kQuarantineOption},
    {"ignore-case", no_argument, nullptr, kIgnoreCaseOption}, {"likely", no_argument, nullptr, kLikelyOption},
    {"all", no_argument, nullptr, kAllOption},      {"quick", no_argument, nullptr, kQuickOption},
    {nullptr, 0, nullptr, 0},
};

// Pairs the word typed after db with its action; take_word compares the whole word, and case
// counts.
struct ActionName {
  const char* word;
  DbAction action;
};
// The refusals in take_word and check_db and the help texts spell these words out by hand, so a
// new action has to be added there as well.
const ActionName kActions[] = {{"list", kDbList}, {"add", kDbAdd}, {"merge", kDbMerge},
                               {"remove", kDbRemove}, {"check", kDbCheck}, {"discover", kDbDiscover},
                               {"init", kDbInit}};

// A whole decimal number from low to high; false for anything else.
bool parse_count(const char* text, long low, long high, long* value) {
  // strtol would skip leading blanks and accept a sign, so " 5" and "+5" are turned away here, and
  // so is an empty text, whose first character is the NUL.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  // strtol tells an overflow through errno and leaves errno alone on success, so an old error has
  // to be cleared first.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // *value is written only past this test, so a refused number leaves the caller's default in
  // place. "12x" fails because end stops at the x.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Applies one option of db discover; false for none of them. A value out
// of range is told only once the action is known (check_discover).
bool apply_discover_option(int c, Options* o) {
  // Each case falls out to the lines below the switch, which mark that a discover option was
  // given; the default returns before them.
  switch (c) {
    // The flag is set anew each time, so the last value decides: "--min-archives 0 --min-archives
    // 5" ends in range with 5.
    case kMinArchivesOption: o->min_archives_in_range = parse_count(optarg, 1, 1000000000, &o->min_archives); break;
    case kMaxSizeOption:
      o->max_size_in_range = parse_count(optarg, kFingerprintMinSize, kExaminedLimit, &o->max_size);
      break;
    case kExcludeOption: o->excludes.push_back(optarg); break;
    case kAddOption:
      o->add = true;
      // getopt_long sets optarg here only for the joined form --add=CRC:SIZE. A bare --add leaves
      // it null, and parse_command_line then looks at the next word.
      if (optarg != nullptr) o->add_named.push_back(optarg);
      break;
    case kAllOption: o->all = true; break;
    default: return false;
  }
  // The checks of the other commands and db actions refuse on this one flag, so they need not know
  // the single options.
  o->discover_options = true;
  return true;
}

// True for a word that reads as a fingerprint, hex digits, a colon and
// digits ("1234ABCD:345"): the value of --add given as the next word.
bool looks_like_fingerprint(const char* word) {
  // Counts the leading hex digits. For "1234ABCD:345" that is 8, word[8] is the colon, and the 3
  // digits after it are all that is left, so the word passes. "12:" fails for want of a digit, and
  // "uploads" because it starts with no hex digit.
  const size_t hex = std::strspn(word, "0123456789abcdefABCDEF");
  // The order of the tests keeps the reads inside the string: word[hex + 1] is looked at only once
  // word[hex] is known to be a colon and not the end.
  return hex >= 1 && hex <= 8 && word[hex] == ':' && word[hex + 1] != '\0' &&
         std::strspn(word + hex + 1, "0123456789") == std::strlen(word + hex + 1);
}

// "OPTION needs a number from LOW to HIGH".
std::string range_text(const char* option, long low, long high) {
  return std::string(option) + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
}

// What is wrong with word, an option that is not known or lacks its value.
std::string unknown_option_text(const char* word) {
  // optopt is 0 after an unknown long option, and strchr would find that 0 as the end of "cj",
  // hence the first test. A long option that lacks its value leaves its own code in optopt, so
  // --config without one is told as -c.
  return optopt != 0 && std::strchr("cj", optopt) != nullptr
             ? std::string("option -") + static_cast<char>(optopt) + " needs a value"
             : std::string("unknown option or missing value: '") + word + "'";
}

// Applies one option, given as word; refused for a value out of its range
// or an option it does not know.
Done apply_option(int c, const char* word, Options* o) {
  long count = 0;
  switch (c) {
    case 'j':
      // The lower bound of 1 keeps 0 free to mean that -j was not given, which is how
      // clean_only_given reads it. The upper bound makes the cast to int lossless.
      if (!parse_count(optarg, 1, kMaxJobs, &count)) return refused(range_text("-j", 1, kMaxJobs));
      o->jobs = static_cast<int>(count);
      return {};
    case kStrictOption: o->strict = true; return {};
    case kQuickOption: o->quick = true; return {};
    case kIgnoreCaseOption: o->ignore_case = true; return {};
    case kLikelyOption: o->likely = true; return {};
    case kMaxMembersOption:
      if (!parse_count(optarg, 1, kMaxMembersCeiling, &o->max_members))
        return refused(range_text("--max-members", 1, kMaxMembersCeiling));
      // Kept beside the number so that the checks can tell the option was given whatever its
      // value.
      o->max_members_given = true;
      return {};
    case kQuarantineOption:
      // An empty directory name has to be refused here, since the checks take an empty quarantine
      // to mean that the option was not given.
      if (optarg[0] == '\0') return refused("--quarantine needs a directory");
      o->quarantine = optarg;
      return {};
    // config_given lets check_init refuse -c together with a PATH; with several -c the last one
    // counts.
    case 'c': o->config = optarg; o->config_given = true; return {};
    case 'n': o->dry_run = true; return {};
    case 'r': o->recursive = true; return {};
    case 'q': o->quiet = true; return {};
    case 'v': o->verbose = true; return {};
    case '0': o->null_separated = true; return {};
    case 'h': o->help = true; return {};
    case kListOption: o->list_file = optarg; o->list_given = true; return {};
    case kJsonOption: o->json = true; return {};
    case kCsvOption: o->csv = true; return {};
    case kVersionOption: o->version = true; return {};
    default:
      // The discover options are accepted under any command at this point, as the command may not
      // be known yet; only what they do not cover either is refused.
      if (apply_discover_option(c, o)) return {};
      return refused(unknown_option_text(word));
  }
}

// A word that is no option: the command, the db action, or an operand.
Done take_word(const char* word, Options* o) {
  // The first word is the command wherever it stands among the options, so "-n scan DIR" and "scan
  // -n DIR" come to the same.
  if (o->command == kNoCommand) {
    if (std::strcmp(word, "scan") == 0) o->command = kScanCommand;
    else if (std::strcmp(word, "db") == 0) o->command = kDbCommand;
    else if (std::strcmp(word, "clean") == 0) o->command = kCleanCommand;
    else return refused(std::string("unknown command '") + word + "' (scan, clean or db)");
    return {};
  }
  // Only db has a second keyword. In "db add x" the words become command, action and operand,
  // while in "scan add" the word add is already a path.
  if (o->command == kDbCommand && o->action == kNoAction) {
    for (const ActionName& a : kActions) {
      if (std::strcmp(word, a.word) == 0) {
        o->action = a.action;
        return {};
      }
    }
    return refused(std::string("unknown db action '") + word + "' (init, list, add, merge, remove, check or discover)");
  }
  o->operands.push_back(word);
  return {};
}

// True when an option that only clean takes is given.
bool clean_only_given(const Options& o) {
  // Each field is compared with the value it holds when its option is not given. An option added
  // for clean alone belongs here, and in the list that check_discover writes out.
  return o.jobs != 0 || o.strict || o.quick || o.max_members_given || !o.quarantine.empty();
}

// The options and operands that the command takes.
Done check_scan(const Options& o) {
  // Comes before the other tests, so a misplaced discover option is told as misplaced even when
  // its value is out of range as well.
  if (o.discover_options) return refused("--min-archives, --exclude, --max-size, --all and --add belong to db discover");
  if (o.csv) return refused("--csv belongs to db list");
  if (clean_only_given(o)) return refused("-j, --strict, --quick, --max-members and --quarantine belong to clean");
  if (o.quiet && o.verbose) return refused("-q and -v exclude each other");
  // The NUL byte ends the paths in the list file, so without a list -0 would have nothing to act
  // on.
  if (o.null_separated && !o.list_given) return refused("-0 needs --list FILE");
  if (o.operands.empty()) return refused("scan needs at least one PATH");
  return {};
}

// Checks a db discover call; apart from the options listed in its first refusal, it also tells the
// range errors that apply_discover_option put off.
Done check_discover(const Options& o) {
  // Spells the clean options out instead of calling clean_only_given, which would also refuse -j,
  // an option that db discover takes.
  if (o.dry_run || o.quiet || o.verbose || o.csv || o.null_separated || o.list_given || o.strict || o.quick ||
      o.max_members_given || !o.quarantine.empty() || o.ignore_case || o.likely)
    return refused("db discover takes -c, -r, -j, --min-archives, --exclude, --max-size, --json, --all and --add");
  if (!o.min_archives_in_range) return refused("--min-archives needs a number from 1 up");
  if (!o.max_size_in_range) return refused(range_text("--max-size", kFingerprintMinSize, kExaminedLimit));
  if (o.operands.empty()) return refused("db discover needs at least one DIR or ARCHIVE");
  return {};
}

// Checks a clean call by its options and operands alone; whether the paths or the quarantine
// directory exist is not looked at here.
Done check_clean(const Options& o) {
  if (o.discover_options) return refused("--min-archives, --exclude, --max-size, --all and --add belong to db discover");
  if (o.csv || o.list_given || o.null_separated) return refused("clean takes no --csv, --list or -0");
  if (o.quiet && o.verbose) return refused("-q and -v exclude each other");
  if (o.operands.empty()) return refused("clean needs at least one ARCHIVE or DIR");
  return {};
}

// db init: the database at PATH, or at the configuration's ADS_DB.
Done check_init(const Options& o) {
  if (o.operands.size() > 1) return refused("db init takes at most one PATH");
  // With a PATH no configuration is read (reads_configuration), so a -c beside it would go unused
  // without a word.
  if (!o.operands.empty() && o.config_given) return refused("db init takes a PATH or -c CONFIG, not both");
  return {};
}

// Checks a db call. The order matters: discover goes first because it takes options such as -r, -j
// and --json that the refusal for the other actions names as wrong, and init goes before the
// operand rule because its PATH may be given or left out.
Done check_db(const Options& o) {
  if (o.action == kDbDiscover) return check_discover(o);
  if (o.discover_options) return refused("--min-archives, --exclude, --max-size, --all and --add belong to db discover");
  // Stands before the test for a missing action, so "db -r" is told about the option first.
  if (o.dry_run || o.recursive || o.quiet || o.verbose || o.json || o.null_separated || o.list_given ||
      clean_only_given(o) || o.ignore_case || o.likely)
    return refused("db takes only -c (and --csv with list)");
  if (o.action == kNoAction) return refused("db needs an action: init, list, add, merge, remove, check or discover");
  if (o.csv && o.action != kDbList) return refused("--csv belongs to db list");
  if (o.action == kDbInit) return check_init(o);
  // The actions left here either need operands (add, merge, remove) or take none (list, check).
  const bool takes_operands = o.action == kDbAdd || o.action == kDbMerge || o.action == kDbRemove;
  if (takes_operands && o.operands.empty()) return refused("this db action needs at least one argument");
  if (!takes_operands && !o.operands.empty()) return refused("this db action takes no argument");
  return {};
}

}  // namespace

// Fills *options from argv and returns a refusal with its text, or done. What a refused call
// leaves in *options is only what was read up to that point.
Done parse_command_line(int argc, char** argv, Options* options) {
  // 0 instead of 1 makes getopt_long set itself up from the start, including the "-" that asks for
  // words in order.
  optind = 0;  // a fresh scan of argv, also on a second call
  // Keeps getopt from printing its own messages; the refusal text returned to the caller is the
  // only one.
  opterr = 0;
  // An int, as it must hold -1 and the codes from 1000 up.
  int c;
  // "-" first: words come back in order as 1, wherever they stand.
  while ((c = getopt_long(argc, argv, "-c:j:nrqv0h", kLongOptions, nullptr)) != -1) {
    if (c == '?' || c == ':') return refused(unknown_option_text(argv[optind - 1]));
    // The code 1 means a plain word, which getopt_long hands over in optarg.
    Done step = c == 1 ? take_word(optarg, options) : apply_option(c, argv[optind - 1], options);
    if (!step.done) return step;
    // getopt_long takes no separate word for an optional value, so the next one is tried here, and
    // stepping optind keeps it from coming back as an operand. In "--add 1234ABCD:345 uploads" the
    // fingerprint goes to add_named and uploads becomes an operand; in "--add uploads" the word is
    // left for the next round.
    if (c == kAddOption && optarg == nullptr && optind < argc && looks_like_fingerprint(argv[optind]))
      options->add_named.push_back(argv[optind++]);
  }
  // After "--" every word is an operand (the command words first).
  for (int i = optind; i < argc; ++i) {
    // These words skip option parsing, so in "scan -- -n" the -n is a path. Without "--" the loop
    // above has used up every word and nothing is left here.
    Done step = take_word(argv[i], options);
    if (!step.done) return step;
  }
  // Help and version need no complete call: "scan --help" passes without a PATH, and "--version"
  // without a command. An option or word refused during the scan has already ended the call by
  // now.
  if (options->help || options->version) return {};
  switch (options->command) {
    case kScanCommand: return check_scan(*options);
    case kDbCommand: return check_db(*options);
    case kCleanCommand: return check_clean(*options);
    // Leaves the switch for the refusal below it.
    case kNoCommand: break;
  }
  return refused("a command is needed: scan, clean or db (see purgex --help)");
}

// False only for db init with a PATH, which works without a configuration, so that a first
// database can be made before one exists. It goes by the command, action and operands, so it has
// an answer only after parse_command_line is done.
bool reads_configuration(const Options& options) {
  return !(options.command == kDbCommand && options.action == kDbInit && !options.operands.empty());
}

// Returns the text for one command, or the general one for kNoCommand. The options and exit codes
// are written out by hand, so a change to the option table or to a check has to be carried over
// here.
std::string help_text(Command command) {
  if (command == kScanCommand)
    return "Usage: purgex scan [-c CONFIG] [-n] [-r] [-q|-v] [--list FILE [-0]] [--json]\n"
           "                   [--ignore-case] [--likely] PATH...\n"
           "Finds BBS ads among the files of each PATH (a directory or a file) and\n"
           "deletes them, after a stored copy where the configuration asks for one.\n"
           "\n"
           "  -c, --config FILE  configuration (else $PURGEX_CFG, else /etc/purgex/purgex.cfg)\n"
           "  -n, --dry-run      delete, store, list and log nothing; say what would be done\n"
           "  -r, --recursive    descend into subdirectories (same file system, no links)\n"
           "  -q, --quiet        print only errors\n"
           "  -v, --verbose      also print each file examined and each entry skipped\n"
           "      --list FILE    leave ads in place; write their paths to FILE, one a line\n"
           "  -0, --null         with --list: end each path with a NUL byte instead\n"
           "      --json         JSON Lines on stdout\n"
           "      --ignore-case  match the keyword sets without regard to case\n"
           "      --likely       also take a file that scores as a likely ad for one,\n"
           "                     as a keyword match (never FILE_ID.DIZ or DESC.SDI)\n"
           "  -h, --help         this text\n"
           "\n"
           "Exit: 0 no ad, 1 ads found, 2 something could not be examined, 3 wrong call\n"
           "or configuration.\n";
  // The default shown for --max-members is taken from a fresh ArchiveLimits, so the text follows a
  // change of that default.
  if (command == kCleanCommand)
    return "Usage: purgex clean [-c CONFIG] [-n] [-q|-v] [-r] [-j N] [--json] [--strict]\n"
           "                    [--quick] [--max-members N] [--quarantine DIR]\n"
           "                    [--ignore-case] [--likely] ARCHIVE|DIR...\n"
           "Removes BBS ads from ZIP, LHA and ARJ archives in place, copying every kept\n"
           "member's bytes unchanged, and reports those in RAR, 7z and tar archives;\n"
           "refuses unsafe or damaged archives and leaves them as they are (or moves them\n"
           "with --quarantine), and files named as archives that hold none. A named file\n"
           "that is no archive is examined as scan examines it. Every member is decoded\n"
           "whole and checked against its headers' size and CRC first; a member that\n"
           "cannot be (encrypted, a method without a decoder, an archive inside) is told\n"
           "as not examined and judged by its name, size and stored CRC.\n"
           "\n"
           "  -c, --config FILE    configuration (else $PURGEX_CFG, else /etc/purgex/purgex.cfg)\n"
           "  -n, --dry-run        change, store, log and check nothing; say what would be done\n"
           "  -r, --recursive      every archive under each DIR (same file system, no links)\n"
           "  -j, --jobs N         clean N archives at once (default: one per core)\n"
           "  -q, --quiet          print only errors\n"
           "  -v, --verbose        also print each archive without ads and each file skipped\n"
           "      --json           JSON Lines on stdout\n"
           "      --strict         refuse archives with encrypted members or any member not\n"
           "                       examined, and RAR, 7z and tar archives that hold an ad\n"
           "      --quick          judge by the headers, decoding only the members a\n"
           "                       detector reads: faster for a sweep of a file base, but\n"
           "                       blind to damaged data, to sizes that lie, and to an ad\n"
           "                       whose header lies about its size or CRC\n"
           "      --max-members N  refuse archives of more than N members (default " +
           std::to_string(ArchiveLimits{}.max_members) + ")\n"
           "      --quarantine DIR move each archive not accepted (exit 1, 2, or 4 when\n"
           "                       CHK_CMD_LINE could not judge it) into DIR, NAME.why beside it\n"
           "      --ignore-case    match the keyword sets without regard to case\n"
           "      --likely         also take a member that scores as a likely ad for one, as\n"
           "                       a keyword match (never FILE_ID.DIZ or DESC.SDI)\n"
           "  -h, --help           this text\n"
           "\n"
           "Exit: 0 accepted (no ad, or ads removed, and CHK_CMD_LINE passed), 1 CHK_CMD_LINE\n"
           "rejected it (exit 1), 2 refused (unsafe, damaged, or named as an archive and\n"
           "none), 3 wrong call or configuration (a directory it writes in missing or not\n"
           "writable), 4 could not finish (the archive unchanged) or CHK_CMD_LINE failed\n"
           "(the archive cleaned or unchanged, as its line says).\n";
  // The sizes shown for add are the same two constants that bound --max-size in
  // apply_discover_option.
  if (command == kDbCommand)
    return "Usage: purgex db [-c CONFIG] ACTION [ARGUMENT...]\n"
           "Maintains the ads database named by ADS_DB.\n"
           "\n"
           "  init [PATH]             create an empty ads database at ADS_DB, or at PATH\n"
           "                          without reading a configuration; never over a file\n"
           "  list [--csv]            one record a line: CRC-32 (8 hex digits) and size\n"
           "  add FILE...             record the fingerprint of each ad file (" +
           std::to_string(kFingerprintMinSize) + "-" + std::to_string(kExaminedLimit) + " bytes)\n"
           "  merge DB...             merge other ads databases into the master\n"
           "  remove CRC:SIZE|FILE... drop records, given as list prints them or by a file\n"
           "  check                   verify the master (exit 0 sound, 1 not)\n"
           "  discover [-r] [-j N] [--min-archives N] [--exclude NAME]... [--max-size N]\n"
           "           [--json] [--all] [--add [CRC:SIZE]]... DIR|ARCHIVE...\n"
           "                          list fingerprints that recur in many archives and are\n"
           "                          not recorded yet, each with its verdict (ad, software,\n"
           "                          common text, unsure); the ad and unsure ones unless\n"
           "                          --all; --add records the ad ones, or those named\n"
           "                          with it (never a software or common text one)\n"
           "\n"
           "Exit: 0 done, 1 (check) not sound, 2 some argument or the master failed,\n"
           "3 wrong call or configuration.\n";
  return "Usage: purgex COMMAND [OPTION...] [ARGUMENT...]\n"
         "Finds and removes BBS advertisement files in uploads.\n"
         "\n"
         "Commands:\n"
         "  scan PATH...       find ads and delete, store or list them\n"
         "  clean ARCHIVE...   remove ads from archives in place\n"
         "  db ACTION          init, list, add, merge, remove or check the ads database\n"
         "  db discover DIR... files that recur across archives: the likely ads\n"
         "\n"
         "  -c, --config FILE  configuration (else $PURGEX_CFG, else /etc/purgex/purgex.cfg)\n"
         "  -h, --help         this text (purgex COMMAND --help describes a command)\n"
         "      --version      the version\n";
}

// Ends in a newline like the help texts, so that it can be printed as it is.
std::string version_text() { return std::string("purgex ") + kVersion + kVersionSuffix + "\n"; }
