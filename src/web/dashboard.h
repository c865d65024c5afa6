// The dashboard's state: what it needs from the node, the status cache, and the reply caches
// of the views. One per node, created when the web server starts.
#pragma once

#include "web/status_cache.h"
#include "web/summary.h"
#include "web/views.h"
#include "web/web_deps.h"

namespace hivrel {

class Dashboard {
 public:
  explicit Dashboard(WebDeps d) : deps(d), cache(d) {}
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  WebDeps deps;
  StatusCache cache;
  RowCaches rows;
  SummaryCaches summary;
};

}  // namespace hivrel
