// Random draws for tests: the scripted values in order (each reduced below the bound asked
// for), then zero; every bound asked for is recorded.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/random.h"

namespace hivrel::testing {

class FakeRandom final : public Random {
 public:
  explicit FakeRandom(std::vector<int64_t> draws = {}) : draws_(draws.begin(), draws.end()) {}

  int64_t Uniform(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    bounds_.push_back(n);
    if (draws_.empty()) return 0;
    int64_t v = draws_.front();
    draws_.pop_front();
    return v % n;
  }

  // Appends draws after those still scripted.
  void Script(std::vector<int64_t> draws) {
    std::lock_guard<std::mutex> lock(mu_);
    draws_.insert(draws_.end(), draws.begin(), draws.end());
  }

  std::vector<int64_t> bounds() {
    std::lock_guard<std::mutex> lock(mu_);
    return bounds_;
  }

 private:
  std::mutex mu_;
  std::deque<int64_t> draws_;
  std::vector<int64_t> bounds_;
};

}  // namespace hivrel::testing
