// A bounded pool of threads for blocking look-ups that cannot be cancelled (the system
// resolver's calls). A caller waits at most its time limit and then gets an error; the call it
// gave up on finishes on its worker and the answer is dropped. Workers start on demand up to a
// fixed count and live until the pool ends; nothing is detached.
//
// State: the queue, the worker list and the idle count, under mu_. Each task's hand-over uses
// the task's own mutex, never taken while holding mu_. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace hivrel {

inline constexpr std::string_view kLookupTimedOut = "lookup timed out";
inline constexpr std::string_view kLookupQueueFull = "too many lookups waiting";

class LookupPool {
 public:
  using Answer = Result<std::vector<std::string>>;
  using Job = std::function<Answer()>;

  LookupPool(size_t max_threads, size_t max_queued);
  // Stops and joins every worker; a worker inside a call is joined when the call returns.
  // REQUIRES: no Run in progress.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Runs `job` on a worker and waits for its answer at most `limit`. The job must own what it
  // uses: it may still run after Run returned.
  Answer Run(Job job, std::chrono::milliseconds limit);

  // Workers started so far.
  size_t threads();

 private:
  struct Task;
  void work(std::stop_token stop);

  const size_t max_threads_;
  const size_t max_queued_;
  Mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Task>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
};

}  // namespace hivrel
