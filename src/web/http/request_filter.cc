// The request filter and the route table: every request passes the filter's limits and
// headers before the exact-path routes. A request that names anything but the loopback
// interface as its Host is refused, views and page included: otherwise a page on another site
// whose DNS name was pointed at this machine could read the whole fleet's status through the
// browser. The operations keep their own frame, whose checks come first, with their log lines.
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "base/panic_guard.h"
#include "web/http/dashboard.h"
#include "web/http/http_server.h"
#include "web/http/op_frame.h"
#include "web/http/web_service.h"
#include "web/rttmap/rtt_map.h"
#include "web/views/page.h"
#include "web/views/summary.h"
#include "web/views/views.h"

namespace hivrel {
namespace {

using Filtered = httplib::Server::HandlerResponse;

constexpr size_t kMaxQuery = 4096;
constexpr std::string_view kApiPolicy = "default-src 'none'; frame-ancestors 'none'";
constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

using ViewRoute = Reply (*)(Dashboard&, const StatusSnapshot&, const Query&);

// The API paths that read; with the operations below, the seventeen paths under "/api/".
const std::unordered_map<std::string_view, ViewRoute>& viewRoutes() {
  using S = const StatusSnapshot&;
  using Q = const Query&;
  static const std::unordered_map<std::string_view, ViewRoute> routes = {
      {"/api/status", [](Dashboard& d, S s, Q q) { return statusView(s, q, d.rows); }},
      {"/api/host", [](Dashboard& d, S s, Q q) { return hostView(s, q, d.cache, d.deps.rtt); }},
      {"/api/test", [](Dashboard& d, S s, Q q) { return testView(s, q, d.rows); }},
      {"/api/value", [](Dashboard& d, S s, Q q) { return valueView(s, q, d.cache, d.deps.rtt); }},
      {"/api/rtt",
       [](Dashboard& d, S s, Q q) {
         return rttView({s, d.deps, d.rttmap}, q);
       }},
      {"/api/rttmap",
       [](Dashboard& d, S s, Q q) {
         return rttMapView({s, d.deps, d.rttmap}, q);
       }},
      {"/api/summary", [](Dashboard& d, S s, Q q) { return summaryView(s, q, d.summary); }},
      {"/api/tiles", [](Dashboard& d, S s, Q) { return tilesView(s, d.deps.settings); }},
  };
  return routes;
}

// The operations; a null handler stands for dictionary generation, which reads no body.
const std::unordered_map<std::string_view, OpHandler>& opRoutes() {
  static const std::unordered_map<std::string_view, OpHandler> routes = {
      {"/api/ack", ackHandler},           {"/api/unack", unackHandler},
      {"/api/remove", removeHandler},     {"/api/removehosts", removeHostsHandler},
      {"/api/unremove", unremoveHandler}, {"/api/ackhost", ackHostHandler},
      {"/api/ackhosts", ackHostsHandler}, {"/api/unackhosts", unackHostsHandler},
      {"/api/dict/generate", nullptr},
  };
  return routes;
}

// The query as the client wrote it, before any decoding.
std::string_view rawQuery(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool carriesBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// A reply written by the filter itself: a body the request carries is left unread, so the
// connection cannot serve another request after it.
Filtered handled(const httplib::Request& req, httplib::Response& res) {
  if (carriesBody(req)) closeAfterReply(res);
  return Filtered::Handled;
}

Filtered filter(Dashboard& d, const httplib::Request& req, httplib::Response& res) {
  if (rawQuery(req.target).size() > kMaxQuery) {
    refuse(res, 414, "query too long");
    return handled(req, res);
  }
  const std::string& path = req.path;
  bool api = path.starts_with("/api/");
  if (api) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", std::string(kApiPolicy));
  }
  if (auto op = opRoutes().find(path); op != opRoutes().end()) {
    if (!opChecks(req, res)) return handled(req, res);
    if (op->second != nullptr) return Filtered::Unhandled;  // the library reads the body
    writeReply(DictGenerate(d.deps.dict, d.deps.store), res);
    return handled(req, res);
  }
  if (!validOpHost(req.get_header_value("Host"))) {
    refuse(res, 403, "loopback host required");
    return handled(req, res);
  }
  if (api) {
    auto view = viewRoutes().find(path);
    if (view == viewRoutes().end()) {
      refuse(res, 404, "404 page not found");
    } else {
      d.cache.refreshIfStale();
      writeReply(view->second(d, *d.cache.snapshot(), queryOf(req)), res);
    }
  } else if (path == "/logo") {
    writeReply(logoView(), res);
  } else {
    writeReply(rootHandler(d), res);
  }
  return handled(req, res);
}

// The reply to a request the library refused before any handler saw it. The library refuses
// a request line over 8 KiB itself: a target that long is over the query limit, or nowhere
// near a path of ours, and gets the query limit's reply.
std::string_view libraryRefusal(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 413:
      return "request body too large";
    case 414:
      return "query too long";
    case 416:
      return "416 Requested Range Not Satisfiable";
    default:
      return "request refused";
  }
}

}  // namespace

Reply rootHandler(Dashboard& d) {
  // While another request rebuilds, the page of the current snapshot is served at once.
  d.cache.refreshUnlessBusy();
  Reply reply = pageView(*d.cache.snapshot(), d.deps.settings, d.page);
  reply.setHeader("Content-Security-Policy", cspHeader());
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.setHeader("X-Frame-Options", "DENY");
  reply.setHeader("Referrer-Policy", "no-referrer");
  return reply;
}

Query queryOf(const httplib::Request& req) { return Query{req.params}; }

void writeReply(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.chunks) {
    res.set_chunked_content_provider(
        reply.type, [chunks = std::move(reply.chunks)](size_t, httplib::DataSink& sink) {
          bool written = chunks(
              [&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
          if (written) sink.done();
          return written;
        });
  } else if (reply.type.empty()) {
    res.body = std::move(reply.body);
  } else {
    res.set_content(std::move(reply.body), reply.type);
  }
}

void refuse(httplib::Response& res, int code, std::string_view text) {
  writeReply(refuse(code, text), res);
}

void installHandler(Dashboard& d, httplib::Server& server) {
  server.set_payload_max_length(kMaxOpBody);
  server.set_pre_routing_handler(
      [&d](const httplib::Request& req, httplib::Response& res) { return filter(d, req, res); });
  // Reached only by an operation whose checks passed in the filter.
  server.Post(".*", [&d](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& body) {
    opRoutes().at(req.path)(d, req, res, body);
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return Filtered::Unhandled;  // a refusal of ours
        refuse(res, res.status, libraryRefusal(res.status));
        // The library read that request's headers but kept none: whether a body follows is
        // not known, so the connection cannot serve another request.
        if (res.status == 414) closeAfterReply(res);
        return Filtered::Handled;
      }));
  // A fault in a handler ends its request with a 500 and its connection; the server goes on.
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr fault) {
        recoverFault("http: panic serving " + clientAddress(req) + ":",
                     [&fault] { std::rethrow_exception(fault); });
        res = httplib::Response();
        refuse(res, 500, "internal server error");
        closeAfterReply(res);
      });
  // Every reply, the library's own refusals included, carries the security headers once.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : kSecurityHeaders) {
      res.headers.erase(name);
      res.headers.emplace(name, value);
    }
    // The connection layer promises no count of requests per connection.
    res.headers.erase("Keep-Alive");
    if (res.get_header_value_count("Connection") > 1) {
      std::string connection = res.get_header_value("Connection");
      res.headers.erase("Connection");
      res.headers.emplace("Connection", connection);
    }
  });
}

}  // namespace hivrel
