/*
 * Counts in-flight blob bytes per address and for the process, and refuses any charge that would
 * pass either limit; Reservation holds one reader's share. Reserve checks and adds under one lock,
 * so two racing charges cannot both pass.
 */
#include "wire/budget.h"

namespace hivrel {

InflightBudget::Refusal InflightBudget::Reserve(const std::string& address, int64_t n) {
  if (n <= 0) return Refusal::kNone;
  MutexLock lock(mu_);
  auto it = held_.find(address);
  int64_t held = it == held_.end() ? 0 : it->second;
  // The address share is checked first, so a charge that breaks both limits reports kAddress. A
  // refused address gets no map entry.
  if (address_share_ < held + n) return Refusal::kAddress;
  if (limit_ < inflight_.load() + n) return Refusal::kFleet;
  inflight_ += n;
  held_[address] = held + n;
  return Refusal::kNone;
}

void InflightBudget::Release(const std::string& address, int64_t n) {
  MutexLock lock(mu_);
  inflight_ -= n;
  auto it = held_.find(address);
  if (it == held_.end()) return;
  it->second -= n;
  if (it->second <= 0) held_.erase(it);
}

int64_t InflightBudget::HeldBy(const std::string& address) {
  MutexLock lock(mu_);
  auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

size_t InflightBudget::Holders() {
  MutexLock lock(mu_);
  return held_.size();
}

std::string_view BudgetRefusalText(InflightBudget::Refusal refusal) {
  // Any other value, kNone included, gets the fleet text.
  return refusal == InflightBudget::Refusal::kAddress ? "Address blob budget exhausted, aborting "
                                                      : "Fleet blob budget exhausted, aborting ";
}

bool Reservation::GrowTo(int64_t total) {
  if (total <= held_) return true;
  // Charges only the difference: with 100'000'000 held, GrowTo(150'000'000) reserves 50'000'000
  // more.
  refusal_ = budget_.Reserve(address_, total - held_);
  if (refusal_ != InflightBudget::Refusal::kNone) return false;
  held_ = total;
  return true;
}

}  // namespace hivrel
