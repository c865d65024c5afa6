// Sync sessions between two in-process nodes over a real loopback connection, each end on its
// own thread running the node's own session role, as in two processes:
//   BM_WireEfficiency/keys:N  two steady nodes holding the same N hosts, of which 1% have a new
//                             report (half on each side): the bytes on the wire both ways, as
//                             the kernel counted them on each socket, against the compressed
//                             version list plus the blob bytes that had to move; `ratio` is
//                             the figure (goal <= 1.10)
//   BM_FullTransfer           a node serving its 10,000 entries to an empty peer: the whole
//                             session, both ends' CPU (the process clock, so both threads
//                             count; a fresh receiving node per session, whose set-up counts
//                             and whose tear-down waits until the end), against bare
//                             Codec::Verify + DecodeVerified of the same blobs, side by side;
//                             `ratio` is the figure (goal <= 1.5), `initiator_us` (the
//                             receiving side) and `responder_us` split the session
#include <benchmark/benchmark.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "membership/sync.h"
#include "side_by_side.h"
#include "testing/report_fixtures.h"
#include "testing/sync_test_node.h"
#include "wire/sync_session.h"

namespace hivrel {
namespace {

using testing::SyncTestNode;

int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Payload bytes the kernel received on this socket.
uint64_t bytesReceived(const UniqueFd& fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

struct SessionRun {
  bool ok = false;          // the initiator's four steps all succeeded
  uint64_t wire_bytes = 0;  // both directions
  int64_t initiator_ns = 0;
  int64_t responder_ns = 0;
};

// One session: `initiator` dials `responder`, each role on its own thread.
SessionRun runSession(SyncTestNode& initiator, SyncTestNode& responder) {
  static const Result<TcpListener> listener = ListenTcp("127.0.0.1", 0);
  SessionRun run;
  if (!listener) return run;
  Result<TcpConnection> client =
      ConnectTcp("127.0.0.1", listener->local.port, std::chrono::seconds(3));
  if (!client) return run;
  Result<TcpConnection> server = listener->Accept();
  if (!server) return run;
  // The roles close their connections; these keep the sockets open for the byte counts.
  UniqueFd client_count(dup(client->fd.get())), server_count(dup(server->fd.get()));
  {
    std::jthread responder_side([&] {
      int64_t start = threadCpuNs();
      syncClientAsServer(responder.deps, *server, {});
      run.responder_ns = threadCpuNs() - start;
    });
    int64_t start = threadCpuNs();
    run.ok = syncServerAsClient(initiator.deps, *client, {});
    run.initiator_ns = threadCpuNs() - start;
  }
  run.wire_bytes = bytesReceived(client_count) + bytesReceived(server_count);
  return run;
}

std::string hostName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "web%03d", i);  // the host of RealisticReport(i, ...)
  return name;
}

// Signed report blobs of hosts 0..n-1, as each host would have published them.
std::vector<Zblob> reportBlobs(Codec& codec, int n, uint32_t seed) {
  std::vector<Zblob> blobs;
  blobs.reserve(n);
  for (int i = 0; i < n; ++i)
    blobs.push_back(codec.CompressReport(testing::RealisticReport(i, seed)));
  return blobs;
}

// The version list the initiator sends, compressed as every frame is.
size_t compressedVersionList(SyncTestNode& node) {
  std::string list;
  node.store.forEachChunked(false, [&list](std::string_view key, int64_t version, const Zblob&) {
    appendVersionRecord(list, version, key);
    return true;
  });
  return node.codec.Compress(list).size();
}

void BM_WireEfficiency(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const int changed = std::max(2, keys / 100);
  SyncTestNode initiator("init"), responder("resp");
  // Steady: both nodes hold the same reports, published within the last two minutes.
  std::mt19937 rng(11);
  std::vector<int64_t> versions(keys);
  std::vector<Zblob> blobs = reportBlobs(initiator.codec, keys, 1);
  for (int i = 0; i < keys; ++i) {
    versions[i] = SyncTestNode::kStart - static_cast<int64_t>(rng() % 120);
    initiator.store.StoreIfNewer(hostName(i), versions[i], blobs[i]);
    responder.store.StoreIfNewer(hostName(i), versions[i], blobs[i]);
  }
  if (initiator.store.NumHosts() != keys || responder.store.NumHosts() != keys) {
    state.SkipWithError("the stores do not hold exactly the hosts given");
    return;
  }
  uint64_t wire = 0, list_bytes = 0, blob_bytes = 0, sessions = 0;
  for (auto _ : state) {
    // A new report for the next `changed` hosts, alternately on either side.
    std::vector<int> hosts;
    uint64_t moved = 0;
    for (int c = 0; c < changed; ++c) {
      int i = static_cast<int>((sessions * changed + c) % keys);
      versions[i] += 60;
      Zblob blob = initiator.codec.CompressReport(
          testing::RealisticReport(i, static_cast<uint32_t>(2 + sessions)));
      moved += blob.size();
      (c % 2 == 0 ? initiator : responder).store.StoreIfNewer(hostName(i), versions[i], blob);
      hosts.push_back(i);
    }
    size_t list = compressedVersionList(initiator);
    SessionRun run = runSession(initiator, responder);
    for (int i : hosts) {
      if (initiator.store.LoadCanonical(hostName(i)).version != versions[i] ||
          responder.store.LoadCanonical(hostName(i)).version != versions[i]) {
        run.ok = false;
      }
    }
    if (!run.ok || run.wire_bytes == 0) {
      state.SkipWithError("the session failed or left a changed host behind");
      return;
    }
    wire += run.wire_bytes;
    list_bytes += list;
    blob_bytes += moved;
    ++sessions;
  }
  auto perSession = [&](uint64_t total) {
    return static_cast<double>(total) / static_cast<double>(sessions);
  };
  state.counters["changed"] = changed;
  state.counters["wire_bytes"] = perSession(wire);
  state.counters["list_bytes"] = perSession(list_bytes);
  state.counters["blob_bytes"] = perSession(blob_bytes);
  state.counters["ideal_bytes"] = perSession(list_bytes + blob_bytes);
  state.counters["ratio"] =
      static_cast<double>(wire) / static_cast<double>(list_bytes + blob_bytes);
}
BENCHMARK(BM_WireEfficiency)
    ->ArgName("keys")
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

constexpr int kFullTransferEntries = 10000;

void BM_FullTransfer(benchmark::State& state) {
  SyncTestNode server("resp");
  std::vector<Zblob> blobs = reportBlobs(server.codec, kFullTransferEntries, 3);
  for (int i = 0; i < kFullTransferEntries; ++i) {
    server.store.StoreIfNewer(hostName(i), SyncTestNode::kStart - i % 120, blobs[i]);
  }
  if (server.store.NumHosts() != kFullTransferEntries) {
    state.SkipWithError("the serving store does not hold exactly the hosts given");
    return;
  }
  Codec bare_codec(NetworkKey({}), server.settings);
  int64_t initiator_ns = 0, responder_ns = 0, sessions = 0;
  size_t decoded = 0;
  // Freeing a filled store is no part of serving; the receivers go when the timing is done.
  std::vector<std::unique_ptr<SyncTestNode>> receivers;
  bench::RunSideBySide(
      state, 1, "session",
      [&](int64_t) {
        SyncTestNode& empty = *receivers.emplace_back(std::make_unique<SyncTestNode>("init"));
        SessionRun run = runSession(empty, server);
        if (!run.ok || empty.store.NumHosts() != kFullTransferEntries) {
          state.SkipWithError("the empty node did not receive every entry");
        }
        initiator_ns += run.initiator_ns;
        responder_ns += run.responder_ns;
        ++sessions;
      },
      "bare",
      [&](int64_t) {
        for (const Zblob& blob : blobs) {
          bool ok = bare_codec.Verify(blob.Bytes());
          Result<std::string> text = bare_codec.DecodeVerified(blob.Bytes());
          if (!ok || !text || text->empty())
            state.SkipWithError("a blob did not verify and decode");
          decoded += text ? text->size() : 0;
        }
      },
      CLOCK_PROCESS_CPUTIME_ID);
  benchmark::DoNotOptimize(decoded);
  auto perSessionUs = [&](int64_t ns) {
    return static_cast<double>(ns) / 1000.0 / static_cast<double>(sessions);
  };
  state.counters["initiator_us"] = perSessionUs(initiator_ns);
  state.counters["responder_us"] = perSessionUs(responder_ns);
  state.counters["entries"] = kFullTransferEntries;
}
BENCHMARK(BM_FullTransfer)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
