// The list views, the summary and the tiles over the status cache fixture's store, each with
// the caches the dashboard gives it.
#pragma once

#include "web/status/cache_test_fixture.h"
#include "web/views/summary.h"
#include "web/views/views.h"

namespace hivrel::testing {

struct ViewFixture : CacheFixture {
  RowCaches rows;
  SummaryCaches summary;
  using S = const StatusSnapshot&;
  using Q = const Query&;
  const View view_status = [this](S s, Q q) { return statusView(s, q, rows); };
  const View view_test = [this](S s, Q q) { return testView(s, q, rows); };
  const View view_host = [this](S s, Q q) { return hostView(s, q, cache, rtt); };
  const View view_value = [this](S s, Q q) { return valueView(s, q, cache, rtt); };
  const View view_summary = [this](S s, Q q) { return summaryView(s, q, summary); };
  const View view_tiles = [this](S s, Q) { return tilesView(s, deps.settings); };
};

}  // namespace hivrel::testing
