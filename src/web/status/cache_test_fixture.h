// A status cache over a real store with signed blobs, on a fake clock: reports, acknowledgements
// and removals are written as a node writes them, and the clock runs in UTC.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "latency/rtt_table.h"
#include "membership/sync_totals.h"
#include "report/codec.h"
#include "report/report.h"
#include "testing/store_fixture.h"
#include "upkeep/dict_auto_build.h"
#include "web/reply/reply.h"
#include "web/status/ack_line.h"
#include "web/status/status_cache.h"
#include "web/status/web_deps.h"

namespace hivrel::testing {

// A reply body read as JSON; a body that does not parse fails the test.
inline rapidjson::Document ParseJSON(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  EXPECT_FALSE(doc.HasParseError()) << body;
  return doc;
}

struct CacheFixture {
  CacheFixture() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // A report of `lines` stored under `key` at `version`.
  void put(std::string_view key, int64_t version, const std::vector<Line>& lines) {
    Report report;
    for (const Line& l : lines) report.Append(l.Host, l.Status, l.Test, l.Value);
    s.store.StoreIfNewer(key, version, s.codec.CompressReport(report.Blob()));
  }
  void ack(std::string_view host, std::string_view test, std::string_view comment,
           bool deleted = false) {
    std::string json = EncodeAckLine(
        {std::string(host), std::string(test), "op", s.now(), std::string(comment), deleted});
    s.store.StoreMonotonic("ack/" + std::string(host) + "/" + std::string(test),
                           s.codec.Compress(json));
  }
  void advance(int64_t seconds) { s.clock.Advance(std::chrono::seconds(seconds)); }
  // A view's reply to a request with these query parameters, in order, called as the dashboard
  // calls it: the cache refreshed, then the view with its snapshot.
  using View = std::function<Reply(const StatusSnapshot&, const Query&)>;
  Reply serve(const View& view, const std::vector<std::pair<std::string, std::string>>& params) {
    cache.refreshIfStale();
    Query query;
    for (const auto& [name, value] : params) query.params.emplace(name, value);
    return view(*cache.snapshot(), query);
  }
  // The next view request rebuilds the cache.
  void changed() { cache.invalidateSnapshot(); }
  // The record of `subject` in the cache as it stands, or null.
  HostStatPtr stat(const std::string& subject) {
    SnapshotPtr v = cache.snapshot();
    auto it = v->table->find(subject);
    return it == v->table->end() ? nullptr : it->second;
  }

  StoreFixture s;
  SyncCounters syncs;
  RTTTable rtt{s.clock, [](std::string_view) { return std::optional<std::string>(); }, 600, 600};
  DictBuilder dict{s.store, s.codec, s.settings, syncs, s.clock};
  WebDeps deps{s.settings, s.clock, s.store, s.codec, rtt, dict};
  StatusCache cache{deps};
};

}  // namespace hivrel::testing
