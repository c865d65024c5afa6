// Waiting in tests without a clock: for work another thread finishes soon, such as a session
// that reads what the test just wrote.
#pragma once

#include <chrono>
#include <thread>

namespace hivrel::testing {

// Yields until `done` holds; false once ten seconds have passed, which only a loaded machine
// under a sanitizer comes near.
template <typename F>
bool eventually(F done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

}  // namespace hivrel::testing
