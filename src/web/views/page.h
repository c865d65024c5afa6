// The page the dashboard serves at "/" (and at every path outside "/api/" without a route of
// its own) and its logo at "/logo". The page is the embedded template with a few fragments
// rendered from a snapshot of the status cache filled in, followed by the embedded script; it is
// rendered once per generation of the status cache.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "web/reply/reply.h"
#include "web/status/generation_cache.h"
#include "web/status/status_cache.h"

namespace hivrel {

class Settings;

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
// What the page lists besides the totals.
struct PageLists {
  std::set<std::string> subjects;
  std::set<std::string> tests;        // "LastReported" included
  std::vector<critLine> crits_lines;  // the subjects' critical lines and stale own reports
};
PageLists pageLists(const StatusSnapshot& s);
// The fragments for a snapshot's totals and lists.
PageParts renderPageParts(const Settings& settings, const FleetTotals& t, const PageLists& l);
// The template with every placeholder replaced by its fragment in one pass (fragments are not
// searched again), then the script.
std::string fillPage(PageTexts texts, const PageParts& parts);

// Pages by the node name and build they show, so one renamed node renders its page again.
using PageCache = GenerationCache<std::string, std::string>;
// The page of the snapshot as "text/html", rendered once per generation (keep one page).
Reply pageView(const StatusSnapshot& s, const Settings& settings, PageCache& cache);
// The logo, cached by browsers for a day.
Reply logoView();

// A text as a URL query value: space as "+", every byte but letters, digits and "-_.~" as "%XX".
std::string queryEscape(std::string_view text);

}  // namespace hivrel
