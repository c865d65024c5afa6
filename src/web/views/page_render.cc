// The page's server-side fragments: the host pane of folded host names, the test pane with the
// daemon's own metrics folded behind one chip, the critical lines, and the template filled in.
// Names and values come from other hosts' reports, so every one is escaped for its place: HTML
// text and attributes, JSON inside attributes, query values in links.
#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "hostlist/hostlist.h"
#include "web/status/order.h"
#include "web/status/status_cache.h"
#include "web/views/page.h"
#include "web/views/summary.h"
#include "web/views/views.h"

namespace hivrel {
namespace {

// The daemon's own metrics, folded behind one chip of the test pane.
constexpr std::string_view kFoldPrefix = "Hivrel.";
// The fold chip's label, shown as "Hivrel.* (n)".
constexpr std::string_view kFoldName = "Hivrel";
// Longer critical lists are left to the paged views.
constexpr size_t kMaxCritLines = 20'000;

// The names as a JSON array.
std::string jsonNames(const std::vector<std::string>& names) {
  // The result is raw JSON; callers HTML-escape it before putting it into an attribute.
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartArray();
  for (const std::string& n : names) jsonString(w, n);
  w.EndArray();
  return jsonText(buf);
}

// A link that opens `path` for one name (a host or a test) with `attr` carrying the name.
std::string nameLink(std::string_view attr, std::string_view path, std::string_view name) {
  // The one escaped form serves both the attribute and the link text, while the href gets the
  // query-escaped form of the raw name.
  std::string escaped = htmlEscape(name);
  return "<a " + std::string(attr) + "=\"" + escaped + "\" href=\"" + std::string(path) +
         queryEscape(name) + "\">" + escaped + "</a>";
}

std::string hostPane(const std::set<std::string>& subjects) {
  std::string out;
  std::vector<std::string> names(subjects.begin(), subjects.end());
  // A segment with an Expand list stands for several hosts and becomes a group chip; one without
  // is a single host whose Display is its name.
  for (const hostlist::Segment& seg : hostlist::CompressSegments(names)) {
    out += "<div class=\"hostline\">";
    if (!seg.Expand.empty()) {
      // The JSON is HTML-escaped once and reused in both the single-quoted data-nodes and the
      // double-quoted data-h attributes, so quotes in host names cannot end either attribute.
      std::string members = htmlEscape(jsonNames(seg.Expand));
      std::string n = std::to_string(seg.Expand.size());
      out += "<span class=\"seg\" data-nodes='" + members + "'>" + htmlEscape(seg.Display) + " (" +
             n + ")</span>";
      out += "<span class=\"rm\" data-act=\"rmhosts\" data-h=\"" + members +
             "\" title=\"Remove all " + n +
             " host(s) in this list from the dashboard\">\u2715</span>";
    } else {
      std::string escaped = htmlEscape(seg.Display);
      // A single host gets a link to its host view, plus a remove button carrying its escaped
      // name.
      out += nameLink("data-host", "/api/host?host=", seg.Display);
      out += "<span class=\"rm\" data-act=\"rm\" data-h=\"" + escaped + "\" title=\"Remove " +
             escaped + " from the dashboard\">\u2715</span>";
    }
    out += "</div>";
  }
  return out;
}

std::string testPane(const std::set<std::string>& tests) {
  std::vector<std::string_view> names(tests.begin(), tests.end());
  // The views point into the caller's set, which outlives them. They are re-sorted with testLess
  // instead of keeping the set's byte order.
  std::sort(names.begin(), names.end(), testLess);
  std::string out = "<div class=\"tests\">";
  std::vector<std::string_view> folded;
  for (std::string_view name : names) {
    // Daemon metrics are held back, in sorted order, and emitted after every other chip.
    if (name.starts_with(kFoldPrefix)) {
      folded.push_back(name);
    } else {
      out += nameLink("class=\"chip\" data-test", "/api/test?test=", name);
    }
  }
  if (!folded.empty()) {
    std::string prefix = htmlEscape(kFoldPrefix);
    // With three daemon metrics the chip reads "Hivrel.* (3)". Its members carry the same prefix
    // in data-fold-member and start hidden.
    out += "<span class=\"chip foldchip\" data-fold=\"" + prefix +
           "\" tabindex=\"0\" role=\"button\" title=\"Show daemon metrics\">" +
           htmlEscape(kFoldName) + ".* (" + std::to_string(folded.size()) + ")</span>";
    for (std::string_view name : folded) {
      std::string escaped = htmlEscape(name);
      out += "<a class=\"chip\" data-test=\"" + escaped + "\" data-fold-member=\"" + prefix +
             "\" style=\"display:none\" href=\"/api/test?test=" + queryEscape(name) + "\">" +
             escaped + "</a>";
    }
  }
  out += "</div>";
  return out;
}

bool critLess(const critLine* a, const critLine* b) {
  // Orders by host in natural order, then by test with testLess, then by value. Each key is
  // compared both ways so that a tie falls through to the next key.
  if (naturalCompare(a->host, b->host, false)) return true;
  if (naturalCompare(b->host, a->host, false)) return false;
  if (testLess(a->test, b->test)) return true;
  if (testLess(b->test, a->test)) return false;
  return a->value < b->value;
}

std::string critLines(const std::vector<critLine>& lines) {
  // No lines means no header row either, so the status box stays empty.
  if (lines.empty()) return "";
  std::vector<const critLine*> order;
  order.reserve(lines.size());
  // Pointers are sorted instead of copies; they point into the parameter, which outlives this
  // call.
  for (const critLine& l : lines) order.push_back(&l);
  // Only the shown prefix is ordered. With 25000 lines the first 20000 by critLess are sorted and
  // output, and the rest are dropped unsorted.
  size_t shown = std::min(order.size(), kMaxCritLines);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                    critLess);
  std::string out =
      "<div class=\"stathdr\"><span class=\"sh-h\">Host</span><span class=\"sh-t\">Test</span>"
      "<span class=\"sh-v\">Value</span></div>";
  for (size_t i = 0; i < shown; ++i) {
    const critLine& l = *order[i];
    out += "<div class=\"sbline crit\"><span class=\"h\">" +
           nameLink("data-host", "/api/host?host=", l.host) + "</span><span class=\"t\">" +
           nameLink("data-test", "/api/test?test=", l.test) + "</span><span class=\"v\">" +
           valueHTML(l.host, l.test, l.reporter, l.value) + "</span>";
    // "via" is shown only when another host relayed the report.
    if (!l.reporter.empty() && l.reporter != l.host) {
      out += "<span class=\"r\">via " + htmlEscape(l.reporter) + "</span>";
    }
    out += "</div>";
  }
  return out;
}

}  // namespace

