// The command-line parser: the input cut at zero bytes into arguments,
// parse_command_line on them, and cut_scan_dir on each argument against the
// rule it implements.
#include <cstring>
#include <string>
#include <vector>

#include "target/driver.h"
#include "core/exit_codes.h"
#include "fuzz_support.h"

namespace {

// Input left over after this many arguments is dropped.
constexpr size_t kMaxArguments = 64;

// The length cut_scan_dir must leave: just after the last separator; with
// none, after a drive colon; else nothing.
size_t expected_cut(const std::string& value) {
  size_t last = value.find_last_of("\\/");
  // The separator is looked for before the colon, so "C:\A\B" keeps 5 characters, while "C:A" has
  // no separator and keeps 2.
  if (last != std::string::npos) return last + 1;
  if (value.size() >= 2 && value[1] == ':') return 2;
  return 0;
}

void check_cut(const std::string& value) {
  // cut_scan_dir shortens the text in place, so it gets a copy and value stays whole for the
  // comparison.
  std::string copy = value;
  cut_scan_dir(copy.data());
  size_t length = std::strlen(copy.c_str());
  FUZZ_CHECK(length == expected_cut(value), "cut_scan_dir('%s') left %zu characters, not %zu", value.c_str(), length,
             expected_cut(value));
  FUZZ_CHECK(copy.compare(0, length, value, 0, length) == 0, "cut_scan_dir changed the kept part of '%s'",
             value.c_str());
}

bool has_lower(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset();
  // Each argument in a buffer of its own, so an overrun reaches a red zone.
  std::vector<std::string> originals;
  size_t start = 0;
  // The bound is inclusive, so an input that ends in a zero byte yields a last empty argument, and
  // an empty input yields one empty argument: "-cA" and a zero give "-cA" and "".
  while (start <= size && originals.size() < kMaxArguments) {
    const void* zero = std::memchr(data + start, 0, size - start);
    size_t end = zero == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    originals.emplace_back(reinterpret_cast<const char*>(data + start), end - start);
    // Steps over the zero byte; when none was found, start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  for (const std::string& value : originals) check_cut(value);

  std::vector<std::vector<char>> buffers;
  std::vector<char*> argv;
  static char program[] = "PURGEX";
  argv.push_back(program);
  // The extra one copies the end mark too. The pointers are taken in a second loop, once buffers
  // has stopped growing.
  for (const std::string& value : originals) buffers.emplace_back(value.c_str(), value.c_str() + value.size() + 1);
  for (std::vector<char>& buffer : buffers) argv.push_back(buffer.data());
  argv.push_back(nullptr);
  // The closing null entry is not counted.
  int argc = static_cast<int>(argv.size()) - 1;

  // Both structures start zeroed, so an option that is not given must leave its field as it was to
  // match expected.
  CommandLine line{};
  int status = parse_command_line(argc, argv.data(), &line);
  // What the arguments up to the first invalid one must give.
  CommandLine expected{};
  int expected_status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string& arg = originals[static_cast<size_t>(i - 1)];
    // Points into the same buffer the parser was given, past the two leading characters, so text
    // and address can both be compared.
    char* value = argv[static_cast<size_t>(i)] + 2;
    // An argument shorter than two characters gets a zero letter and so ends in the default case.
    // The first character is not examined here.
    char letter = arg.size() >= 2 ? arg[1] : '\0';
    switch (letter) {
      case 'C': case 'c': expected.config_path = value; break;
      case 'P': case 'p': expected.scan_dir = value; break;
      case 'L': case 'l': expected.list_file = value; break;
      case 'F': case 'f': expected.update_file = value; expected.add_mode = true; break;
      // F and M share update_file, so whichever comes last sets both the file and the mode.
      case 'M': case 'm': expected.update_file = value; expected.add_mode = false; break;
      default: expected_status = kInvalidParameter; break;
    }
    // Arguments after the first invalid one are left unchecked.
    if (expected_status != 0) break;
    FUZZ_CHECK(!has_lower(value), "argument %d keeps a small letter: '%s'", i, value);
    // The expected text is built from the untouched original, as the parser has already changed
    // its own buffer.
    std::string upper = arg.substr(2);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Only the scan directory is cut after the upper-casing: "-pc:\dir\x" must become "C:\DIR\".
    if (letter == 'P' || letter == 'p') upper.resize(expected_cut(upper));
    FUZZ_CHECK(std::strcmp(value, upper.c_str()) == 0, "argument %d became '%s', not '%s'", i, value, upper.c_str());
  }
  FUZZ_CHECK(status == expected_status, "parse_command_line gave %d, not %d", status, expected_status);
  if (status != 0) return 0;
  // Compares addresses, not text, so of two options with equal values the later one must have won.
  FUZZ_CHECK(line.config_path == expected.config_path && line.scan_dir == expected.scan_dir &&
                 line.list_file == expected.list_file && line.update_file == expected.update_file &&
                 line.add_mode == expected.add_mode,
             "the command line's fields do not point at the last options");
  return 0;
}
