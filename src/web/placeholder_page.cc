// The page served until the dashboard page is built into this version: a short text that links
// the JSON API, with the fleet's tiles fetched by a small script.
#include <string>

#include "web/http_reply.h"
#include "web/page.h"
#include "web/web_service.h"

namespace hivrel {
namespace {

constexpr std::string_view kHtml = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Hivrel</title>
<style>
body{font-family:system-ui,sans-serif;background:#0b0e11;color:#c8cdd3;margin:3em}
a{color:#58a6ff}
.tile{margin-right:1.5em;color:#c8cdd3}
</style>
</head>
<body>
<h1>Hivrel</h1>
<p>The dashboard page is not built into this version. The fleet's status is served as JSON:</p>
<ul>
<li><a href="/api/summary">/api/summary</a>: one row per host</li>
<li><a href="/api/tiles">/api/tiles</a>: the counts of OK, WARN, CRIT and acknowledged tests</li>
</ul>
<p id="tiles"></p>
)";

constexpr std::string_view kScript = R"(
	<script>
fetch("/api/tiles").then(function (r) { return r.json(); }).then(function (t) {
  document.getElementById("tiles").innerHTML = t.tiles;
});
</script>
</body>
</html>
)";

}  // namespace

PageTexts embeddedPage() { return {kHtml, kScript}; }

void rootHandler(Dashboard&, const httplib::Request&, httplib::Response& res) {
  static const std::string page = std::string(kHtml) + std::string(kScript);
  res.set_header("Content-Security-Policy", cspHeader());
  res.set_content(page, "text/html");
}

void logoHandler(Dashboard&, const httplib::Request&, httplib::Response& res) {
  refuse(res, 503, "not available yet");
}

}  // namespace hivrel
