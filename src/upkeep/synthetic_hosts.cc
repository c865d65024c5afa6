/*
 * Generates deterministic fake host reports and keeps a prefixed set of them refreshed in the
 * store. syntheticReport seeds its own generator from the host number and epoch, and draws every
 * value in a fixed order. The latency line comes from syntheticRTTLine, with codes from
 * syntheticCode chosen by the host's syntheticMode. SyntheticHosts reads the node's own statuses
 * and host pool into a SyntheticContext. It seeds hosts 1 to n once, and startSchedule then fixes
 * the name order that RunOnce walks in batches, with a cursor that wraps around.
 */
#include "upkeep/synthetic_hosts.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <tuple>

#include "base/log.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "report/codec.h"
#include "store/key_grammar.h"
#include "store/store.h"

namespace hivrel {
namespace {

// A uniform real in [0, 1) from 53 random bits.
double unit(Random& random) {
  constexpr int64_t kSpan = int64_t{1} << 53;
  // Dividing by 2^53 keeps the result below 1, because the draw is at most 2^53 − 1 and every such
  // integer is exact in a double.
  return static_cast<double>(random.Uniform(kSpan)) / static_cast<double>(kSpan);
}

std::string printed(const char* format, auto... args) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  // A negative snprintf result gives an empty string, and a truncated one keeps the 63 characters
  // written before the terminator.
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, int{sizeof buf} - 1)));
}

uint8_t warnCode(Random& random, uint8_t warn, uint8_t crit) {
  // Adds an offset below crit − warn, so with warn 10 and crit 20 the code falls in 10..19.
  return static_cast<uint8_t>(warn + random.Uniform(crit - warn));
}

