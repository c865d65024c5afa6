// Raw bytes from any local process as requests to the dashboard's server, through a connected
// socket pair and the server's own connection handling: the request filter, every route, the
// operation frame and its JSON bodies, pipelined and chunked requests. Nothing may crash, and
// what the server sends starts with a whole status line and the security headers. Writes give
// up at once when the unread replies fill the socket, so no input waits for a deadline.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "exchange_over_socket.h"
#include "fuzz_check.h"
#include "latency/rtt_table.h"
#include "membership/sync_totals.h"
#include "store/address_book.h"
#include "store/store.h"
#include "upkeep/dict_auto_build.h"
#include "web/http/dashboard.h"
#include "web/http/http_server.h"
#include "web/http/web_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  static FuzzWorld* world = new FuzzWorld();
  FedSocket fed = FeedSocket(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fed.conn.fd.valid()) return 0;

  AddressBook addresses;
  Store store(world->clock, world->random, world->codec, addresses, StoreOptions{});
  int64_t now = world->clock.UnixSeconds();
  store.StoreIfNewer("web01", now, world->codec.CompressReport("web01\t0\tUptime\t1 day\n"));
  store.StoreIfNewer("db01", now,
                     world->codec.CompressReport("db01\t2\tdisk\t97%\ndb01\t1\tload\t4.5\n"));
  SyncCounters syncs;
  RTTTable rtt(
      world->clock, [](std::string_view) { return std::optional<std::string>(); }, 600, 600);
  DictBuilder dict(store, world->codec, world->settings, syncs, world->clock);
  Dashboard d(WebDeps{world->settings, world->clock, store, world->codec, rtt, dict});
  d.cache.refreshStats();

  DashServer server(world->clock, ServerLimits{.idle = std::chrono::seconds(1),
                                               .read = std::chrono::seconds(1),
                                               .write = std::chrono::milliseconds(0)});
  installHandler(d, server);
  server.ServeConnection(fed.conn, world->clock.Now(), -1);
  fed.conn.fd.reset();

  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fed.feeder.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  if (!out.empty()) {
    FUZZ_CHECK(out.starts_with("HTTP/1.1 "));
    std::string_view head(out.data(), out.find("\r\n\r\n") == std::string::npos
                                          ? out.size()
                                          : out.find("\r\n\r\n") + 2);
    FUZZ_CHECK(head.find("\r\nX-Frame-Options: DENY\r\n") != std::string_view::npos);
    FUZZ_CHECK(head.find("\r\nX-Content-Type-Options: nosniff\r\n") != std::string_view::npos);
  }
  return 0;
}
