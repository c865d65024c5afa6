// The page the dashboard serves at "/" (and at every path outside "/api/" without a route of
// its own) and its logo at "/logo". The page is the embedded template with a few fragments
// rendered from the status cache filled in, followed by the embedded script; it is rendered at
// most every five seconds and served from the status cache's page entry in between.
#pragma once

#include <string>
#include <string_view>

#include "web/reply/reply.h"

namespace hivrel {

class Dashboard;
struct WebDeps;
struct statsAccum;

// The two embedded texts of the page: the HTML template, then the script text that closes it.
struct PageTexts {
  std::string_view html;
  std::string_view script;
};
PageTexts embeddedPage();
// The logo's JPEG bytes.
std::string_view embeddedLogo();

// The fragments that fill the template's placeholders.
struct PageParts {
  std::string tiles, nhosts, hostpane, testpane, crumb, statusbox, footer;
};
// The fragments for one rebuild's fleet totals.
PageParts renderPageParts(Dashboard& d, const statsAccum& a);
// The template with every placeholder replaced by its fragment in one pass (fragments are not
// searched again), then the script.
std::string fillPage(PageTexts texts, const PageParts& parts);
// The page for one rebuild's fleet totals.
std::string renderPage(Dashboard& d, const statsAccum& a);
// `deps` with the page renderer of `d`, unless it already has one.
WebDeps withPageRenderer(WebDeps deps, Dashboard& d);

// A text as a URL query value: space as "+", every byte but letters, digits and "-_.~" as "%XX".
std::string queryEscape(std::string_view text);

// The current page as "text/html", or the error page when rendering gave nothing.
Reply pageReply(Dashboard& d);
Reply logoHandler(Dashboard& d, const Query& query);

}  // namespace hivrel
