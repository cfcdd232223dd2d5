/*
 * Draws a single status line by sending a carriage return and writing over the old text in place.
 * start_progress decides once whether there is a stream to draw on; after that progress_update
 * throttles, measures the terminal, builds the text with progress_text and pads it, and
 * progress_clear blanks it. They share a Progress, whose shown_columns says how much of the row a
 * later call has to cover.
 */
#include "native/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "native/output.h"

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Columns of the code point that starts with lead (see text_columns).
int lead_columns(const std::string& text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  // Two-byte sequences end at U+07FF; three-byte ones from E1 84 80 (U+1100).
  if (c < 0xE0) return 1;
  // The second byte settles it: E1 83 BF (U+10FF) takes one column, E1 84 80 (U+1100) takes two.
  if (c == 0xE1 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0x84) return 1;
  if (c == 0xE0) return 1;
  return 2;
}

// The end of text holding at most columns columns, starting on a code
// point's first byte.
std::string tail_within(const std::string& text, int columns) {
  size_t start = text.size();
  int used = 0;
  while (start > 0) {
    size_t lead = start - 1;
    while (lead > 0 && continuation(static_cast<unsigned char>(text[lead]))) --lead;
    const int width = lead_columns(text, lead);
    // A wide character that would overshoot is left out whole, so the tail may be a column short:
    // "日本.txt" in 5 columns gives ".txt".
    if (used + width > columns) break;
    used += width;
    start = lead;
  }
  return text.substr(start);
}

void write_text(Progress* progress, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), progress->out);
  std::fflush(progress->out);
}

}  // namespace

int progress_columns(int fd, const char* columns_variable) {
  struct winsize size {};
  if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
  int columns = size.ws_col;
  if (columns_variable != nullptr) {
    char* end = nullptr;
    const long limit = std::strtol(columns_variable, &end, 10);
    // COLUMNS can only narrow the line: on 50 columns "30" gives 29, while "80", "0", "x" and ""
    // leave 49.
    if (end != columns_variable && *end == '\0' && limit > 0 && limit < columns) columns = static_cast<int>(limit);
  }
  return columns - 1;
}

Progress start_progress(FILE* out, bool quiet, bool json) {
  // A drawn_at of -1 lets the first update through whatever the clock says.
  Progress progress{nullptr, std::getenv("COLUMNS"), -1, 0};
  if (!quiet && !json && progress_columns(fileno(out), progress.columns_variable) > 0) progress.out = out;
  return progress;
}

int text_columns(const std::string& text) {
  int columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(text[i]))) columns += lead_columns(text, i);
  }
  return columns;
}

std::string progress_text(long files, long ads, const std::string& path, int columns) {
  if (columns <= 0) return "";
  std::string counts = std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(ads) +
                       (ads == 1 ? " ad" : " ads");
  const std::string whole = path.empty() ? counts : counts + ": " + path;
  if (text_columns(whole) <= columns) return whole;
  // counts is ASCII, so its size is its width. "12 files, 3 ads" takes 15: in 24 columns 4 are
  // left for the tail, in 23 only 3 and the path is dropped.
  const int room = columns - static_cast<int>(counts.size()) - 5;  // ": " and "..."
  // Too narrow for a useful piece of the path: the counts alone (ASCII).
  if (room < 4) return counts.substr(0, static_cast<size_t>(columns));
  return counts + ": ..." + tail_within(path, room);
}

void progress_update(Progress* progress, long files, long ads, const std::string& path, int64_t now_ns) {
  if (progress->out == nullptr) return;
  if (progress->drawn_at >= 0 && now_ns - progress->drawn_at < kProgressRedrawNanos) return;
  progress->drawn_at = now_ns;
  const int columns = progress_columns(fileno(progress->out), progress->columns_variable);
  const std::string text = progress_text(files, ads, human_path(path), columns);
  const int width = text_columns(text);
  // Blanks over what is left of a longer line before it, within the width.
  int stale = progress->shown_columns > width ? progress->shown_columns - width : 0;
  // When the terminal has shrunk, the padding is cut so that the line does not wrap.
  if (width + stale > columns) stale = columns > width ? columns - width : 0;
  write_text(progress, "\r" + text + std::string(static_cast<size_t>(stale), ' '));
  // The blanks count too: a 23-column text over a 32-column line records 32.
  progress->shown_columns = width + stale;
}

void progress_clear(Progress* progress) {
  if (progress->out == nullptr || progress->shown_columns == 0) return;
  int blanks = progress->shown_columns;
  // A terminal made narrower meanwhile: blanks beyond its width would wrap.
  const int columns = progress_columns(fileno(progress->out), progress->columns_variable);
  if (columns > 0 && blanks > columns) blanks = columns;
  write_text(progress, "\r" + std::string(static_cast<size_t>(blanks), ' ') + "\r");
  // drawn_at stays as it was, so erasing the line does not get round the throttle.
  progress->shown_columns = 0;
}

int64_t monotonic_nanos() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
