// The page and logo handlers, and the page renderer the status cache calls on a rebuild.
#include <chrono>
#include <memory>

#include "platform/clock.h"
#include "web/http/dashboard.h"
#include "web/views/page.h"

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

Reply pageReply(Dashboard& d) {
  std::shared_ptr<const StatusCache::cacheEntry> page = currentPage(d);
  Reply reply;
  reply.type = "text/html";
  reply.body = page == nullptr || page->html.empty() ? std::string(kErrorPage) : page->html;
  return reply;
}

Reply logoHandler(Dashboard&, const Query&) {
  Reply reply;
  reply.type = "image/jpeg";
  reply.body = std::string(embeddedLogo());
  reply.setHeader("Cache-Control", "public, max-age=86400, immutable");
  return reply;
}

}  // namespace hivrel
