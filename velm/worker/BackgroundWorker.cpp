#include "velm/worker/BackgroundWorker.h"

#include <system_error>
#include <utility>

namespace VELM {

BackgroundWorker::~BackgroundWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

BackgroundWorker::Ticket BackgroundWorker::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    try {
      thread_ = std::thread(&BackgroundWorker::run, this);
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the job runs here, in order, since every
      // earlier one has run too (there was no thread to queue them on).
      const Ticket ticket = ++submitted_;
      lock.unlock();
      job();
      lock.lock();
      finished_ = ticket;
      return ticket;
    }
  }
  jobs_.push_back(std::move(job));
  const Ticket ticket = ++submitted_;
  lock.unlock();
  queued_.notify_one();
  return ticket;
}

bool BackgroundWorker::finished(Ticket ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ticket <= finished_;
}

void BackgroundWorker::waitFor(Ticket ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return ticket <= finished_; });
}

void BackgroundWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++finished_;
    done_.notify_all();
  }
}

}  // namespace VELM
