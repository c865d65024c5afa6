// The dashboard under load: a store of 10,000 hosts with real signed reports of about 55 lines
// (some critical), the server on a loopback port, and 100 client threads on keep-alive
// connections asking for a page of critical lines, the summary and single hosts for a fixed
// time. Reported: latency percentiles per request kind, errors (the goal is none) and the growth
// of the resident size. For scale, the same clients then fetch a static file of about the same
// size as a page of critical lines, served by the same library through the same connection
// handling, in the same run; the ratio of the two is the figure.
//
//   web_load_bench [seconds per phase, default 10] [clients, default 100]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "config/settings.h"
#include "latency/rtt_table.h"
#include "membership/sync_totals.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "report/codec.h"
#include "store/address_book.h"
#include "store/store.h"
#include "testing/fake_random.h"
#include "testing/report_fixtures.h"
#include "upkeep/dict_auto_build.h"
#include "web/http/dashboard.h"
#include "web/http/http_server.h"
#include "web/http/web_service.h"

namespace hivrel {
namespace {

using Clock_ = std::chrono::steady_clock;
constexpr int kHosts = 10'000;

// Reads the second field of /proc/self/statm, which counts resident pages, and multiplies it by
// the page size; if the file cannot be read, both fields stay 0 and the result is 0.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// One request's outcome: kind indexes the kinds table in run (0 critical page, 1 summary, 2 single
// host), and ok requires status 200 with a non-empty body.
struct Sample {
  int kind = 0;
  double ms = 0;
  bool ok = false;
};

// A server listening on a loopback port of its own, served on a thread until destroyed.
struct Running {
  // setup runs before the listener opens and before the serving thread starts, so handlers and
  // mount points are in place before any request can arrive; port 0 lets the kernel pick a free
  // port, and a failed listen ends the process with status 1.
  Running(Clock& clock, const std::function<void(DashServer&)>& setup) : server(clock) {
    setup(server);
    Result<TcpListener> l = ListenTcp("127.0.0.1", 0);
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
      std::exit(1);
    }
    listener = std::move(*l);
    // thread is declared last, so it is destroyed first: the jthread destructor requests a stop
    // through the token and joins before listener and server are destroyed.
    thread = std::jthread([this](std::stop_token st) { (void)server.Serve(listener, st); });
  }
  uint16_t port() const { return listener.local.port; }

  DashServer server;
  TcpListener listener;
  std::jthread thread;
};

// `clients` threads on keep-alive connections for `seconds`; each request's target comes
// from `pick` (kind, target).
std::vector<Sample> load(uint16_t port, int clients, int seconds,
                         const std::function<std::pair<int, std::string>(std::mt19937&)>& pick) {
  // Each client appends only to its own vector, so no container is shared between threads; the
  // vectors are merged only after every thread has joined.
  std::vector<std::vector<Sample>> per(clients);
  auto until = Clock_::now() + std::chrono::seconds(seconds);
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    // Each client seeds its generator with its index, so the target sequence repeats from run to
    // run; a request started before the deadline is still recorded even if it finishes after it.
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(30, 0);
      std::mt19937 rng(c);
      while (Clock_::now() < until) {
        auto [kind, target] = pick(rng);
        auto start = Clock_::now();
        httplib::Result r = cli.Get(target);
        double ms = std::chrono::duration<double, std::milli>(Clock_::now() - start).count();
        per[c].push_back({kind, ms, r && r->status == 200 && !r->body.empty()});
      }
    });
  }
  // Destroying the jthreads joins them, which keeps the by-reference captures valid and makes
  // every per-client vector complete before the merge.
  threads.clear();
  std::vector<Sample> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Figures {
  size_t requests = 0, errors = 0;
  double p50 = 0, p99 = 0;
};

