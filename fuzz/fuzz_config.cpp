// The configuration reader on whole files: read_config on the input written
// to a file, then the invariants every accepted Config keeps.
#include <cstring>

#include "target/config_file.h"
#include "core/exit_codes.h"
#include "fuzz_support.h"
#include "platform/clock_fake.h"

namespace {

// A text field keeps its end mark within its size.
void check_field(const char* field, size_t size, const char* name, bool upper) {
  // strnlen gives size itself when no end mark is found, which is what the next check refuses.
  size_t length = strnlen(field, size);
  FUZZ_CHECK(length < size, "%s has no end mark within its %zu bytes", name, size);
  if (!upper) return;
  for (size_t i = 0; i < length; ++i)
    FUZZ_CHECK(!(field[i] >= 'a' && field[i] <= 'z'), "%s is not upper-cased: '%s'", name, field);
}

// The end is exclusive: with a size of 4, begin + 3 is inside and begin + 4 is not.
bool inside(const char* p, const char* begin, size_t size) { return p >= begin && p < begin + size; }

void check_keyword_sets() {
  const Config& c = g_config;
  FUZZ_CHECK(c.keyword_set_count >= 0 && c.keyword_set_count <= kMaxKeywordSets,
             "keyword_set_count %d", static_cast<int>(c.keyword_set_count));
  FUZZ_CHECK(c.keyword_set_count == 0 || c.keyword_text != nullptr, "sets without keyword text");
  for (int n = 0; n < kMaxKeywordSets; ++n) {
    const KeywordSet& set = c.keyword_sets[n];
    // Beyond the count only the first keyword is examined, since a null there marks the set as
    // empty.
    if (n >= c.keyword_set_count) {
      FUZZ_CHECK(set.keywords[0] == nullptr, "set %d filled beyond the count", n + 1);
      continue;
    }
    // Set n owns the n-th slot of the shared keyword text, counted from zero, and its keywords
    // must lie there.
    const char* slot = c.keyword_text + static_cast<size_t>(n) * kKeywordTextSlot;
    int count = 0;
    while (count < kKeywordSlots && set.keywords[count] != nullptr) ++count;
    FUZZ_CHECK(count >= kMinKeywords, "set %d has %d keywords", n + 1, count);
    // The keywords must be packed at the front, since a walk that stops at the first null would
    // miss later ones.
    for (int k = count; k < kKeywordSlots; ++k)
      FUZZ_CHECK(set.keywords[k] == nullptr, "set %d has a keyword after an empty slot", n + 1);
    for (int k = 0; k < count; ++k) {
      const char* keyword = set.keywords[k];
      FUZZ_CHECK(inside(keyword, slot, kKeywordTextSlot), "set %d keyword %d outside its slot", n + 1, k + 1);
      // The search is limited to the rest of the slot, a length that makes sense only because the
      // check above placed keyword inside it.
      size_t length = strnlen(keyword, static_cast<size_t>(slot + kKeywordTextSlot - keyword));
      FUZZ_CHECK(length > 0, "set %d keyword %d is empty", n + 1, k + 1);
      // Without an end mark length is the whole rest of the slot, so the sum equals the slot's end
      // and the check fails.
      FUZZ_CHECK(keyword + length < slot + kKeywordTextSlot, "set %d keyword %d runs past its slot", n + 1, k + 1);
      // Commas separate keywords, so one left inside means the line was not split there.
      FUZZ_CHECK(std::memchr(keyword, ',', length) == nullptr, "set %d keyword %d holds a comma", n + 1, k + 1);
    }
  }
}

void check_checker_line() {
  const Config& c = g_config;
  check_field(c.chk_cmd_line, sizeof c.chk_cmd_line, "chk_cmd_line", false);
  // checker_argc leaves out the program, so the tokens take entries 0 to checker_argc and the
  // closing null the one after. With 10 slots the highest count allowed is 8, which puts the null
  // in entry 9.
  FUZZ_CHECK(c.checker_argc >= 0 && c.checker_argc < kCheckerArgSlots - 1, "checker_argc %d",
             static_cast<int>(c.checker_argc));
  if (c.checker_program == nullptr) {
    FUZZ_CHECK(c.checker_argc == 0 && c.checker_argv[0] == nullptr, "arguments without a program");
    return;
  }
  // The same address is required, not just equal text.
  FUZZ_CHECK(c.checker_program == c.checker_argv[0], "checker_program is not the first token");
  for (int i = 0; i <= c.checker_argc; ++i) {
    const char* token = c.checker_argv[i];
    // The tokens must be pointers into chk_cmd_line itself, not separate copies.
    FUZZ_CHECK(token != nullptr && inside(token, c.chk_cmd_line, sizeof c.chk_cmd_line),
               "token %d outside chk_cmd_line", i);
    // A blank inside a token would mean that two arguments were left joined.
    FUZZ_CHECK(token[0] != '\0' && std::strpbrk(token, " \t") == nullptr, "token %d is empty or holds a blank", i);
  }
  FUZZ_CHECK(c.checker_argv[c.checker_argc + 1] == nullptr, "no closing empty entry");
}

void check_config() {
  const Config& c = g_config;
  // The size must be this constant whatever the input holds.
  FUZZ_CHECK(c.disk_buffer_size == kDiskBufferSize, "disk_buffer_size %d", static_cast<int>(c.disk_buffer_size));
  check_field(c.log_file, sizeof c.log_file, "log_file", true);
  check_field(c.storage_dir, sizeof c.storage_dir, "storage_dir", true);
  check_field(c.ads_db, sizeof c.ads_db, "ads_db", true);
  check_field(c.name_list, sizeof c.name_list, "name_list", true);
  FUZZ_CHECK(c.store_db_match <= 1 && c.store_name_match <= 1 && c.store_keyword_match <= 1, "store flag not 0/1");
  check_keyword_sets();
  check_checker_line();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_reset();
  std::string path = fuzz_write_file("purgex.cfg", data, size);
  int status = read_config(path.c_str());
  switch (status) {
    // The invariants are checked only after an accepted read; a refused one may leave g_config
    // partly filled.
    case 0: check_config(); break;
    // These refusals are valid answers to a malformed file; a status outside this list is
    // reported.
    case kTooManyKeywords: case kTooFewKeywords: case kTooManyKeywordSets:
    case kKeywordLineTooLong: case kCheckerLineTooLong:
      break;
    default: fuzz_fail("read_config gave %d", status);
  }
  // Runs after refusals as well. A read without pauses passes, and each recorded pause must last 3
  // seconds.
  for (int seconds : fake_sleeps()) FUZZ_CHECK(seconds == 3, "a pause of %d seconds", seconds);
  return 0;
}
