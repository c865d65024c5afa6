// Two in-process nodes joined by one loopback connection, for the sync session's tests: each
// node has its own store, codec, fake clock, budget and pools, as in two processes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/log.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"
#include "wire/peer.h"
#include "wire/sync_session.h"

namespace hivrel::testing {

struct SyncNode : StoreFixture {
  explicit SyncNode(EnvSettings env = {}) : StoreFixture(std::move(env)) {
    rules.own_bin_key = "bin/hivrel";
  }
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext ctx{codec, budget, blobs, sets, clock};
  SessionRules rules;
};

// Holds `bytes` of `budget` for addresses other than any test peer's (each within its share).
inline void HoldBudgetElsewhere(InflightBudget& budget, int64_t bytes) {
  for (int i = 0; bytes > 0; ++i) {
    int64_t part = std::min(bytes, kAddressBlobShare);
    ASSERT_EQ(budget.Reserve("10.9.9." + std::to_string(i), part), InflightBudget::Refusal::kNone);
    bytes -= part;
  }
}

// The two ends of one loopback connection.
struct Link {
  TcpConnection initiator;
  TcpConnection responder;
};

inline Link ConnectedLink() {
  Result<TcpListener> listener = ListenTcp("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  Result<TcpConnection> client =
      ConnectTcp("127.0.0.1", listener->local.port, std::chrono::seconds(3));
  EXPECT_TRUE(client);
  Result<TcpConnection> server = listener->Accept();
  EXPECT_TRUE(server);
  return {std::move(*client), std::move(*server)};
}

// A Peer on each end, each on its own node.
struct PeerPair {
  PeerPair(SyncNode& init_node, SyncNode& resp_node)
      : link(ConnectedLink()),
        initiator("init", link.initiator, init_node.ctx),
        responder("resp", link.responder, resp_node.ctx) {
    initiator.SetDeadline(std::chrono::seconds(30));
    responder.SetDeadline(std::chrono::seconds(30));
  }
  // The remote address as the responder's log lines name it.
  std::string InitiatorAddr() { return responder.RemoteAddr(); }
  std::string ResponderAddr() { return initiator.RemoteAddr(); }

  Link link;
  Peer initiator;
  Peer responder;
};

// The captured log without the trace lines, which begin with a colour sequence.
inline std::string Untraced(const std::string& log) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (log[at] != '\x1b') out.append(log, at, end - at);
    at = end;
  }
  return out;
}

// What `run` logs with debug lines on (trace lines left out); debug is off again afterwards.
template <typename F>
std::string DebugLog(F&& run) {
  LogCapture log;
  SetDebugEnabled(true);
  run();
  SetDebugEnabled(false);
  return Untraced(log.Finish());
}

}  // namespace hivrel::testing
