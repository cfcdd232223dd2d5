// The likely-ad score of a scan's files on threads beside its walk: the walk
// hands each file over in its order, with its bytes when it is small and
// the detectors read them, else the directory and name that its first
// bytes are read from, and takes the files back in the same order once
// scored. The threads read and score; everything a file's result leads
// to (printing, listing, deleting) stays with the walk's thread, so its
// output is that of a scan in one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/detect.h"

// Tickets handed over before the threads are told of them: one wake-up of
// a thread for many files, not one for each (a wake-up costs the walk a
// system call, about what deciding a file costs).
inline constexpr size_t kLikelyBatch = 128;

// The bytes a ticket holds of a file given with it: those of the files of
// the keyword band (core/detect.h), which the detectors read whole. A
// larger file is read by the thread that scores it.
inline constexpr size_t kLikelyGivenBytes = kKeywordLimit;

// One file in the pool, from its hand-over until the walk takes it back.
struct LikelyTicket {
  size_t index;           // its place in the pool's ring, for the caller's own record of the file
  unsigned char* buffer;  // kLikelyGivenBytes for the file's bytes when they are given
  bool score;             // a thread scores the file; else the ticket is ready at once
  bool read;              // the thread reads the file (name in dir_fd); else buffer holds given of its bytes
  size_t given;           // the file's bytes in buffer when not read: all of them
  int dir_fd;             // the file's directory, open until the ticket is taken back
  std::string name;       // the file's name in dir_fd, opened without following a link
  dev_t device;           // the file must still be this one (device and inode)
  ino_t inode;
  int result;              // likely_ad of the bytes: the score when it scores as a likely ad, else 0
  int error;               // errno of a failed open or read, else 0 (also for a file put in its place)
  std::atomic<bool> done;  // result and error are final
};

// The pool: a ring of tickets, and the threads that score them.
struct LikelyPool {
  std::vector<std::unique_ptr<LikelyTicket>> ring;
  std::unique_ptr<unsigned char[]> buffers;  // the tickets' buffers, one after another
  size_t head = 0;                           // the oldest ticket handed over and not taken back
  size_t count = 0;                          // tickets handed over and not taken back
  std::vector<LikelyTicket*> batch;          // to score, not yet told to the threads
  std::deque<LikelyTicket*> jobs;            // to score, told to the threads (under lock)
  bool stopping = false;                     // under lock
  size_t sleeping = 0;                       // under lock: threads waiting for jobs
  bool waiting = false;                      // under lock: the walk waits for the oldest ticket
  std::mutex lock;
  std::condition_variable work;      // jobs were added, or the pool stops
  std::condition_variable finished;  // a ticket is done while the walk waits
  std::vector<std::thread> threads;
  std::unique_ptr<unsigned char[]> window;  // the walk's own, for the jobs it scores while it waits
};

// Starts threads scoring threads (at least 1) over a ring of depth tickets.
void start_likely_pool(LikelyPool* pool, unsigned threads, size_t depth);

// The number of threads a scan gives the pool: the cores the process may
// run on besides the walk's, at most 3; 0 (no pool) on fewer than 3 cores.
unsigned likely_pool_threads();

// True when every ticket of the ring is handed over and not taken back.
bool likely_pool_full(const LikelyPool& pool);

// True when no ticket is handed over.
bool likely_pool_empty(const LikelyPool& pool);

// The next free ticket, for the caller to fill before likely_pool_hand_over; the pool
// must not be full.
LikelyTicket* likely_pool_next(LikelyPool* pool);

// Hands the ticket likely_pool_next gave over: scored by a thread when its
// score is set, else ready at once.
void likely_pool_hand_over(LikelyPool* pool);

// The oldest ticket handed over once it is done (with wait, scoring the
// jobs no thread has taken until it is), or null when there is none or,
// without wait, it is not done yet.
LikelyTicket* likely_pool_oldest(LikelyPool* pool, bool wait);

// Takes the oldest ticket back: its slot is free for a later file.
void likely_pool_take_back(LikelyPool* pool);

// Stops and joins the threads; the tickets still handed over are scored first.
void stop_likely_pool(LikelyPool* pool);
