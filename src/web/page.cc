// The page and logo handlers, and the page renderer the status cache calls on a rebuild.
#include <chrono>
#include <memory>

#include "platform/clock.h"
#include "web/dashboard.h"
#include "web/page.h"
#include "web/web_service.h"

namespace hivrel {
namespace {

// The page is rendered at most this often however many browsers poll it.
constexpr std::chrono::seconds kPageLifetime{5};
constexpr std::string_view kErrorPage = "<html><body><p>Error loading dashboard</p></body></html>";

bool freshPage(const StatusCache::cacheEntry* page, Clock& clock) {
  if (page == nullptr || page->at_ns == 0) return false;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
  return now.count() - page->at_ns < std::chrono::nanoseconds(kPageLifetime).count();
}

// The current page entry, rebuilt first when it is missing or old. While one request rebuilds,
// the others keep the old page when there is one, or wait and use the page it built.
std::shared_ptr<const StatusCache::cacheEntry> currentPage(Dashboard& d) {
  std::shared_ptr<const StatusCache::cacheEntry> page = d.cache.page();
  if (freshPage(page.get(), d.deps.clock)) return page;
  Mutex& mu = d.cache.refreshMutex();
  if (!mu.try_lock()) {
    if (page != nullptr && !page->html.empty()) return page;
    mu.lock();
  }
  MutexLock lock(mu, std::adopt_lock);
  page = d.cache.page();
  if (!freshPage(page.get(), d.deps.clock)) {
    d.cache.refreshCache();
    page = d.cache.page();
  }
  return page;
}

}  // namespace

std::string renderPage(Dashboard& d, const statsAccum& a) {
  return fillPage(embeddedPage(), renderPageParts(d, a));
}

WebDeps withPageRenderer(WebDeps deps, Dashboard& d) {
  if (!deps.render_page) {
    deps.render_page = [&d](const statsAccum& a) { return renderPage(d, a); };
  }
  return deps;
}

// The library adds Content-Length from the body.
void rootHandler(Dashboard& d, const httplib::Request&, httplib::Response& res) {
  std::shared_ptr<const StatusCache::cacheEntry> page = currentPage(d);
  res.status = 200;
  if (page == nullptr || page->html.empty()) {
    res.set_content(kErrorPage.data(), kErrorPage.size(), "text/html");
  } else {
    res.set_content(page->html, "text/html");
  }
  res.set_header("Content-Security-Policy", cspHeader());
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

void logoHandler(Dashboard&, const httplib::Request&, httplib::Response& res) {
  std::string_view logo = embeddedLogo();
  res.status = 200;
  res.set_content(logo.data(), logo.size(), "image/jpeg");
  res.set_header("Cache-Control", "public, max-age=86400, immutable");
}

}  // namespace hivrel
