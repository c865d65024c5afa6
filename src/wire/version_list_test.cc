/*
 * Tests steps 1 and 2 on pairs of in-memory nodes: the responder's decision for a listed key, the
 * binary gate, malformed and oversized lists, whole-store listing, the request-list round trip and
 * the harvest queue. Most cases build a fresh responder SyncNode and a PeerPair linking it to the
 * fixture's init node. Each sends a body from one side, runs the reader on the other, then checks
 * the peer's key sets, counters and debug lines.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "testing/sync_peers.h"

namespace hivrel {
namespace {

using testing::SyncNode;

// KeySet is unordered, so it is copied into a std::set to get a value EXPECT_EQ can compare and
// print in order.
std::set<std::string> sorted(const KeySet& s) { return {s.begin(), s.end()}; }

class VersionListTest : public ::testing::Test {
 protected:
  // Sends a version list of (version, key) records from `init` to the responder and reads it.
  int readList(SyncNode& resp, testing::PeerPair& pair,
               const std::vector<std::pair<int64_t, std::string>>& records) {
    std::string list;
    // appendVersionRecord clamps negative versions to 0, so records no writer makes must go
    // through readRaw.
    for (const auto& [version, key] : records) appendVersionRecord(list, version, key);
    // EXPECT rather than ASSERT: a failed send is recorded, and the read still runs and then
    // fails.
    EXPECT_EQ(pair.initiator.sendCompressed(list, "Version host"), 0);
    return ReadVersionHosts(pair.responder, resp.store, resp.rules);
  }
  // A raw list body, for records no writer would make.
  int readRaw(SyncNode& resp, testing::PeerPair& pair, std::string_view body) {
    EXPECT_EQ(pair.initiator.sendCompressed(body, "Version host"), 0);
    return ReadVersionHosts(pair.responder, resp.store, resp.rules);
  }

  // init is shared across the cases of one test, while each case builds its own responder.
  SyncNode init;
};

TEST_F(VersionListTest, DecisionForOneListedKey) {
  enum Local { kAbsent, kEntry, kStub, kEmptyNewer, kRemoved, kRemovedEntry };
  // 3601 past the fixture's start is treated by the store as from the future, so every case
  // listing it expects no request.
  constexpr int64_t kFuture = testing::StoreFixture::kStart + 3601;
  struct Case {
    const char* what;
    Local local;
    int64_t local_version;
    int64_t listed;
    bool minimal;
    std::string key;
    bool get, send, rm, harvest;
  } cases[] = {
      {"absent", kAbsent, 0, 100, false, "web01", true, false, false, false},
      {"absent, version 0", kAbsent, 0, 0, false, "web01", false, false, false, false},
      {"absent, future", kAbsent, 0, kFuture, false, "web01", false, false, false, false},
      {"older here", kEntry, 50, 100, false, "web01", true, false, false, false},
      {"equal", kEntry, 100, 100, false, "web01", false, false, false, false},
      {"newer here", kEntry, 200, 100, false, "web01", false, true, false, false},
      {"older here, future", kEntry, 50, kFuture, false, "web01", false, false, false, false},
      {"stub, version 0", kStub, 0, 0, false, "web01", true, false, false, false},
      {"stub", kStub, 0, 100, false, "web01", true, false, false, false},
      {"stub, future", kStub, 0, kFuture, false, "web01", false, false, false, false},
      {"empty but newer here", kEmptyNewer, 200, 100, false, "web01", true, true, false, false},
      {"removed", kRemoved, 0, 100, false, "web01", false, false, true, false},
      {"removed, older here", kRemovedEntry, 50, 100, false, "web01", false, false, true, false},
      {"control key", kAbsent, 0, 100, false, "ack/web01/disk", true, false, false, false},
      {"minimal, absent", kAbsent, 0, 100, true, "web01", false, false, false, true},
      {"minimal, newer here", kEntry, 200, 100, true, "web01", false, true, false, true},
      {"minimal, stub", kStub, 0, 100, true, "web01", false, false, false, true},
      {"minimal, own binary", kAbsent, 0, 100, true, "bin/hivrel", true, false, false, false},
      {"minimal, other binary", kAbsent, 0, 100, true, "bin/other", false, false, false, false},
      {"minimal, removed", kRemoved, 0, 100, true, "web01", false, false, true, false},
      {"minimal, synthetic", kAbsent, 0, 100, true, "fake-1", false, false, false, false},
  };
  // A new responder per case keeps key sets, counters and store contents from leaking between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncNode resp;
    // rules.minimal is set before the pair is built and the list is read, because ReadVersionHosts
    // takes resp.rules directly.
    resp.rules.minimal = c.minimal;
    switch (c.local) {
      case kAbsent:
        break;
      case kEntry:
        ASSERT_TRUE(resp.store.StoreIfNewer(c.key, c.local_version, resp.report(c.key)));
        break;
      case kStub:
        resp.store.Add(c.key);
        break;
      case kEmptyNewer:
        ASSERT_TRUE(resp.store.StoreIfNewer(c.key, c.local_version, Zblob()));
        break;
      case kRemovedEntry:
        ASSERT_TRUE(resp.store.StoreIfNewer(c.key, c.local_version, resp.report(c.key)));
        // A removed entry first stores a real entry at local_version, then adds the removal record
        // on top.
        [[fallthrough]];
      case kRemoved:
        resp.store.RemoveRecord(c.key, "self", "");
        break;
    }
    testing::PeerPair pair(init, resp);
    // One record per case, so remoteHosts is 1 and seenHosts holds exactly that key.
    ASSERT_EQ(readList(resp, pair, {{c.listed, c.key}}), 0);
    Peer& p = pair.responder;
    EXPECT_EQ(p.remoteHosts, 1u);
    EXPECT_EQ(sorted(p.seenHosts()), std::set<std::string>{c.key});
    EXPECT_EQ(p.gethosts().contains(c.key), c.get);
    EXPECT_EQ(p.sendhosts().contains(c.key), c.send);
    EXPECT_EQ(p.sendhosts().contains("rm/" + c.key), c.rm);
    // The size check proves nothing else was pushed: only the key, its removal record, or neither.
    EXPECT_EQ(p.sendhosts().size(), size_t{c.send} + size_t{c.rm});
    EXPECT_EQ(p.pendingHarvest,
              c.harvest ? std::vector<std::string>{c.key} : std::vector<std::string>{});
  }
}

// An executable entry the node does not want (refused before, or no binary key) is not
// requested, whatever is held here; other keys are not put to the verdict.
TEST_F(VersionListTest, AnExecutableEntryTheNodeDoesNotWantIsNotRequested) {
  SyncNode resp;
  // The local build at 100 is older than 105, so the version comparison alone would request it;
  // only the gate stops it.
  ASSERT_TRUE(resp.store.StoreIfNewer("bin/hivrel", 100, resp.blob("genuine")));
  std::vector<std::string> asked;
  // The callback refuses version 105 and records each key and version it is asked about.
  resp.ctx.bin_gate.wanted = [&asked](std::string_view key, int64_t version) {
    asked.push_back(std::string(key) + " " + std::to_string(version));
    return version != 105;
  };
  testing::PeerPair pair(init, resp);
  ASSERT_EQ(
      readList(resp, pair,
               {{105, "bin/hivrel"}, {105, "bin/hivrel-arm"}, {104, "bin/other"}, {105, "web01"}}),
      0);
  // bin/other at 104 passes the gate. web01 is requested without the gate being consulted, as the
  // asked list below shows.
  EXPECT_EQ(sorted(pair.responder.gethosts()), (std::set<std::string>{"bin/other", "web01"}));
  EXPECT_EQ(asked,
            (std::vector<std::string>{"bin/hivrel 105", "bin/hivrel-arm 105", "bin/other 104"}));
}

// The initiator that lists the removal record itself does not get it pushed back.
TEST_F(VersionListTest, AListedKeyLeavesTheKeysToPush) {
  SyncNode resp;
  // Removing web01 here makes listing web01 push its removal record.
  resp.store.RemoveRecord("web01", "self", "");
  int64_t rm_version = resp.store.LoadCanonical("rm/web01").version;
  testing::PeerPair pair(init, resp);
  // web01 comes first and adds rm/web01 to the keys to push. The later rm/web01 record erases it
  // again, and at an equal version it is not requested either.
  ASSERT_EQ(readList(resp, pair, {{100, "web01"}, {rm_version, "rm/web01"}}), 0);
  EXPECT_TRUE(pair.responder.sendhosts().empty());
  EXPECT_TRUE(pair.responder.gethosts().empty());
}

TEST_F(VersionListTest, MalformedListsEndTheSession) {
  auto varint = [](uint64_t v) {
    std::string s;
    appendUvarint(s, v);
    return s;
  };
  // Each body holds one bad record, paired with the debug line the reader must log before
  // returning 1.
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      {"\x80", "Truncated version-host list from "},
      {varint(5) + "\x80", "Truncated version-host list from "},
      {varint(uint64_t{1} << 63) + varint(1) + "a", "Invalid version host record from "},
      {varint(5) + varint(0), "Invalid version host record from "},
      {varint(5) + varint(257) + std::string(257, 'k'), "Invalid version host record from "},
      {varint(5) + varint(4) + "abc", "Invalid version host record from "},
  };
  for (const Case& c : cases) {
    SyncNode resp;
    testing::PeerPair pair(init, resp);
    int status = -1;
    std::string lines = testing::DebugLog([&] { status = readRaw(resp, pair, c.body); });
    EXPECT_EQ(status, 1);
    // DebugLine separates its pieces with one space, so a piece ending in a space produces a
    // double space before the address.
    EXPECT_EQ(lines, c.line + " " + pair.InitiatorAddr() + "\n");
  }
}

TEST_F(VersionListTest, AtMostTwentyThousandRecords) {
  std::vector<std::pair<int64_t, std::string>> records;
  // 20000 distinct absent keys at version 100 are all requested, which fills the record limit
  // exactly.
  for (int i = 0; i < 20000; ++i) records.emplace_back(100, "h" + std::to_string(i));
  {
    SyncNode resp;
    testing::PeerPair pair(init, resp);
    ASSERT_EQ(readList(resp, pair, records), 0);
    EXPECT_EQ(pair.responder.gethosts().size(), 20000u);
  }
  // One more record makes remoteHosts 20001 and fails before that key is decided.
  records.emplace_back(100, "one-more");
  SyncNode resp;
  testing::PeerPair pair(init, resp);
  int status = -1;
  std::string lines = testing::DebugLog([&] { status = readList(resp, pair, records); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, "Too many version hosts  20001  from  " + pair.InitiatorAddr() + "\n");
}

// The initiator's whole store travels: host keys, stubs and control keys, each once.
TEST_F(VersionListTest, SendVersionHostsListsTheWholeStore) {
  init.store.StoreIfNewer("web01", 100, init.report("web01"));
  // web02 is only added as a name, so, as in the absent version 0 case above, the responder does
  // not request it.
  init.store.Add("web02");
  // Control and dictionary keys are listed like host keys and requested when absent.
  init.store.StoreIfNewer("ack/web01/disk", 7, init.blob());
  init.store.StoreIfNewer("dict/0000abcd", 8, init.blob());
  SyncNode resp;
  testing::PeerPair pair(init, resp);
  ASSERT_EQ(SendVersionHosts(pair.initiator, init.store), 0);
  ASSERT_EQ(ReadVersionHosts(pair.responder, resp.store, resp.rules), 0);
  EXPECT_EQ(pair.responder.remoteHosts, 4u);
  EXPECT_EQ(sorted(pair.responder.seenHosts()),
            (std::set<std::string>{"web01", "web02", "ack/web01/disk", "dict/0000abcd"}));
  EXPECT_EQ(sorted(pair.responder.gethosts()),
            (std::set<std::string>{"web01", "ack/web01/disk", "dict/0000abcd"}));
  EXPECT_GT(pair.initiator.traffic().sentBytes, 0u);
  // The byte counters on both ends match, so the frame was counted once on each side.
  EXPECT_EQ(pair.initiator.traffic().sentBytes, pair.responder.traffic().recvBytes);

  // Nothing new in the store: nothing listed, so the responder pushes everything it holds.
  PopulateSendhostsIfRemoteEmpty(pair.responder, resp.store);
  EXPECT_TRUE(pair.responder.sendhosts().empty());
}

TEST_F(VersionListTest, AnInitiatorWithAnEmptyStoreIsSentEverything) {
  SyncNode resp;
  resp.store.StoreIfNewer("web01", 100, resp.report("web01"));
  resp.store.StoreIfNewer("web02", 100, resp.report("web02"));
  resp.store.RemoveRecord("web02", "self", "");
  resp.store.StoreIfNewer("ack/web01/disk", 7, resp.blob());
  testing::PeerPair pair(init, resp);
  // init's store is empty, so its list has no records and remoteHosts stays 0.
  ASSERT_EQ(SendVersionHosts(pair.initiator, init.store), 0);
  ASSERT_EQ(ReadVersionHosts(pair.responder, resp.store, resp.rules), 0);
  EXPECT_EQ(pair.responder.remoteHosts, 0u);
  PopulateSendhostsIfRemoteEmpty(pair.responder, resp.store);
  // The whole store is pushed, including web02 and its removal record side by side.
  EXPECT_EQ(sorted(pair.responder.sendhosts()),
            (std::set<std::string>{"web01", "web02", "rm/web02", "ack/web01/disk"}));
}

TEST_F(VersionListTest, RequestListRoundTripAndLimits) {
  SyncNode resp;
  {
    testing::PeerPair pair(init, resp);
    // A 256-byte key is accepted while 257 is refused below, so 256 is the longest key either list
    // allows.
    pair.responder.gethosts() = {"web01", "rm/web02", std::string(256, 'k')};
    ASSERT_EQ(RequestHosts(pair.responder), 0);
    ASSERT_EQ(RequestedHosts(pair.initiator), 0);
    // KeySet equality ignores order, so the round trip compares the sets directly.
    EXPECT_EQ(pair.initiator.sendhosts(), pair.responder.gethosts());
    // An empty request list is still a frame.
    pair.responder.gethosts().clear();
    ASSERT_EQ(RequestHosts(pair.responder), 0);
    ASSERT_EQ(RequestedHosts(pair.initiator), 0);
  }
  auto varint = [](uint64_t v) {
    std::string s;
    appendUvarint(s, v);
    return s;
  };
  std::string twenty_thousand;
  for (int i = 0; i < 20000; ++i) {
    std::string key = "h" + std::to_string(i);
    // Request records are built by hand as length varint plus key, the same layout RequestHosts
    // writes.
    twenty_thousand += varint(key.size()) + key;
  }
  struct Case {
    std::string body;
    std::string line;  // empty: accepted
  } cases[] = {
      {"\x80", "Truncated requested-host list from "},
      {varint(0), "Invalid requested host name from "},
      {varint(257) + std::string(257, 'k'), "Invalid requested host name from "},
      {varint(3) + "ab", "Invalid requested host name from "},
      {twenty_thousand, ""},
      {twenty_thousand + varint(3) + "new", "Too many requested hosts from "},
  };
  for (const Case& c : cases) {
    // Each case gets a new pair, so sendhosts starts empty even though resp is reused.
    testing::PeerPair pair(init, resp);
    ASSERT_EQ(pair.responder.sendCompressed(c.body, "Requested hosts"), 0);
    int status = -1;
    std::string lines = testing::DebugLog([&] { status = RequestedHosts(pair.initiator); });
    EXPECT_EQ(status, c.line.empty() ? 0 : 1);
    EXPECT_EQ(lines, c.line.empty() ? "" : c.line + " " + pair.ResponderAddr() + "\n");
  }
}

TEST(HarvestTest, LearnableNames) {
  // Only the exact name .roster and the fake- prefix are excluded, so fake and .roster2 are
  // learnable.
  for (std::string_view name : {"web01", "web01.example.lan", "fake", ".roster2"}) {
    EXPECT_TRUE(isLearnableHost(name)) << name;
  }
  // Names with a slash, IPv4 literals and IPv6 literals are all refused.
  for (std::string_view name : {"a/b", "fake-7", ".roster", "10.0.0.1", "::1", "fe80::1"}) {
    EXPECT_FALSE(isLearnableHost(name)) << name;
  }
}

TEST(HarvestTest, QueueBoundAndRemovedNames) {
  SyncNode node;
  testing::Link link = testing::ConnectedLink();
  Peer peer("a", link.initiator, node.ctx);
  // The IP literal is filtered before the bound, so it neither takes a slot nor counts as dropped.
  bufferHarvest(peer, "10.0.0.1");
  // Of 1025 names, h0 through h1023 are queued and h1024 is the single dropped learning.
  for (int i = 0; i < 1025; ++i) bufferHarvest(peer, "h" + std::to_string(i));
  EXPECT_EQ(peer.pendingHarvest.size(), 1024u);
  EXPECT_EQ(peer.droppedLearn, 1u);

  // h3 is removed after it was queued, and applyHarvest still leaves it out.
  node.store.RemoveRecord("h3", "self", "");
  applyHarvest(peer, node.store);
  EXPECT_TRUE(peer.pendingHarvest.empty());
  EXPECT_TRUE(node.store.IsHost("h0"));
  EXPECT_TRUE(node.store.IsHost("h1023"));
  EXPECT_FALSE(node.store.LoadCanonical("h3").found);
  // h1024 was never queued, so applying the queue does not add it.
  EXPECT_FALSE(node.store.LoadCanonical("h1024").found);
}

}  // namespace
}  // namespace hivrel
