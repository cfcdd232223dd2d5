// The sharing modes of the target systems over POSIX, shared by every
// program of the project so that their opens of one file see each other:
// each open marks itself with one open-file-description read lock on a byte
// far past any real data (the byte of its access and the sharing it grants)
// and then asks whether another open holds a mark it conflicts with.
#pragma once

// What an open lets other opens do; the values are the platform's Sharing.
enum ShareMode : int {
  kShareDenyNone = 0,       // others may read and write
  kShareDenyWrite = 1,      // others may only read
  kShareDenyReadWrite = 2,  // others may not open the file at all
};

// Marks fd (open for reading, whatever else) with its access and sharing
// and checks them against every other open of the file. 0, or -1 on a
// conflict (the caller then closes fd and may try again after
// share_back_off).
int take_share_marks(int fd, bool reads, bool writes, ShareMode sharing);

// A pause of 0.1 to 2 ms, different in each process, between tries.
void share_back_off();
