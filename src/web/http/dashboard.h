// The dashboard's state: what it needs from the node, the status cache, and the caches of the
// views, the page and the latency map. One per node, created when the web server starts.
#pragma once

#include <utility>

#include "web/ops/ops.h"
#include "web/rttmap/rtt_map.h"
#include "web/status/status_cache.h"
#include "web/status/web_deps.h"
#include "web/views/page.h"
#include "web/views/summary.h"
#include "web/views/views.h"

namespace hivrel {

class Dashboard {
 public:
  explicit Dashboard(WebDeps d) : deps(std::move(d)), cache(deps) {}
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  WebDeps deps;
  StatusCache cache;
  OpContext ops{deps, cache};
  RowCaches rows;
  SummaryCaches summary;
  PageCache page{1};
  RTTMapCache rttmap;
};

}  // namespace hivrel
