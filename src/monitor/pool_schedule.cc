// A batch's shell tasks through the pool, in order on one shell or on several shells at once;
// the `test` tool's fresh pool shell; and the direct-run fallback through a shell.
#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "monitor/pool_shell.h"
#include "platform/process.h"

namespace hivrel {
namespace {

// What a batch's shell tasks come to; shared by the workers of parallel mode. A task counts as
// finished once its records are queued, whether it ran or was not started, so that the batch
// runs directly only the tasks that have no records yet.
class ShellOutcome {
 public:
  void Finish(const std::string& script) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    result_.finished.insert(script);
  }
  // The first failure recorded wins.
  void Fail(std::string text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (result_.failure.empty()) result_.failure = std::move(text);
  }
  bool Failed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return !result_.failure.empty();
  }
  ShellBatchResult Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::move(result_);
  }

 private:
  Mutex mu_;
  ShellBatchResult result_ GUARDED_BY(mu_);
};

// Hands tasks from the feeder to idle workers one at a time: a task is put only when a worker
// is waiting for it, so a deadline that passes while every worker is busy finds the task still
// in the feeder's hand.
class TaskHandoff {
 public:
  // False when the deadline passed first.
  bool Put(const ShellTask* task, const Deadline& deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!waitUntil(cv_, lock, deadline, [&] {
          mu_.AssertHeld();
          return slot_ == nullptr && waiting_ > 0;
        })) {
      return false;
    }
    slot_ = task;
    cv_.notify_all();
    return true;
  }
  // The next task; null once closed.
  const ShellTask* Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] {
      mu_.AssertHeld();
      return slot_ != nullptr || closed_;
    });
    --waiting_;
    cv_.notify_all();  // the slot is free again
    return std::exchange(slot_, nullptr);
  }
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  const ShellTask* slot_ GUARDED_BY(mu_) = nullptr;
  int waiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

void queueNotStarted(const ScriptContext& ctx, const ShellTask& task, LineQueue& queue,
                     ShellOutcome& outcome) {
  RunOutcome never;
  never.error = DeadlineError();
  foldRunResult(ctx, task.name, never, queue);
  outcome.Finish(task.script);
}

// A token, or the deadline, whichever comes first; a deadline already past wins over a free
// token, so no task starts on a spent batch.
bool takeToken(Semaphore& sem, Deadline deadline) {
  return !deadline.Passed() && sem.AcquireUntil(deadline);
}

// Runs one task on a shell of the pool; false when no shell could be had.
bool runOnPool(Deadline deadline, int limit, Semaphore& sem, const ShellTask& task,
               LineQueue& queue, const PoolKey& key, const ScriptContext& ctx,
               ShellOutcome& outcome) {
  ShellHandle shell = ctx.pool.Acquire(limit, key, ctx);
  if (!shell) {
    sem.Release();
    return false;
  }
  RunOutcome run = runPoolTask(deadline, ctx, *shell, task.script);
  ctx.pool.Release(std::move(shell), poolReuse(ctx.settings), key);
  sem.Release();
  foldPoolResult(ctx, task.name, run, queue);
  outcome.Finish(task.script);
  return true;
}

ShellBatchResult runOrdered(Deadline deadline, Semaphore& sem, const std::vector<ShellTask>& tasks,
                            LineQueue& queue, const PoolKey& key, const ScriptContext& ctx) {
  ShellOutcome outcome;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!takeToken(sem, deadline)) {
      queueNotStarted(ctx, tasks[i], queue, outcome);
      continue;
    }
    if (!runOnPool(deadline, 1, sem, tasks[i], queue, key, ctx, outcome)) {
      ShellBatchResult result = outcome.Take();
      result.failure = "pool unavailable";
      return result;
    }
    if (deadline.Passed()) {
      for (++i; i < tasks.size(); ++i) queueNotStarted(ctx, tasks[i], queue, outcome);
    }
  }
  return outcome.Take();
}

ShellBatchResult runParallel(Deadline deadline, int pool_size, Semaphore& sem,
                             const std::vector<ShellTask>& tasks, LineQueue& queue,
                             const PoolKey& key, const ScriptContext& ctx) {
  ShellOutcome outcome;
  TaskHandoff handoff;
  std::vector<std::jthread> workers;
  size_t count = std::min(tasks.size(), static_cast<size_t>(pool_size));
  for (size_t w = 0; w < count; ++w) {
    workers.emplace_back([&] {
      while (const ShellTask* task = handoff.Take()) {
        if (!takeToken(sem, deadline)) {
          queueNotStarted(ctx, *task, queue, outcome);
        } else if (!runOnPool(deadline, pool_size, sem, *task, queue, key, ctx, outcome)) {
          outcome.Fail("pool unavailable");
        }
      }
    });
  }
  for (size_t i = 0; i < tasks.size() && !outcome.Failed(); ++i) {
    if (!handoff.Put(&tasks[i], deadline)) {
      for (; i < tasks.size(); ++i) queueNotStarted(ctx, tasks[i], queue, outcome);
    }
  }
  handoff.Close();
  workers.clear();  // joins
  // A failure recorded before the deadline still counts: the task that met it has no records.
  return outcome.Take();
}

}  // namespace

ShellBatchResult runShellTasksOrdered(Deadline deadline, int pool_size, Semaphore& sem,
                                      const std::vector<ShellTask>& tasks, LineQueue& queue,
                                      const PoolKey& key, const ScriptContext& ctx) {
  if (pool_size <= 1) return runOrdered(deadline, sem, tasks, queue, key, ctx);
  return runParallel(deadline, pool_size, sem, tasks, queue, key, ctx);
}

bool testViaPool(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                 const std::string& script, const std::string& name, LineQueue& queue) {
  if (poolSize(ctx.settings) <= 0) return false;
  std::optional<PoolKey> key = poolPreludeKey(ctx, dir);
  if (!key || !poolEligible(script, key->interp)) return false;
  Result<ShellHandle> shell = spawnPoolShell(*key, ctx);
  if (!shell) {
    queue.Push(ScriptLine::Failure("common", "common.sh: " + shell.error().message()));
    return false;
  }
  RunOutcome run = runPoolTask(deadline, ctx, **shell, script);
  shell->reset();  // the test tool's shell is not kept
  foldPoolResult(ctx, name, run, queue);
  return true;
}

RunOutcome runFallbackOnce(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                           const std::string& script) {
  RunOutcome refused;
  if (!WSLAvailable()) {
    refused.error = Error("wsl.exe not found");
    return refused;
  }
  if (!WSLDirectEligible(script)) {
    refused.error = Error("no WSL interpreter for " + std::string(lastElement(script)));
    return refused;
  }
  std::optional<std::string> path = WinToWSL(script);
  if (!path) {
    refused.error = Error("path not translatable to WSL: " + script);
    return refused;
  }
  Shebang shebang = shebangInterp(script);
  ProcessCommand command;
  command.argv.push_back(interpreterPath(shebang.interp.empty() ? "sh" : shebang.interp));
  command.argv.insert(command.argv.end(), shebang.args.begin(), shebang.args.end());
  command.argv.push_back(*path);
  command.env = scriptEnv(ctx, WinToWSL(dir).value_or(dir));
  return runCmdOnce(deadline, ctx, command);
}

}  // namespace hivrel