// kind -1 takes every sample; failed requests count toward both requests and the latencies. With
// 150 samples, p50 is sorted element 75 and p99 is element min(149, 148) = 148.
Figures figures(const std::vector<Sample>& samples, int kind) {
  std::vector<double> ms;
  Figures f;
  for (const Sample& s : samples) {
    if (kind >= 0 && s.kind != kind) continue;
    ++f.requests;
    if (!s.ok) ++f.errors;
    ms.push_back(s.ms);
  }
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// The rate divides by the planned phase length, not by the measured time.
void print(const char* name, const Figures& f, int seconds) {
  std::printf("%-36s %8zu requests %7.0f/s  p50 %7.2f ms  p99 %7.2f ms  errors %zu\n", name,
              f.requests, static_cast<double>(f.requests) / seconds, f.p50, f.p99, f.errors);
}

// Every host is stored with the same version, now; the resident size is sampled around the
// dashboard phase only, and the static phase follows while both servers keep running.
int run(int seconds, int clients) {
  SystemClock clock;
  testing::FakeRandom random;
  Settings settings(EnvSettings{}, "1", ExeFacts{}, "web000");
  Codec codec(NetworkKey({}), settings);
  AddressBook addresses;
  StoreOptions options;
  options.own_name = [] { return std::string("web000"); };
  Store store(clock, random, codec, addresses, options);
  int64_t now = clock.UnixSeconds();
  size_t blob_bytes = 0;
  for (int i = 0; i < kHosts; ++i) {
    Zblob z = codec.CompressReport(testing::RealisticReport(i, 1));
    blob_bytes += z.Bytes().size();
    char name[16];
    std::snprintf(name, sizeof name, "web%03d", i);
    store.StoreIfNewer(name, now, std::move(z));
  }
  SyncCounters syncs;
  RTTTable rtt(
      clock, [](std::string_view) { return std::optional<std::string>(); }, 600, 600);
  DictBuilder dict(store, codec, settings, syncs, clock);
  Dashboard d(WebDeps{settings, clock, store, codec, rtt, dict});
  // The stats cache is filled once before the server starts taking requests.
  d.cache.refreshStats();

  Running api(clock, [&d](DashServer& s) { installHandler(d, s); });
  std::string critical_page;
  size_t summary_bytes = 0;
  {
    // A single probe confirms the dashboard answers, and the body of the critical page becomes the
    // static file, so both phases move about the same bytes.
    httplib::Client cli("127.0.0.1", api.port());
    httplib::Result r = cli.Get("/api/status?status=critical&start=0&count=100");
    httplib::Result summary = cli.Get("/api/summary");
    if (!r || r->status != 200 || !summary || summary->status != 200) {
      std::fprintf(stderr, "the dashboard does not answer\n");
      return 1;
    }
    critical_page = r->body;
    summary_bytes = summary->body.size();
  }
  // mkdtemp rewrites the XXXXXX in place, so dir holds the real path used by the mount point and
  // by the final rmdir.
  char dir[] = "/tmp/hivrel-web-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string file = std::string(dir) + "/page.json";
  std::ofstream(file, std::ios::binary) << critical_page;
  Running files(clock, [&dir](DashServer& s) { s.set_mount_point("/static", dir); });

  std::printf(
      "%d hosts, %zu blob bytes; %d keep-alive clients, %d s per phase; "
      "a page of critical lines is %zu bytes, the summary %zu\n",
      kHosts, blob_bytes, clients, seconds, critical_page.size(), summary_bytes);
  // Labels for print, indexed by Sample::kind; the host entry is only a label, since the real
  // targets name a random host.
  const char* kinds[] = {"/api/status?status=critical&count=100", "/api/summary",
                         "/api/host?host=..."};
  int64_t rss_before = residentBytes();
  // rng() % 3 spreads requests evenly over the three kinds; kind 2 takes a second draw to pick a
  // host among kHosts.
  std::vector<Sample> served = load(api.port(), clients, seconds, [](std::mt19937& rng) {
    int kind = static_cast<int>(rng() % 3);
    switch (kind) {
      case 0:
        return std::make_pair(kind, std::string("/api/status?status=critical&start=0&count=100"));
      case 1:
        return std::make_pair(kind, std::string("/api/summary"));
      default: {
        char target[48];
        std::snprintf(target, sizeof target, "/api/host?host=web%03d",
                      static_cast<int>(rng() % kHosts));
        return std::make_pair(kind, std::string(target));
      }
    }
  });
  // Sampled before the static phase, so the reported growth covers only the dashboard load.
  int64_t rss_after = residentBytes();
  std::vector<Sample> statics = load(files.port(), clients, seconds, [](std::mt19937&) {
    return std::make_pair(0, std::string("/static/page.json"));
  });

  for (int k = 0; k < 3; ++k) print(kinds[k], figures(served, k), seconds);
  Figures all = figures(served, -1), file_figures = figures(statics, -1);
  print("all dashboard requests", all, seconds);
  print("static file, same library", file_figures, seconds);
  // The latency ratios are dashboard over static, while the throughput ratio is static requests
  // over dashboard requests, so a value above 1 means the static file was served more often.
  std::printf("ratio dashboard/static: p50 %.2f, p99 %.2f, throughput %.2f\n",
              all.p50 / file_figures.p50, all.p99 / file_figures.p99,
              static_cast<double>(file_figures.requests) / static_cast<double>(all.requests));
  std::printf("resident size: %.1f MB before the load, %.1f MB after (growth %.1f MB)\n",
              static_cast<double>(rss_before) / 1e6, static_cast<double>(rss_after) / 1e6,
              static_cast<double>(rss_after - rss_before) / 1e6);
  std::remove(file.c_str());
  rmdir(dir);
  // The process exits 0 only when neither phase recorded a failed request.
  return all.errors + file_figures.errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace hivrel

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument, and the std::max in the call below raises it to 1.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int clients = argc > 2 ? std::atoi(argv[2]) : 100;
  return hivrel::run(std::max(1, seconds), std::max(1, clients));
}
