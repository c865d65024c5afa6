/*
 * Run queues a shared Task and waits on that task's own mutex. work takes tasks from the queue
 * under mu_ and runs each job while holding no lock.
 */
#include "platform/lookup_pool.h"

#include <algorithm>
#include <atomic>
#include <optional>

namespace hivrel {

struct LookupPool::Task {
  Job job;
  // Set by the caller that stopped waiting; a worker skips such a task if it has not begun.
  std::atomic<bool> abandoned{false};
  Mutex mu;
  std::condition_variable_any done;
  std::optional<Answer> answer GUARDED_BY(mu);
};

LookupPool::LookupPool(size_t max_threads, size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued) {}

LookupPool::~LookupPool() {
  std::vector<std::jthread> workers;
  {
    MutexLock lock(mu_);
    // Workers are joined only after mu_ is released, because a worker woken by the stop must take
    // mu_ again before it can return.
    workers.swap(workers_);
  }
  // Each jthread asks its worker to stop and joins it, outside mu_ so workers can finish.
  workers.clear();
}

size_t LookupPool::threads() {
  MutexLock lock(mu_);
  return workers_.size();
}

LookupPool::Answer LookupPool::Run(Job job, std::chrono::milliseconds limit) {
  auto task = std::make_shared<Task>();
  task->job = std::move(job);
  {
    MutexLock lock(mu_);
    if (queue_.size() >= max_queued_) {
      // A full queue is first cleared of abandoned tasks: with max_queued_ 4 and one of the four
      // abandoned, the new task fits.
      std::erase_if(queue_, [](const std::shared_ptr<Task>& t) { return t->abandoned.load(); });
      if (queue_.size() >= max_queued_) return Error(std::string(kLookupQueueFull));
    }
    queue_.push_back(task);
    // A worker starts only when queued tasks outnumber idle workers: one idle worker and one
    // queued task start none.
    if (idle_ < queue_.size() && workers_.size() < max_threads_) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  wake_.notify_one();

  MutexLock lock(task->mu);
  if (!task->done.wait_for(lock, limit, [&] {
        task->mu.AssertHeld();
        return task->answer.has_value();
      })) {
    // A worker that already took the task still runs it; its answer goes when the last shared_ptr
    // does.
    task->abandoned = true;
    return Error(std::string(kLookupTimedOut));
  }
  return std::move(*task->answer);
}

void LookupPool::work(std::stop_token stop) {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, stop, [&] {
      mu_.AssertHeld();
      return !queue_.empty();
    });
    --idle_;
    // A worker returns on stop even with tasks still queued.
    if (stop.stop_requested()) return;
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    if (task->abandoned.load()) continue;
    lock.unlock();
    Answer answer = task->job();
    {
      MutexLock task_lock(task->mu);
      task->answer.emplace(std::move(answer));
    }
    task->done.notify_one();
    lock.lock();
  }
}

}  // namespace hivrel
