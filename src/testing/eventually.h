// Waiting in tests without a clock: for work another thread finishes soon, such as a session
// that reads what the test just wrote.
#pragma once

#include <thread>

namespace hivrel::testing {

// Yields until `done` holds; false after many tries.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 200000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

}  // namespace hivrel::testing
