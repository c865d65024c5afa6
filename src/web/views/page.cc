// The page and logo views.
#include "web/views/page.h"

#include "config/settings.h"

namespace hivrel {

Reply pageView(const StatusSnapshot& s, const Settings& settings, PageCache& cache) {
  Reply reply;
  reply.type = "text/html";
  // The cache key joins node name and build with a newline, so a rename or new build gets a
  // freshly rendered footer even within one generation.
  std::string shown = settings.MyID() + '\n' + settings.Version();
  reply.body = cache.get(s.generation, shown, [&] {
    return fillPage(embeddedPage(), renderPageParts(settings, s.totals, pageLists(s)));
  });
  // An empty body after the lookup is replaced by a short error page, so the reply is never empty.
  if (reply.body.empty()) reply.body = "<html><body><p>Error loading dashboard</p></body></html>";
  return reply;
}

Reply logoView() {
  Reply reply;
  reply.type = "image/jpeg";
  reply.body = std::string(embeddedLogo());
  // The logo bytes are embedded, so browsers may reuse them for 86400 seconds without asking
  // again.
  reply.setHeader("Cache-Control", "public, max-age=86400, immutable");
  return reply;
}

}  // namespace hivrel
