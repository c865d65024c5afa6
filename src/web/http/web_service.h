// The dashboard's HTTP/1.1 server on the loopback interface, port 5580: the request filter
// (limits, security headers, the API's 404s), the route table, the rules that keep pages on
// other sites from driving the operations or reading the views, and the listening loop.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "web/reply/reply.h"

namespace hivrel {

class Dashboard;

// Serves until `stop` is requested; never gives up on the port (retries every 5 seconds).
void WebService(Dashboard& d, std::stop_token stop);
// The route table wrapped in the request filter, installed on `server`.
void installHandler(Dashboard& d, httplib::Server& server);

// The page with the security headers it is served with.
Reply rootHandler(Dashboard& d);

// The request's decoded query parameters.
Query queryOf(const httplib::Request& req);
// Writes `reply` into `res`: its status, headers, type and body or chunks.
void writeReply(Reply reply, httplib::Response& res);
// The error reply (see the plain refuse) written into `res`.
void refuse(httplib::Response& res, int code, std::string_view text);

// The page's content-security policy (computed once).
const std::string& cspHeader();
// Base64 SHA-256 digests of the inline blocks of element `tag` (without a src= attribute).
std::vector<std::string> hashBlocks(std::string_view text, std::string_view tag);
// Whether the request may come from the dashboard's own page.
bool sameOrigin(const httplib::Request& req);
// Whether a Host header names the loopback interface.
bool validOpHost(std::string_view host);

}  // namespace hivrel