// For example, "a b/c" becomes "a+b%2Fc". Bytes are read as unsigned, so a byte such as 0xC3
// becomes "%C3" and does not index kHex with a negative value.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

PageLists pageLists(const StatusSnapshot& s) {
  PageLists l;
  // LastReported is always listed, so its chip exists even with no subjects.
  l.tests.insert("LastReported");
  for (const auto& [subject, h] : *s.table) {
    l.subjects.insert(subject);
    for (const testStat& t : h->tests) l.tests.insert(t.test);
    l.crits_lines.insert(l.crits_lines.end(), h->critLines.begin(), h->critLines.end());
    // A subject at stale level 2 adds a critical LastReported line whose value is its lastSeen
    // time and whose reporter is its last reporter. Lines are gathered in table order and sorted
    // later by critLines.
    if (h->stale == 2) {
      l.crits_lines.push_back({subject, "LastReported", h->lastSeen, h->lastReporter});
    }
  }
  return l;
}

PageParts renderPageParts(const Settings& settings, const FleetTotals& t, const PageLists& l) {
  headerFooter hf = buildHeaderFooter(settings, t);
  // The aggregate's order must match PageParts: tiles, nhosts, hostpane, testpane, crumb,
  // statusbox, footer. The crumb is fixed text and the status box holds the critical lines.
  return PageParts{std::move(hf.tiles), std::move(hf.nhosts), hostPane(l.subjects),
                   testPane(l.tests),   "Critical summary",   critLines(l.crits_lines),
                   std::move(hf.foot)};
}

std::string fillPage(PageTexts texts, const PageParts& parts) {
  const std::array<std::pair<std::string_view, const std::string*>, 7> fills{{
      {"<!--tiles-->", &parts.tiles},
      {"<!--nhosts-->", &parts.nhosts},
      {"<!--hostpane-->", &parts.hostpane},
      {"<!--testpane-->", &parts.testpane},
      {"<!--crumb-->", &parts.crumb},
      {"<!--statusbox-->", &parts.statusbox},
      {"<!--footer-->", &parts.footer},
  }};
  std::string_view html = texts.html;
  std::string out;
  // The size is estimated from the template, the script and the three large fragments, plus slack
  // for the small ones.
  out.reserve(html.size() + texts.script.size() + parts.hostpane.size() + parts.testpane.size() +
              parts.statusbox.size() + 1024);
  size_t pos = 0;
  // Each "<!--" in the template is checked against the placeholders. Fragments are appended to out
  // and never rescanned, so a host named "<!--tiles-->" stays literal.
  for (size_t at; (at = html.find("<!--", pos)) != std::string_view::npos;) {
    out.append(html.substr(pos, at - pos));
    std::string_view rest = html.substr(at);
    auto fill = std::find_if(fills.begin(), fills.end(),
                             [&](const auto& f) { return rest.starts_with(f.first); });
    if (fill == fills.end()) {
      // An unknown comment keeps its "<!--", and the scan resumes right after it, so the rest of
      // that comment is copied as plain text.
      out += "<!--";
      pos = at + 4;
    } else {
      out += *fill->second;
      pos = at + fill->first.size();
    }
  }
  // The text after the last marker is appended, then the script, which always follows the whole
  // template.
  out.append(html.substr(pos));
  out.append(texts.script);
  return out;
}

}  // namespace hivrel
