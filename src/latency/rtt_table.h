// The RTT table: for up to 128 peers, the last 128 latency codes measured while syncing with
// each, with the failures and spikes among them, and the one "RTT" line a watch cycle adds to
// the node's report. A peer's summary is FLAP after two failures or spikes within the fail
// window, its worst recent failure code after one, else the mean of its top decile of codes.
//
// State: the peer records and two times (the latest connection failure and the latest other
// outbound result), all under one mutex that every operation holds for its whole work. The
// thresholds are read from the environment at each use and cached, keyed by their texts,
// behind an atomic pointer, so readers never lock for them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "latency/rtt_code.h"
#include "platform/env.h"

namespace hivrel {

class Clock;
class Report;

inline constexpr size_t kMaxRTTPeers = 128;
inline constexpr size_t kRTTRingSize = 128;

struct RTTStatsCount {
  int64_t peers = 0;
  int64_t samples = 0;
};

class RTTTable {
 public:
  // `ttl_seconds` drops a peer not measured for that long (HIVREL_RTT_TTL); `fail_ttl_seconds`
  // is the window of failures and spikes (HIVREL_RTT_FAIL_TTL).
  RTTTable(Clock& clock, EnvLookup env, int64_t ttl_seconds, int64_t fail_ttl_seconds);

  // An outbound sample: the connection set-up time of a sync session, in microseconds.
  void RecordRTT(const std::string& peer, double us) EXCLUDES(mu_);
  // An inbound sample: request flushed to first header, in microseconds.
  void RecordRTTInbound(const std::string& peer, double us) EXCLUDES(mu_);
  // A failure: 254 (no connection) or 253 (the session failed); other codes are ignored.
  void RecordFlap(const std::string& peer, uint8_t code) EXCLUDES(mu_);
  // Appends the "RTT" line for `self` when any peer has a summary.
  void ReportRTT(Report& report, const std::string& self) EXCLUDES(mu_);
  RTTStatsCount RTTStats() EXCLUDES(mu_);
  // The thresholds as the variables say now.
  RTTThresholds rttThresholds();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Stat {
    std::array<uint8_t, kRTTRingSize> ring{};
    std::array<uint8_t, 256> hist{};
    size_t n = 0;
    size_t head = 0;
    TimePoint last{};
    std::optional<TimePoint> last_fail;
    std::deque<TimePoint> flap_times;            // flap events still in the ring, oldest first
    std::array<bool, kRTTRingSize> flap_slot{};  // slot i holds a flap event
  };
  struct CachedThresholds {
    std::optional<std::string> warn, crit, hard;
    RTTThresholds codes;
  };

  Stat& statLocked(const std::string& peer) REQUIRES(mu_);
  static void push(Stat& s, uint8_t code, bool flap);
  uint8_t reported(const Stat& s, TimePoint now) const;

  Clock& clock_;
  const EnvLookup env_;
  const std::chrono::seconds ttl_;
  const std::chrono::seconds fail_ttl_;
  std::atomic<std::shared_ptr<const CachedThresholds>> thresholds_;

  Mutex mu_;
  std::map<std::string, Stat> peers_ GUARDED_BY(mu_);
  TimePoint last_connect_fail_ GUARDED_BY(mu_){};
  TimePoint last_outbound_ GUARDED_BY(mu_){};
};

}  // namespace hivrel
