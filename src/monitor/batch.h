// What one batch of check scripts shares: the deadline over the whole batch, the records the
// runs produce, the queue that carries them to the report, and the semaphore that bounds how
// many scripts run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/child_run.h"
#include "platform/clock.h"

namespace hivrel {

inline bool isDeadline(const Error& e) { return e.Is(ErrorKind::kDeadline); }
inline bool isDeadline(const std::optional<Error>& e) { return e && isDeadline(*e); }

// Waits on `cv` until `ready()` holds or `deadline` passes on its clock; whether it holds.
template <typename Lock, typename Ready>
bool waitUntil(std::condition_variable_any& cv, Lock& lock, const Deadline& deadline, Ready ready) {
  while (!ready()) {
    std::chrono::milliseconds left = deadline.Left();
    if (left == std::chrono::milliseconds::zero()) return false;
    cv.wait_for(lock, left);
  }
  return true;
}

// One record of a run: a report line, or (err not empty) a failure line reported as WARN
// under the node's own name with `test` as its test and `err` as its value.
struct ScriptLine {
  uint8_t status = 0;
  std::string host;
  std::string test;
  std::string value;
  std::string err;

  static ScriptLine Failure(std::string test, std::string err) {
    return ScriptLine{
        .status = 0, .host = {}, .test = std::move(test), .value = {}, .err = std::move(err)};
  }
  bool operator==(const ScriptLine&) const = default;
};

// A bounded queue of records. Producers block while it is full; Pop blocks until a record
// arrives and gives nothing once the queue is closed and drained.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}

  void Push(ScriptLine line) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, [&] {
      mu_.AssertHeld();
      return lines_.size() < capacity_ || closed_;
    });
    if (closed_) return;
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  std::optional<ScriptLine> Pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, [&] {
      mu_.AssertHeld();
      return !lines_.empty() || closed_;
    });
    if (lines_.empty()) return std::nullopt;
    ScriptLine line = std::move(lines_.front());
    lines_.pop_front();
    cv_.notify_all();
    return line;
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ScriptLine> lines_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A counting semaphore whose wait can end at a deadline.
class Semaphore {
 public:
  explicit Semaphore(int tokens) : tokens_(tokens) {}

  void Acquire() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, [&] {
      mu_.AssertHeld();
      return tokens_ > 0;
    });
    --tokens_;
  }
  // False when the deadline came first; no token is taken then.
  bool AcquireUntil(const Deadline& deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!waitUntil(cv_, lock, deadline, [&] {
          mu_.AssertHeld();
          return tokens_ > 0;
        })) {
      return false;
    }
    --tokens_;
    return true;
  }
  void Release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++tokens_;
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int tokens_ GUARDED_BY(mu_);
};

}  // namespace hivrel
