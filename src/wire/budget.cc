#include "wire/budget.h"

namespace hivrel {

bool InflightBudget::Reserve(int64_t n) {
  int64_t current = inflight_.load();
  do {
    if (limit_ < current + n) return false;
  } while (!inflight_.compare_exchange_weak(current, current + n));
  return true;
}

}  // namespace hivrel
