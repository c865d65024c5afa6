// A resolver for tests: answers from tables the test fills, records every question, and never
// touches the network. An address text resolves to itself, as with the system resolver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolver.h"
#include "testing/fake_clock.h"

namespace hivrel::testing {

class FakeResolver final : public Resolver {
 public:
  // Forward answers; a host without one fails with "lookup <host>: no such host".
  void SetAddresses(const std::string& host, std::vector<std::string> ips);
  // Reverse answers; an address without one fails with "lookup <ip>: host not found".
  void SetNames(const std::string& ip, std::vector<std::string> names);
  void Clear();
  // While held, reverse questions wait (without timing out) until ReleaseReverse.
  void HoldReverse();
  void ReleaseReverse();
  // Blocks until `n` reverse questions are waiting in the hold.
  void AwaitHeld(size_t n);
  // Each reverse question moves `clock` on by `step`, like a slow resolver.
  void AdvanceOnReverse(FakeClock* clock, std::chrono::milliseconds step);

  Result<std::vector<std::string>> Resolve(const std::string& host,
                                           std::chrono::milliseconds limit) override;
  Result<std::vector<std::string>> ReverseLookup(const std::string& ip,
                                                 std::chrono::milliseconds limit) override;

  // The hosts asked forward and the addresses asked in reverse, in order.
  std::vector<std::string> resolved();
  std::vector<std::string> reversed();
  // The time limit of each reverse question, in order.
  std::vector<std::chrono::milliseconds> reverse_limits();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  size_t held_ = 0;
  FakeClock* clock_ = nullptr;
  std::chrono::milliseconds step_{0};
  std::map<std::string, std::vector<std::string>> forward_;
  std::map<std::string, std::vector<std::string>> reverse_;
  std::vector<std::string> resolved_;
  std::vector<std::string> reversed_;
  std::vector<std::chrono::milliseconds> reverse_limits_;
};

}  // namespace hivrel::testing
