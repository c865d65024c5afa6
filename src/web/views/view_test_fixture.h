// A dashboard over the status cache fixture's store, and requests served by calling a handler
// directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/status/cache_test_fixture.h"
#include "web/http/dashboard.h"

namespace hivrel::testing {

using Handler = Reply (*)(Dashboard&, const Query&);

struct ViewFixture : CacheFixture {
  // The handler's reply to a request with these query parameters, in order.
  Reply serve(Handler handler, const std::vector<std::pair<std::string, std::string>>& params) {
    Query query;
    for (const auto& [name, value] : params) query.params.emplace(name, value);
    return handler(dash, query);
  }
  // The next view request rebuilds the cache.
  void changed() { dash.cache.invalidateSnapshot(); }

  Dashboard dash{deps};
};

}  // namespace hivrel::testing
