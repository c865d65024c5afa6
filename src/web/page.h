// The page the dashboard serves at "/" (and at every path outside "/api/" without a route of
// its own) and its icon at "/logo". Until the dashboard page is built into this version, "/" is a
// short page that points at the JSON API, and "/logo" is refused as not available yet.
#pragma once

#include <string_view>

#include <httplib.h>

namespace hivrel {

class Dashboard;

// The two embedded texts of the page: the HTML template, then the script text that closes it.
struct PageTexts {
  std::string_view html;
  std::string_view script;
};
PageTexts embeddedPage();

void rootHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res);
void logoHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res);

}  // namespace hivrel
