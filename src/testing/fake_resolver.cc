/*
 * Answers forward and reverse lookups from the two tables under one mutex, recording each question
 * before answering. A reverse question can also move a FakeClock on and park in the hold.
 * AwaitHeld and ReleaseReverse meet those parked calls through the shared condition variable.
 */
#include "testing/fake_resolver.h"

#include "base/ip_text.h"

namespace hivrel::testing {

void FakeResolver::SetAddresses(const std::string& host, std::vector<std::string> ips) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier answer for `host`; an empty list is stored and returned as an empty
  // success.
  forward_[host] = std::move(ips);
}

void FakeResolver::SetNames(const std::string& ip, std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mu_);
  reverse_[ip] = std::move(names);
}

// Only the answer tables are emptied; recorded questions, the hold and the clock setting stay.
void FakeResolver::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  forward_.clear();
  reverse_.clear();
}

void FakeResolver::HoldReverse() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void FakeResolver::ReleaseReverse() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
  }
  // Waiters recheck `hold_` under the lock, so notifying after it is released is enough.
  cv_.notify_all();
}

void FakeResolver::AwaitHeld(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once when `n` calls are already parked, and `n` of zero never blocks.
  cv_.wait(lock, [&] { return held_ >= n; });
}

void FakeResolver::AdvanceOnReverse(FakeClock* clock, std::chrono::milliseconds step) {
  std::lock_guard<std::mutex> lock(mu_);
  // The clock is not owned and must outlive later reverse questions; passing nullptr stops the
  // advancing.
  clock_ = clock;
  step_ = step;
}

Result<std::vector<std::string>> FakeResolver::Resolve(const std::string& host,
                                                       std::chrono::milliseconds) {
  std::lock_guard<std::mutex> lock(mu_);
  resolved_.push_back(host);
  // An address literal is still recorded in `resolved_` but never consults `forward_`; the time
  // limit is ignored.
  if (isIPLiteral(host)) return std::vector<std::string>{host};
  auto it = forward_.find(host);
  if (it == forward_.end()) return Error("lookup " + host + ": no such host");
  return it->second;
}

Result<std::vector<std::string>> FakeResolver::ReverseLookup(const std::string& ip,
                                                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  reversed_.push_back(ip);
  reverse_limits_.push_back(limit);
  // The clock moves before the hold, so a parked question has already advanced it.
  if (clock_ != nullptr) clock_->Advance(step_);
  if (hold_) {
    ++held_;
    // Wakes AwaitHeld, which counts parked calls through `held_`.
    cv_.notify_all();
    // The wait releases `mu_`, so setters, other lookups and the accessors keep working while this
    // call is parked.
    cv_.wait(lock, [&] { return !hold_; });
    --held_;
  }
  // The answer is read after the hold, so names set while the call waited are the ones returned.
  auto it = reverse_.find(ip);
  if (it == reverse_.end()) return Error("lookup " + ip + ": host not found");
  return it->second;
}

std::vector<std::string> FakeResolver::resolved() {
  std::lock_guard<std::mutex> lock(mu_);
  return resolved_;
}

std::vector<std::string> FakeResolver::reversed() {
  std::lock_guard<std::mutex> lock(mu_);
  return reversed_;
}

std::vector<std::chrono::milliseconds> FakeResolver::reverse_limits() {
  std::lock_guard<std::mutex> lock(mu_);
  return reverse_limits_;
}

}  // namespace hivrel::testing
