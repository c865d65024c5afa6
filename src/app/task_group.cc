/*
 * Runs each task on its own jthread, held in a list guarded by mu_. Start first reaps entries
 * whose done flag is set, and the destructor keeps swapping the list out until it stays empty. The
 * wait-group counters also live under mu_ and are signalled through done_, and Wait also returns
 * when stop is requested.
 */
#include "app/task_group.h"

#include "base/panic_guard.h"

namespace hivrel {

TaskGroup::~TaskGroup() {
  RequestStop();
  for (;;) {
    std::list<Task> joining;
    {
      MutexLock lock(mu_);
      // The list is swapped out under the lock and joined outside it for two reasons: a finishing
      // wait-group task takes mu_, and tasks started during the join land in the fresh tasks_, so
      // the loop runs again.
      joining.swap(tasks_);
    }
    if (joining.empty()) return;
    joining.clear();  // jthread joins, outside the lock a finishing task takes
  }
}

void TaskGroup::Start(std::string label, std::function<void(std::stop_token)> task,
                      bool in_wait_group) {
  std::stop_token token = stop_.get_token();
  std::list<Task> finished;  // joined once the lock is released
  MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    // Only entries whose thread has set done are moved, and splicing keeps valid the &entry that
    // each thread holds.
    if (it->done.load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (in_wait_group) {
    ++wait_group_started_;
    ++wait_group_running_;
  }
  Task& entry = tasks_.emplace_back();
  entry.thread = std::jthread(
      [this, &entry, label = std::move(label), task = std::move(task), token, in_wait_group] {
        recoverPanic(label, [&] { task(token); });
        if (in_wait_group) {
          MutexLock lock(mu_);
          --wait_group_running_;
          done_.notify_all();
        }
        entry.done = true;
      });
}

size_t TaskGroup::Held() {
  MutexLock lock(mu_);
  return tasks_.size();
}

bool TaskGroup::Wait() {
  MutexLock lock(mu_);
  return done_.wait(lock, stop_.get_token(), [this] {
    mu_.AssertHeld();
    return wait_group_started_ > 0 && wait_group_running_ == 0;
  });
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

}  // namespace hivrel
