/*
 * Trains, publishes and registers the seeder's shared compression dictionary. collectSamples
 * decodes distinct report texts from the store, and GenerateDict turns them into a history and a
 * CorpusDict, stores it under a dict/ key versioned in Unix seconds and registers it with the
 * codec. RunOnce is the gate the periodic task repeats: it tracks a coverage streak and uptime,
 * calls GenerateDict once both allow, then sets done_ for good. InitDicts registers stored
 * dictionaries at start-up.
 */
#include "upkeep/dict_auto_build.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/digest.h"
#include "base/log.h"
#include "base/text.h"
#include "config/settings.h"
#include "membership/sync_totals.h"
#include "platform/clock.h"
#include "report/codec.h"
#include "store/key_grammar.h"
#include "store/store.h"

namespace hivrel {
namespace {

struct KeyedBlob {
  std::string key;
  int64_t version = 0;
  Zblob zblob;
};

// The dictionary's raw content: leading bytes of every sample but the last, in order, up to
// half the samples' total size and at most 32 KiB.
std::string dictHistory(const std::vector<std::string>& samples) {
  size_t total = 0;
  for (const std::string& s : samples) total += s.size();
  // Example: samples of 3000, 3000 and 100 bytes total 6100, so the limit is 3050. The history
  // takes all of the first sample and 50 bytes of the second; the last sample never contributes.
  const size_t limit = std::min(total / 2, maxDictHistory);
  std::string history;
  for (size_t i = 0; i + 1 < samples.size() && history.size() < limit; ++i) {
    // append takes at most the room left, so a short sample goes in whole and a long one is cut at
    // the limit.
    history.append(samples[i], 0, limit - history.size());
  }
  return history;
}

}  // namespace

DictBuilder::DictBuilder(Store& store, Codec& codec, const Settings& settings, SyncCounters& syncs,
                         Clock& clock)
    : store_(store),
      codec_(codec),
      settings_(settings),
      syncs_(syncs),
      clock_(clock),
      started_(clock.Now()) {}

std::vector<std::string> DictBuilder::collectSamples() {
  std::vector<KeyedBlob> entries;
  store_.forEach(true, [&entries](std::string_view key, int64_t version, const Zblob& zblob) {
    if (!zblob.empty()) entries.push_back({std::string(key), version, zblob});
    return true;
  });
  // Sorting by key makes the choice and order of samples, and so the history and the dictionary,
  // independent of the store's iteration order.
  std::sort(entries.begin(), entries.end(),
            [](const KeyedBlob& a, const KeyedBlob& b) { return a.key < b.key; });

  std::set<Sha256Digest> taken;
  std::vector<std::string> samples;
  for (const KeyedBlob& e : entries) {
    // The cap is checked before decoding, so no entry after the 512th sample is decoded.
    if (samples.size() >= maxDictSamples) break;
    Result<std::string> text = codec_.ProbeErr(e.zblob.Bytes());
    if (!text || text->empty()) continue;
    // Identical texts under different keys count once; the first key in sorted order wins.
    if (!taken.insert(Sha256(*text)).second) continue;
    samples.push_back(std::move(*text));
  }
  return samples;
}

Result<std::string> DictBuilder::GenerateDict() {
  std::vector<std::string> samples = collectSamples();
  if (samples.size() < 2) {
    return Error("need at least 2 distinct host blobs, have " + std::to_string(samples.size()));
  }
  // BuildCorpusDict refuses a history under 8 bytes with the same text a caller expects here.
  Result<CorpusDict> built = BuildCorpusDict(dictHistory(samples), samples, 0);
  if (!built) return built.error();

  const std::string id = Hex8(built->id);
  const std::string key = std::string(kDictPrefix) + id;
  const int64_t version = clock_.UnixSeconds();
  const Zblob blob = codec_.Compress(built->dict);
  // A refused key (the control-record cap) would leave a dictionary that no peer ever
  // receives, while this node encodes its own reports with it.
  if (!store_.StoreIfNewer(key, version, blob) && !store_.LoadCanonical(key).found) {
    return Error("dictionary entry " + key + " refused by the store");
  }
  if (Result<void> registered = codec_.RegisterDictBlob(key, blob.Bytes(), version); !registered) {
    msgLine({"own dictionary failed to register: ", registered.error()});
  }
  auto [fresh, total] = store_.DictCoverage(dictCoverageWindowSeconds);
  msgLine({"generated dictionary ", key, " from ", samples.size(), " samples (coverage ", fresh,
           "/", total, ")"});
  return id;
}

void DictBuilder::InitDicts() {
  if (settings_.MinimalMemory()) return;
  std::vector<KeyedBlob> dicts;
  store_.forEach(false, [&dicts](std::string_view key, int64_t version, const Zblob& zblob) {
    if (key.starts_with(kDictPrefix)) dicts.push_back({std::string(key), version, zblob});
    return true;
  });
  // Oldest first, so the newest ends up as the encoding dictionary.
  std::sort(dicts.begin(), dicts.end(), [](const KeyedBlob& a, const KeyedBlob& b) {
    return std::tie(a.version, a.key) < std::tie(b.version, b.key);
  });
  for (const KeyedBlob& d : dicts) {
    if (Result<void> r = codec_.RegisterDictBlob(d.key, d.zblob.Bytes(), d.version); !r) {
      msgLine({"Not registering ", d.key, " at startup: ", r.error()});
    }
  }
}

bool DictBuilder::hasDict() {
  bool found = false;
  // Stops at the first dict/ key. found is overwritten on every visit, so it ends true only if
  // iteration stopped on such a key.
  store_.forEachUnderLock(false, [&found](std::string_view key, int64_t, const Zblob&) {
    found = key.starts_with(kDictPrefix);
    return !found;
  });
  return found;
}

DictForceState DictBuilder::DictForceProgress() {
  std::string forced_id;
  {
    MutexLock lock(mu_);
    forced_id = forced_id_;
  }
  // A finished forced rebuild is reported as disarmed with its ID, whatever the settings say now.
  if (!forced_id.empty()) return {false, syncs_.ConsecutiveOK(), forced_id};
  if (settings_.DictForceRebuild() && settings_.Seeder() && !settings_.MinimalMemory()) {
    return {true, syncs_.ConsecutiveOK(), ""};
  }
  return {};
}

void DictBuilder::DictAutoBuild(std::stop_token stop) {
  // RunOnce comes before each sleep, so a node with nothing to do never sleeps, and a build on the
  // tenth step follows nine one-minute sleeps.
  while (RunOnce() && clock_.SleepFor(dictGatePeriod, stop)) {
  }
}

bool DictBuilder::RunOnce() {
  {
    MutexLock lock(mu_);
    if (done_) return false;
  }
  if (settings_.MinimalMemory() || !settings_.Seeder()) return false;
  const bool forced = settings_.DictForceRebuild();
  // A stored dictionary ends the task only once the codec uses one; a forced rebuild skips this
  // check.
  if (!forced && hasDict() && codec_.NewestDictID() != 0) {
    MutexLock lock(mu_);
    done_ = true;
    return false;
  }

  auto [fresh, total] = store_.DictCoverage(dictCoverageWindowSeconds);
  // fresh / total >= 0.95, exactly.
  const bool covered = total >= 2 && fresh * 100 >= total * 95;
  int64_t streak;
  {
    MutexLock lock(mu_);
    streak_ = covered ? streak_ + 1 : 0;
    streak = streak_;
  }
  const bool settled =
      streak >= dictCoverageStreak || clock_.Now() - started_ >= dictUptimeShortcut;
  // The streak keeps growing while a forced rebuild waits for syncs, so once the tenth consecutive
  // sync is counted, the next covered step can build at once.
  if (!covered || !settled || (forced && syncs_.ConsecutiveOK() < dictForceSyncs)) return true;

  Result<std::string> id = GenerateDict();
  if (!id) {
    msgLine({"dictionary auto-build failed: ", id.error()});
    {
      MutexLock lock(mu_);
      // After a failed build the gate needs a new streak of ten and, for a forced rebuild, ten new
      // consecutive syncs.
      streak_ = 0;
    }
    syncs_.ResetConsecutiveOK();
    return true;
  }
  msgLine({forced ? "dictionary force-rebuild complete: dict/"
                  : "dictionary auto-build complete: dict/",
           *id});
  MutexLock lock(mu_);
  if (forced) forced_id_ = *id;
  done_ = true;
  return false;
}

}  // namespace hivrel
