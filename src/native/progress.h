// The progress line of a scan on a terminal: files examined, ads found and
// the current path, redrawn in place at most ten times a second, never
// wider than the terminal, and erased before any other line and at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Shortest time between two redraws.
inline constexpr int64_t kProgressRedrawNanos = 100'000'000;

struct Progress {
  FILE* out;          // the terminal's stream; nullptr: no line is shown
  const char* columns_variable;  // $COLUMNS when set, else nullptr
  int64_t drawn_at;   // monotonic time of the last redraw (ns); -1: never
  int shown_columns;  // columns of the line on screen, 0: none
};

// The columns a line may take on the terminal fd: its width (TIOCGWINSZ)
// less one, so the cursor never reaches the last column and wraps, and at
// most COLUMNS - 1 when the environment sets COLUMNS. 0 when fd is no
// terminal or its width is unknown.
int progress_columns(int fd, const char* columns_variable);

// A line for out when it is a terminal and the output is for people (not
// quiet, not JSON); otherwise a Progress that shows nothing.
Progress start_progress(FILE* out, bool quiet, bool json);

// Columns of the text on a terminal: ASCII takes one, a code point below
// U+1100 one, any later one two (wide characters take two; counting every
// one so keeps the line within the terminal). The text is valid UTF-8.
int text_columns(const std::string& text);

// The line "N files, M ads: PATH" within columns, the path (already made
// printable, valid UTF-8) cut at its start to "..." and its tail; the cut
// never falls inside a UTF-8 sequence. Never more than columns wide.
std::string progress_text(long files, long ads, const std::string& path, int columns);

// Redraws the line when the last redraw is at least kProgressRedrawNanos
// before now_ns (or there was none), at the terminal's width of the moment.
// path is any bytes, shown as the scan's lines show it (human_path).
void progress_update(Progress* progress, long files, long ads, const std::string& path, int64_t now_ns);

// Erases the line on screen, if any; the next update redraws it once the
// throttle allows. Call before any other output to the terminal.
void progress_clear(Progress* progress);

// Monotonic clock in nanoseconds.
int64_t monotonic_nanos();
