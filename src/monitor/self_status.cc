// The node's lines about itself: its store, latency table, memory, dictionary and sync
// traffic.
#include "base/byte_text.h"
#include "base/text.h"
#include "monitor/system_status.h"

namespace hivrel {
namespace {

// "<count> (<bytes as FormatBytes>)"
std::string countAndBytes(uint64_t count, uint64_t bytes) {
  // The count is printed exactly; only the byte total goes through FormatBytes, as a double.
  return std::to_string(count) + " (" + FormatBytes(static_cast<double>(bytes)) + ")";
}

}  // namespace

// Every line here is added at level 0. DictStatus and DictRebuildStatus use level 1 for their
// pending states.
void StructStatus(Report& report, const Settings& settings, RTTStatsCount rtt,
                  const StoreStats& stats, const ProcessMemory& memory) {
  // The lambda fixes the settings and the level 0, so each call below names only its test and its
  // text.
  auto add = [&](std::string_view test, std::string value) {
    report.Add(settings, 0, test, value);
  };
  add("Hivrel.StoreHosts", std::to_string(stats.Hosts));
  add("Hivrel.StoreDialable", std::to_string(stats.Dialable));
  add("Hivrel.StoreMinimal", std::to_string(stats.MinimalHosts));
  add("Hivrel.StoreKeys", std::to_string(stats.Keys));
  add("Hivrel.StoreStubs", std::to_string(stats.Stubs));
  add("Hivrel.StoreBlobs", countAndBytes(stats.Blobs, stats.BlobBytes));
  add("Hivrel.StoreBins", countAndBytes(stats.Bins, stats.BinBytes));
  add("Hivrel.StoreMeta", std::to_string(stats.Meta));
  add("Hivrel.StoreRemoved", std::to_string(stats.Removed));
  // For example, 4 peers and 120 samples give "4 hosts (120 samples)".
  add("Hivrel.StoreRTT",
      std::to_string(rtt.peers) + " hosts (" + std::to_string(rtt.samples) + " samples)");
  add("Hivrel.MemHeap", FormatBytes(static_cast<double>(memory.heap_in_use)));
  add("Hivrel.MemSys", FormatBytes(static_cast<double>(memory.heap_from_system)));
  add("Hivrel.MemReleased", FormatBytes(static_cast<double>(memory.heap_released)));
  add("Hivrel.MemStacks", FormatBytes(static_cast<double>(memory.stacks)));
  add("Hivrel.Threads", std::to_string(memory.threads));
  add("Hivrel.HeapObjects", std::to_string(memory.heap_objects));
}

void DictStatus(Report& report, const Settings& settings, const HeldDict& held,
                const std::optional<std::string>& newest_dict) {
  // A held id of 0 adds no Hivrel.Dict line at all.
  if (held.id == 0) return;
  // newest_dict is compared with this Hex8 text as a string, so a match needs the same spelling.
  std::string id = Hex8(held.id);
  std::string text = id + " (" + FormatBytes(static_cast<double>(held.size)) + ")";
  // A newest dictionary that differs from the held one raises the line to level 1 with "(pending
  // <newest>)" appended. With no newest dictionary, or the same id, the line stays at level 0.
  if (newest_dict && *newest_dict != id) {
    report.Add(settings, 1, "Hivrel.Dict", text + " (pending " + *newest_dict + ")");
  } else {
    report.Add(settings, 0, "Hivrel.Dict", text);
  }
}

void DictRebuildStatus(Report& report, const Settings& settings, const DictForceState& force) {
  // Only an armed rebuild is reported, always at level 1. Below dictForceSyncs the line shows
  // progress, e.g. 2 of 5 reads "pending 2/5 syncs"; after that it reads "awaiting coverage".
  if (!force.armed) return;
  report.Add(settings, 1, "Hivrel.DictRebuild",
             force.syncs < dictForceSyncs ? "pending " + std::to_string(force.syncs) + "/" +
                                                std::to_string(dictForceSyncs) + " syncs"
                                          : "awaiting coverage");
}

void SystemStatus::selfLines(Report& report) {
  // Without a store nothing about the node itself is reported, not even memory, since StructStatus
  // needs the store's stats.
  if (deps_.store == nullptr) return;
  StoreStats stats = deps_.store->Stats();
  // A missing latency table still yields the StoreRTT line, built from a default RTTStatsCount.
  RTTStatsCount rtt = deps_.rtt ? deps_.rtt->RTTStats() : RTTStatsCount{};
  StructStatus(report, settings_, rtt, stats, metrics_.SelfMemory());
  // The dictionary line needs the codec and the rebuild line needs the dicts service. Each is
  // skipped on its own when its dependency is absent.
  if (deps_.codec) {
    HeldDict held = deps_.codec->NewestHeldDictID();
    DictStatus(report, settings_, held, deps_.store->NewestDict());
  }
  if (deps_.dicts) DictRebuildStatus(report, settings_, deps_.dicts->DictForceProgress());
}

void SystemStatus::SyncDeltaStatus(Report& report) {
  // Sync traffic is the change since the previous call. The stored snapshot is swapped under
  // sync_mu_, so each caller gets its own interval.
  SyncTotals now = deps_.syncs.Snapshot();
  std::optional<SyncTotals> before;
  {
    MutexLock lock(sync_mu_);
    before = sync_snapshot_;
    sync_snapshot_ = now;
  }
  // The first call only records a baseline and adds no lines.
  if (!before) return;
  // For example, sent blobs going from 10 to 14 report 4, together with the byte difference over
  // the same interval.
  report.Add(settings_, 0, "Hivrel.SyncSent",
             countAndBytes(now.SentBlobs - before->SentBlobs, now.SentBytes - before->SentBytes));
  report.Add(settings_, 0, "Hivrel.SyncRecv",
             countAndBytes(now.RecvBlobs - before->RecvBlobs, now.RecvBytes - before->RecvBytes));
  report.Add(settings_, 0, "Hivrel.SyncSessions", std::to_string(now.Sessions - before->Sessions));
}

}  // namespace hivrel
