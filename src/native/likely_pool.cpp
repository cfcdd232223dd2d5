#include "native/likely_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/likely.h"
#include "hostio/calls.h"
#include "native/detectors.h"

namespace {

// The first kLikelyWindow bytes of the ticket's file into window: the
// count read, or -1 with t->error set (0 for a file put in its place). The
// reads stop at the size the open file has, without a read that finds its
// end: one system call fewer for each file.
long read_window(LikelyTicket* t, unsigned char* window) {
  const int fd = hostio::openat(t->dir_fd, t->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    t->error = errno;
    return -1;
  }
  struct stat now {};
  long used = 0;
  if (fstat(fd, &now) != 0 || now.st_dev != t->device || now.st_ino != t->inode) used = -1;
  const long want = std::min<long>(std::max<off_t>(now.st_size, 0), static_cast<long>(kLikelyWindow));
  while (used >= 0 && used < want) {
    const ssize_t got = hostio::read(fd, window + used, static_cast<size_t>(want - used));
    if (got == 0) break;
    if (got > 0) {
      used += got;
    } else if (errno != EINTR) {
      t->error = errno;
      used = -1;
    }
  }
  close(fd);
  return used;
}

// Scores the ticket's given bytes, or its file read into the thread's window.
void score_ticket(LikelyTicket* t, unsigned char* window) {
  const unsigned char* bytes = t->read ? window : t->buffer;
  const long got = t->read ? read_window(t, window) : static_cast<long>(t->given);
  t->result = got <= 0 ? 0 : likely_ad(bytes, static_cast<size_t>(got));
}

// One thread: takes the oldest job told, scores it, marks it done (waking
// the walk when it waits) as it takes the next.
void serve(LikelyPool* pool) {
  const std::unique_ptr<unsigned char[]> window(new unsigned char[kLikelyWindow]);
  LikelyTicket* scored = nullptr;
  for (;;) {
    LikelyTicket* t = nullptr;
    {
      std::unique_lock<std::mutex> hold(pool->lock);
      if (scored != nullptr) {
        scored->done.store(true, std::memory_order_release);
        if (pool->waiting) pool->finished.notify_all();
      }
      ++pool->sleeping;
      pool->work.wait(hold, [pool] { return !pool->jobs.empty() || pool->stopping; });
      --pool->sleeping;
      if (pool->jobs.empty()) return;
      t = pool->jobs.front();
      pool->jobs.pop_front();
    }
    score_ticket(t, window.get());
    scored = t;
  }
}

// Tells the threads of the batch. A thread is woken only when none is
// awake or the jobs pile up: one thread scores a batch sooner than the walk
// hands the next one over, and every wake-up costs the walk a system call.
void publish(LikelyPool* pool) {
  if (pool->batch.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->jobs.insert(pool->jobs.end(), pool->batch.begin(), pool->batch.end());
    wake = pool->sleeping == pool->threads.size() || pool->jobs.size() > 2 * kLikelyBatch;
  }
  pool->batch.clear();
  if (wake) pool->work.notify_one();
}

}  // namespace

void start_likely_pool(LikelyPool* pool, unsigned threads, size_t depth) {
  pool->ring.resize(depth);
  pool->window.reset(new unsigned char[kLikelyWindow]);
  // Not zeroed: a buffer's pages are touched only as files fill them.
  pool->buffers.reset(new unsigned char[depth * kLikelyGivenBytes]);
  for (size_t i = 0; i < depth; ++i) {
    pool->ring[i] = std::make_unique<LikelyTicket>();
    pool->ring[i]->index = i;
    pool->ring[i]->buffer = pool->buffers.get() + i * kLikelyGivenBytes;
  }
  pool->batch.reserve(kLikelyBatch);
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) pool->threads.emplace_back(serve, pool);
}

unsigned likely_pool_threads() {
  // The cores this process may run on (taskset, a container's cpuset), not
  // all the machine's: more threads than cores slow the walk down.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  const unsigned cores = count > 0 ? static_cast<unsigned>(count) : std::thread::hardware_concurrency();
  // On two cores one thread reading every file again falls behind the walk:
  // scoring in the walk's own thread is faster there.
  if (cores < 3) return 0;
  return std::min(cores - 1, 3u);
}

bool likely_pool_full(const LikelyPool& pool) { return pool.count == pool.ring.size(); }

bool likely_pool_empty(const LikelyPool& pool) { return pool.count == 0; }

LikelyTicket* likely_pool_next(LikelyPool* pool) {
  LikelyTicket* t = pool->ring[(pool->head + pool->count) % pool->ring.size()].get();
  t->score = false;
  t->read = false;
  t->given = 0;
  t->result = 0;
  t->error = 0;
  t->done.store(false, std::memory_order_relaxed);
  return t;
}

void likely_pool_hand_over(LikelyPool* pool) {
  LikelyTicket* t = pool->ring[(pool->head + pool->count) % pool->ring.size()].get();
  ++pool->count;
  if (!t->score) {
    t->done.store(true, std::memory_order_relaxed);
    return;
  }
  pool->batch.push_back(t);
  if (pool->batch.size() >= kLikelyBatch) publish(pool);
}

LikelyTicket* likely_pool_oldest(LikelyPool* pool, bool wait) {
  if (pool->count == 0) return nullptr;
  LikelyTicket* t = pool->ring[pool->head].get();
  if (t->done.load(std::memory_order_acquire)) return t;
  if (!wait) return nullptr;
  publish(pool);
  pool->work.notify_all();
  std::unique_lock<std::mutex> hold(pool->lock);
  while (!t->done.load(std::memory_order_acquire)) {
    // The walk scores the jobs no thread has taken yet rather than wait: on
    // few cores the threads fall behind, and the walk is then one of them.
    if (!pool->jobs.empty()) {
      LikelyTicket* job = pool->jobs.front();
      pool->jobs.pop_front();
      hold.unlock();
      score_ticket(job, pool->window.get());
      hold.lock();
      job->done.store(true, std::memory_order_release);
      continue;
    }
    pool->waiting = true;
    pool->finished.wait(hold, [t] { return t->done.load(std::memory_order_acquire); });
    pool->waiting = false;
  }
  return t;
}

void likely_pool_take_back(LikelyPool* pool) {
  pool->head = (pool->head + 1) % pool->ring.size();
  --pool->count;
}

void stop_likely_pool(LikelyPool* pool) {
  publish(pool);
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->stopping = true;
  }
  pool->work.notify_all();
  for (std::thread& t : pool->threads) t.join();
  pool->threads.clear();
}
