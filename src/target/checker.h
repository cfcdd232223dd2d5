// The file-checking program named by CHK_CMD_LINE.
#pragma once

// Runs the configured program once, with the first argument that begins
// "@FILE@" replaced whole by scan_dir followed by "*.*" (or "*.*" when
// scan_dir is null), waits for it, writes its exit code to the log and
// returns that code; -1 when it cannot be started.
int run_checker(const char* scan_dir);
