// One background thread that runs jobs in the order they were given: the
// work that must leave the caller's thread for the caller to run at the
// disk's rate (the checksum of a block being written or just read, the first
// touch of a buffer the stack is about to grow into, the space reserved
// ahead of MB_AIO's and MB_MPIO's writes). Besides these workers, only
// MB_LIBAIO's submission and completion threads and the compressor's
// threads run library code off the caller's thread. A worker exists because
// that work would otherwise stall the caller for as long as it lasts (about 13 ms per
// 128 MiB block for a checksum, 100 ms for a first touch, about 150 ms per
// 288 MiB reserved on tmpfs, which zeroes the pages), while the caller has
// nothing to wait for.
//
// Bounds: one thread per worker, started by the first job (a worker that is
// never given a job starts none) and ended by the destructor; the queue
// holds the jobs given and not yet run, which the owners bound by the
// buffers they have (one job per buffer at most).
//
// Failures: when no thread can be started, a job runs at once on the
// caller's thread (slower, never wrong).
//
// Threading: submit, finished and waitFor are called by one owner thread;
// the jobs run on the worker's thread, one at a time. A job must not throw
// and must not use what its owner may change before waitFor of its ticket.
#ifndef VELM_WORKER_BACKGROUNDWORKER_H
#define VELM_WORKER_BACKGROUNDWORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace VELM {

class BackgroundWorker {
 public:
  // Names a job; 0 names none (finished, nothing to wait for).
  using Ticket = std::uint64_t;

  BackgroundWorker() = default;
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;
  // Runs the jobs still queued, then ends the thread.
  ~BackgroundWorker();

  // Queues `job`; its ticket. May throw std::bad_alloc.
  Ticket submit(std::function<void()> job);
  // True when the job has run (ticket 0 included). Does not block.
  bool finished(Ticket ticket) const;
  // Returns when the job has run; its effects are then visible to the caller.
  void waitFor(Ticket ticket);

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  Ticket submitted_ = 0;
  // Jobs run in ticket order: every ticket up to this one has run.
  Ticket finished_ = 0;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace VELM

#endif  // VELM_WORKER_BACKGROUNDWORKER_H
