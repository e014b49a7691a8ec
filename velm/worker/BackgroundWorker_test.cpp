/*
 * Drives the worker through its owner's calls and checks job order, ticket state while a job is
 * held back, and the draining of the queue on destruction.
 */
#include "velm/worker/BackgroundWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using VELM::BackgroundWorker;

TEST(BackgroundWorker, JobsRunInOrderOffTheCallersThreadAndWaitingShowsTheirEffects) {
  BackgroundWorker worker;
  EXPECT_TRUE(worker.finished(0)) << "ticket 0 names no job";
  std::vector<int> order;  // written by the jobs only, read after waitFor
  // Sized beforehand, so each job fills its own slot without reallocating.
  std::vector<std::thread::id> threads(3);
  BackgroundWorker::Ticket last = 0;
  for (int k = 0; k < 3; ++k) {
    last = worker.submit([&order, &threads, k] {
      order.push_back(k);
      threads[static_cast<std::size_t>(k)] = std::this_thread::get_id();
    });
  }
  // Jobs finish in ticket order, so waiting for the last covers all three.
  worker.waitFor(last);
  EXPECT_TRUE(worker.finished(last));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BackgroundWorker, LaterTicketsAreNotFinishedBeforeTheirJobRuns) {
  BackgroundWorker worker;
  std::atomic<bool> release{false};
  // Occupies the single thread until release is set, so the job behind it cannot have run when
  // finished is checked.
  const auto blocked = worker.submit([&release] {
    while (!release.load()) std::this_thread::yield();
  });
  int value = 0;
  const auto after = worker.submit([&value] { value = 42; });
  EXPECT_FALSE(worker.finished(after));
  release = true;
  worker.waitFor(after);
  EXPECT_TRUE(worker.finished(blocked));
  EXPECT_EQ(value, 42);
}

TEST(BackgroundWorker, DestructionRunsTheJobsStillQueued) {
  std::atomic<int> runs{0};
  {
    // The scope ends the worker, whose destructor joins the thread, before runs is read.
    BackgroundWorker worker;
    for (int k = 0; k < 5; ++k) (void)worker.submit([&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 5);
  BackgroundWorker idle;  // never given a job: starts no thread, ends at once
}

}  // namespace
