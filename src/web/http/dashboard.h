// The dashboard's state: what it needs from the node, the status cache, and the reply caches
// of the views. One per node, created when the web server starts.
#pragma once

#include <utility>

#include "web/views/page.h"
#include "web/rttmap/rtt_map.h"
#include "web/status/status_cache.h"
#include "web/views/summary.h"
#include "web/views/views.h"
#include "web/status/web_deps.h"

namespace hivrel {

class Dashboard {
 public:
  // The cache renders this dashboard's page unless `d` brings a renderer of its own.
  explicit Dashboard(WebDeps d) : deps(withPageRenderer(std::move(d), *this)), cache(deps) {}
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  WebDeps deps;
  StatusCache cache;
  RowCaches rows;
  SummaryCaches summary;
  RTTMapCache rttmap;
};

}  // namespace hivrel
