// The long-running tasks of a node: one thread each, all stopped through one stop source and
// joined when the group is destroyed; nothing detaches. Every task runs inside one guard that
// catches what the standard library may throw, logs it and ends only that task. Tasks of the
// wait group are the ones the main thread waits for. Tasks may start further tasks (the binary
// monitor starts its local check) while the main thread is still starting others. A task that
// has returned is joined when the next one starts, so tasks started again and again at run time
// (the re-registration) do not pile up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace hivrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Requests stop and joins every task, also those started while it joins.
  ~TaskGroup();

  void Start(std::string label, std::function<void(std::stop_token)> task, bool in_wait_group);

  // Blocks until every wait-group task has returned (at least one must have been started) or
  // stop is requested; true in the first case.
  bool Wait();
  void RequestStop();
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Threads not yet joined (for tests).
  size_t Held() EXCLUDES(mu_);

 private:
  std::stop_source stop_;
  Mutex mu_;
  std::condition_variable_any done_;
  int wait_group_started_ GUARDED_BY(mu_) = 0;
  int wait_group_running_ GUARDED_BY(mu_) = 0;
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace hivrel
