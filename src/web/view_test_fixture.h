// A dashboard over the status cache fixture's store, and requests served by calling a handler
// directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "web/cache_test_fixture.h"
#include "web/dashboard.h"

namespace hivrel::testing {

using Handler = void (*)(Dashboard&, const httplib::Request&, httplib::Response&);

struct ViewFixture : CacheFixture {
  // The handler's reply to a request with these query parameters, in order.
  httplib::Response serve(Handler handler,
                          const std::vector<std::pair<std::string, std::string>>& params) {
    httplib::Request req;
    for (const auto& [name, value] : params) req.params.emplace(name, value);
    httplib::Response res;
    handler(dash, req, res);
    return res;
  }
  // The body of a reply, drained from its content provider when it streams.
  static std::string body(httplib::Response& res) {
    if (!res.content_provider_) return res.body;
    std::string out;
    bool done = false;
    httplib::DataSink sink;
    sink.write = [&](const char* data, size_t n) {
      out.append(data, n);
      return true;
    };
    sink.done = [&] { done = true; };
    sink.is_writable = [] { return true; };
    for (size_t offset = 0; !done && res.content_provider_(offset, 0, sink);) offset = out.size();
    return out;
  }
  // The next view request rebuilds the cache.
  void changed() { dash.cache.invalidateSnapshot(); }

  Dashboard dash{deps};
};

}  // namespace hivrel::testing
