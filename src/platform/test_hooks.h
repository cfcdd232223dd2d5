// Fault injection for the logic tests. Only the tests link the files that
// define these (write_fault.cpp, memory_reset.cpp).
#pragma once

// Makes the n-th write(2) from now to a file (a stream flush or a
// write_handle call; the console is not counted) fail as on a full disk,
// and every write after it; 0 turns it off.
void fail_writes_after(long n);

// Forgets what take_memory has handed out, so a test starts a fresh area.
void reset_memory_budget();