// The number after `prefix` in `name`: decimal digits only, else empty.
std::optional<int64_t> hostNumber(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // Requiring a leading digit rejects signs, which from_chars would otherwise accept for a minus.
  // Overflow and any trailing character also give nothing.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

std::string TestHostPrefix(std::string_view short_hostname) {
  return std::string(kFakePrefix).append(short_hostname).append("-");
}

int syntheticMode(int64_t number) {
  int64_t r = number % 20;
  // Remainders 0 to 2 of each 20 give mode 2, so host 21 is troubled, host 25 (remainder 5) gets
  // mode 1, and host 28 is healthy.
  if (r <= 2) return 2;
  if (r <= 7) return 1;
  return 0;
}

uint8_t syntheticCode(Random& random, uint8_t warn, uint8_t crit, int mode) {
  const bool warn_band = warn < crit;
  if (mode == 1) {
    // The 100-way draw is taken even when no warn band exists, which keeps later draws in the same
    // sequence.
    if (random.Uniform(100) < 30 && warn_band) return warnCode(random, warn, crit);
  } else if (mode == 2) {
    int64_t draw = random.Uniform(1000);
    if (draw < 10) return kCodeFlap;
    if (draw < 20) return kCodeConnectFailed;
    // Out of 1000 draws, 10 are FLAP, 10 are FAIL, 100 are CRIT, and 250 are WARN when a band
    // exists. The rest fall through to OK.
    if (draw < 120) {
      // A crit threshold above the scale leaves room for its own code only.
      int64_t span = std::max<int64_t>(1, int64_t{kMaxLatencyCode} + 1 - crit);
      return static_cast<uint8_t>(crit + random.Uniform(span));
    }
    if (draw < 370 && warn_band) return warnCode(random, warn, crit);
  }
  if (warn < 2) return 1;
  // OK codes lie in 1..warn − 1, so warn 10 gives 1 to 9, and a warn below 2 leaves only 1.
  return static_cast<uint8_t>(1 + random.Uniform(warn - 1));
}

std::optional<SyntheticRTT> syntheticRTTLine(Random& random, std::string_view name,
                                             const std::vector<std::string>& pool, int mode,
                                             const RTTThresholds& thresholds) {
  if (pool.size() <= 1) return std::nullopt;
  std::vector<uint32_t> peers;
  peers.reserve(pool.size());
  for (uint32_t i = 0; i < pool.size(); ++i) {
    if (pool[i] != name) peers.push_back(i);
  }
  // When name is not in the pool, peers holds every index but want stays at pool size − 1.
  const size_t want = std::min({pool.size() - 1, kMaxRTTPairs, peers.size()});
  std::vector<RTTPair> pairs;
  pairs.reserve(want);
  uint8_t worst = 0;
  bool any_graded = false;
  // A partial shuffle: the first `want` slots end up a uniform choice of distinct peers.
  for (size_t i = 0; i < want; ++i) {
    // j is chosen from the slots not yet used, so no peer repeats. Each pair takes one index draw
    // and then its code draws, in that order.
    size_t j = i + static_cast<size_t>(random.Uniform(static_cast<int64_t>(peers.size() - i)));
    std::swap(peers[i], peers[j]);
    uint8_t code = syntheticCode(random, thresholds.warn, thresholds.crit, mode);
    // Codes at or above kCodeSessionFailed are not graded. If none is graded, the line's status is
    // 0.
    if (code < kCodeSessionFailed && (!any_graded || code > worst)) {
      worst = code;
      any_graded = true;
    }
    pairs.push_back({pool[peers[i]], code});
  }
  std::string value = encodeRTTPairs(std::move(pairs));
  if (value.empty()) return std::nullopt;
  return SyntheticRTT{std::move(value),
                      any_graded ? SeverityOfCode(worst, thresholds) : uint8_t{0}};
}

Report syntheticReport(std::string_view name, int64_t number, int64_t epoch,
                       const SyntheticContext& context) {
  // Host 3 in epoch 5 gets seed 5 + 3 × 104729 = 314192. Epoch 0 is used for seeding, so every
  // host starts from its number alone.
  SystemRandom random(static_cast<uint64_t>(epoch + number * kSyntheticSeedStep));
  Report report;
  auto add = [&](std::string_view test, std::string value) {
    auto it = context.statuses.find(std::string(test));
    // Each line takes the node's own status for the same test name, or 0 when the node's report
    // lacks it.
    report.Append(name, it == context.statuses.end() ? 0 : it->second, test, value);
  };
  add("Hivrel.Version", context.version);
  // Draws happen in call order, so inserting or reordering a line changes every later value of
  // that report.
  add("CpuTemp", printed("%.1f C", 30 + 50 * unit(random)));
  add("CPUS", std::to_string(2 + random.Uniform(64)));
  add("Cores", std::to_string(2 + random.Uniform(64)));
  double low = 800 + 1200 * unit(random);
  double mid = 2000 + 1500 * unit(random);
  double high = 3500 + 1500 * unit(random);
  add("Mhz", printed("%.0f %.0f %.0f", low, mid, high));
  int64_t days = random.Uniform(60);
  int64_t hours = random.Uniform(24);
  int64_t minutes = random.Uniform(60);
  // The casts are needed because %d in a variadic call expects int, not int64_t.
  add("Uptime", printed("%dd %02d:%02d", static_cast<int>(days), static_cast<int>(hours),
                        static_cast<int>(minutes)));
  add("MEM", printed("%.0f%%", 5 + 90 * unit(random)));
  add("DISK", printed("%.0f%%", 5 + 90 * unit(random)));
  add("LOAD", printed("%.2f", 8 * unit(random)));
  if (std::optional<SyntheticRTT> rtt =
          syntheticRTTLine(random, name, context.pool, syntheticMode(number), context.thresholds)) {
    // The RTT status comes from the generated codes, not from the node's own statuses.
    report.Append(name, rtt->status, "RTT", rtt->value);
  }
  return report;
}

SyntheticHosts::SyntheticHosts(SyntheticHostDeps deps) : deps_(std::move(deps)) {}

HostStatuses SyntheticHosts::realHostStatuses() {
  HostStatuses statuses;
  LoadedEntry own = deps_.store.LoadCanonical(deps_.settings.MyID());
  if (!own.found || own.zblob.empty()) return statuses;
  const Report report = Report::parse({deps_.codec.Decompress(own.zblob.Bytes())});
  // A test that appears twice keeps the status of its last line.
  for (const Line& line : report.page()) statuses[line.Test] = line.Status;
  return statuses;
}

std::vector<std::string> SyntheticHosts::hostPool() {
  std::vector<std::string> pool;
  deps_.store.forEachUnderLock(true, [&pool](std::string_view key, int64_t, const Zblob&) {
    pool.emplace_back(key);
    return true;
  });
  // Sorting gives the pool a fixed order regardless of how the store iterates, which the seeded
  // peer choice depends on.
  std::sort(pool.begin(), pool.end());
  return pool;
}

SyntheticContext SyntheticHosts::currentContext() {
  return SyntheticContext{deps_.settings.Version(), realHostStatuses(), hostPool(),
                          deps_.thresholds()};
}

void SyntheticHosts::SeedTestHosts(int64_t n) {
  if (n <= 0) return;
  const int64_t now = deps_.clock.UnixSeconds();
  const SyntheticContext context = currentContext();
  int64_t seeded = 0;
  for (int64_t i = 1; i <= n; ++i) {
    std::string name = deps_.prefix + std::to_string(i);
    Report report = syntheticReport(name, i, 0, context);
    // The first refusal ends seeding, so with n 5 and a refusal at 4 the log reports hosts 1 to 3.
    if (!deps_.store.Seed(name, now, deps_.codec.Compress(report.Blob()))) break;
    seeded = i;
  }
  if (seeded == 0) {
    msgLine({"Seeded no test hosts: the store refused", deps_.prefix + "1"});
    return;
  }
  msgLine({"Seeded", seeded, "test hosts:", deps_.prefix + "1", "..",
           deps_.prefix + std::to_string(seeded)});
}

bool SyntheticHosts::refreshFake(std::string_view name, int64_t n, int64_t epoch,
                                 const SyntheticContext& context) {
  std::optional<int64_t> number = hostNumber(name, deps_.prefix);
  if (!number || *number < 1 || *number > n) return false;
  Report report = syntheticReport(name, *number, epoch, context);
  int64_t version = deps_.store.StoreMonotonic(name, deps_.codec.Compress(report.Blob()), &report);
  // A version of 0 or below is treated as the store refusing the report.
  if (version <= 0) return false;
  // A host removed from the dashboard comes back once it keeps reporting.
  deps_.store.ReportArrival(name, version);
  return true;
}

SyntheticHosts::Schedule SyntheticHosts::startSchedule() {
  Schedule schedule;
  const std::string& prefix = deps_.prefix;
  deps_.store.forEachUnderLock(true, [&](std::string_view key, int64_t, const Zblob&) {
    if (key.starts_with(prefix)) schedule.names.emplace_back(key);
    return true;
  });
  // Natural order: every name shares the prefix, so numbered names go by their number; the
  // rest (skipped when refreshed) follow in byte order.
  auto rank = [&prefix](const std::string& name) {
    // With prefix "fake-a-", "fake-a-2" sorts before "fake-a-10", and a name with no number sorts
    // after every numbered one.
    return std::make_tuple(hostNumber(name, prefix).value_or(std::numeric_limits<int64_t>::max()),
                           std::string_view(name));
  };
  std::sort(schedule.names.begin(), schedule.names.end(),
            [&rank](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  const int64_t period = std::max<int64_t>(1, deps_.settings.env().test_hosts_refresh);
  // Integer division rounds down: 1000 names over 300 s gives 3 per second, so one full pass takes
  // 334 s. With 100 names the batch is 1 and a pass takes 100 s.
  schedule.batch = std::max<size_t>(1, schedule.names.size() / static_cast<size_t>(period));
  return schedule;
}

void SyntheticHosts::RunOnce(Schedule& schedule, int64_t n) {
  if (schedule.names.empty()) return;
  const int64_t period = std::max<int64_t>(1, deps_.settings.env().test_hosts_refresh);
  // Every host refreshed within the same period shares an epoch and so gets the same values until
  // the next period.
  const int64_t epoch = deps_.clock.UnixSeconds() / period;
  const SyntheticContext context = currentContext();
  for (size_t i = 0; i < schedule.batch; ++i) {
    // Refusals are ignored here: the cursor moves on whether or not the name was stored.
    refreshFake(schedule.names[schedule.next], n, epoch, context);
    schedule.next = (schedule.next + 1) % schedule.names.size();
  }
}

void SyntheticHosts::FakeHostRefresh(int64_t n, Schedule schedule, std::stop_token stop) {
  if (schedule.names.empty()) return;
  while (deps_.clock.SleepFor(std::chrono::seconds(1), stop)) RunOnce(schedule, n);
}

}  // namespace hivrel
