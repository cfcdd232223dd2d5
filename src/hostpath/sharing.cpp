#include "hostpath/sharing.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "core/seed.h"

namespace {

// ---- Sharing --------------------------------------------------------------
//
// The host has no share modes, so each open marks itself with one Linux
// open-file-description read lock on one byte far past any real data: the
// byte of its kind, that is its access (reading, writing or both) with the
// sharing it grants. Every descriptor we open is readable (write-only modes
// open O_RDWR), so it may take read locks; no one ever takes a write lock,
// so taking a mark never blocks. Two opens conflict when one reads and the
// other denies reading, or one writes and the other denies writing. After
// taking its mark an open asks (F_OFD_GETLK with a write-lock probe, which
// ignores the asker's own locks) whether any other open holds the mark of a
// kind it conflicts with. The kinds are laid out so that those conflicting
// with any one kind are neighbours: one probe of one range answers it. The
// kinds of the opens that no other open may share (deny-read-write, and the
// writers that deny writing) sit in the middle; a kind conflicting with
// itself has its own byte inside its probe, where an other open of that
// kind is seen. Because marks are taken before the check, of two
// conflicting opens at least the later checker sees the other: both never
// succeed. In a close race both may see each other, so an open that meets
// a conflict closes, waits a short random time and tries again a few times
// (open_shared): of two racing opens one wins, where runs that retry in
// step, such as session logs opened once a second, would otherwise keep
// failing together. Each try opens the path afresh, so it never wins the
// old file of a path that was replaced meanwhile. Locks are released when
// the last descriptor of the open closes or the process dies, and
// descriptors are close-on-exec, so children never hold them. Two opens
// within one process are separate open file descriptions and follow the
// same rules, as on DOS.
constexpr off_t kMarkBase = static_cast<off_t>(1) << 62;

// One kind of open: its mark's byte and the range of kinds it conflicts with.
struct MarkKind {
  bool reads;
  bool writes;
  ShareMode sharing;
  int first_conflict;  // byte offsets from kMarkBase, both included
  int last_conflict;
};

// Indexed by mark byte. A reader denying nothing conflicts only with the
// deny-read-write kinds (2-4); one denying writing, with those and every
// writer (2-8); a writer denying nothing, with every kind denying writing
// (1-6); and so on.
constexpr MarkKind kMarkKinds[] = {
    {true, false, kShareDenyNone, 2, 4},      {true, false, kShareDenyWrite, 2, 8},
    {true, false, kShareDenyReadWrite, 0, 8}, {false, true, kShareDenyReadWrite, 0, 8},
    {true, true, kShareDenyReadWrite, 0, 8},  {false, true, kShareDenyWrite, 1, 8},
    {true, true, kShareDenyWrite, 1, 8},      {false, true, kShareDenyNone, 1, 6},
    {true, true, kShareDenyNone, 1, 6},
};
constexpr int kMarkKindCount = static_cast<int>(sizeof kMarkKinds / sizeof kMarkKinds[0]);

// The byte of the open's kind, or -1 for an open that neither reads nor writes.
int mark_of(bool reads, bool writes, ShareMode sharing) {
  for (int i = 0; i < kMarkKindCount; ++i) {
    const MarkKind& kind = kMarkKinds[i];
    if (kind.reads == reads && kind.writes == writes && kind.sharing == sharing) return i;
  }
  return -1;
}

bool set_mark(int fd, int mark) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkBase + mark;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when another open holds a mark in first..last (or the question
// cannot be asked).
bool other_holds(int fd, int first, int last) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkBase + first;
  lock.l_len = last - first + 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// A pause of 0.1 to 2 ms, different in each process and each thread: each
// thread has a generator of its own, so that threads never share its state.
void pause_between_tries() {
  thread_local uint64_t state = random_seed();
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  struct timespec pause {0, static_cast<long>(100000 + (state >> 33) % 1900000)};
  nanosleep(&pause, nullptr);
}

}  // namespace

int take_share_marks(int fd, bool reads, bool writes, ShareMode sharing) {
  int mark = mark_of(reads, writes, sharing);
  if (mark < 0 || !set_mark(fd, mark)) return -1;
  const MarkKind& kind = kMarkKinds[mark];
  return other_holds(fd, kind.first_conflict, kind.last_conflict) ? -1 : 0;
}

void share_back_off() { pause_between_tries(); }
