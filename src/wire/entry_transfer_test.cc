/*
 * Tests for reading and writing entry streams. `Stream` builds the raw bytes a remote would send,
 * and `readStream` feeds them from the initiator `a` to the responder `b` through
 * `ReadHostEntries`, writing from another thread. The tests then check the stores, the log lines,
 * the traffic counters and the fleet budget. `session` runs the real steps 1 to 4 between two
 * nodes and is used where whole sessions must converge.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

#include "base/digest.h"
#include "report/codec.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/report_fixtures.h"
#include "testing/sync_peers.h"

namespace hivrel {
namespace {

using testing::SyncNode;

// Entry stream bytes as a remote would send them.
struct Stream {
  // An entry is three uvarints (blob length, version, key length), then the key bytes, then the
  // blob. The version is cast to unsigned, so a negative version becomes a value at or above 2^63,
  // which the reader refuses. Each call returns the stream, so entries can be chained.
  Stream& entry(std::string_view key, int64_t version, std::string_view blob) {
    appendUvarint(bytes, blob.size());
    appendUvarint(bytes, static_cast<uint64_t>(version));
    appendUvarint(bytes, key.size());
    bytes.append(key);
    bytes.append(blob);
    return *this;
  }
  // An announcement is an entry of length 1 and version 0 whose single byte is the kind. That is
  // the exact shape the reader treats as an announcement, so a real one-byte blob at version 0
  // would be read the same way.
  Stream& announce(std::string_view name, char kind) {
    return entry(name, 0, std::string_view(&kind, 1));
  }
  // Leaves `bytes` untouched, so a stream can be ended, extended and ended again, as the entry
  // budget test does.
  std::string end() const { return bytes + std::string(kEndMarker); }
  std::string bytes;
};

// A blob with a valid tag around bytes that are no compressed frame.
std::string signedJunk() {
  std::string z = "not a compressed frame";
  Sum(z, NetworkKey({}), {z});
  return z;
}

// Each key maps to its version and stored bytes. The map is ordered, so two stores compare equal
// whatever order `forEach` walks them in.
std::map<std::string, std::pair<int64_t, std::string>> contents(Store& store) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  store.forEach(false, [&out](std::string_view key, int64_t version, const Zblob& z) {
    out[std::string(key)] = {version, std::string(z.Bytes())};
    return true;
  });
  return out;
}

// `pair` is declared after `a` and `b` because it is built from them, and members are initialised
// in declaration order.
class EntryTransferTest : public ::testing::Test {
 protected:
  // The initiator `a` sends `bytes` while the responder `b` reads them as an entry stream.
  int readStream(const std::string& bytes) {
    // The write runs on its own thread because a long stream can fill the socket before the reader
    // drains it. The jthread joins when `readStream` returns.
    std::jthread writer([&] {
      if (pair.initiator.writer().Write(bytes)) (void)pair.initiator.writer().Flush();
    });
    int status = ReadHostEntries(pair.responder, b.store, b.rules);
    // A reader that stopped early closes, so a writer blocked on a full socket fails.
    if (status != 0) pair.link.responder.fd.reset();
    return status;
  }
  // Steps 1 to 4, initiator `init`, responder `resp`, each step expected to succeed.
  static void session(SyncNode& init, SyncNode& resp) {
    // A fresh pair for each session, so `session` can be called twice on the same nodes. An ASSERT
    // failure returns from `session` only, not from the calling test.
    testing::PeerPair p(init, resp);
    ASSERT_EQ(SendVersionHosts(p.initiator, init.store), 0);
    ASSERT_EQ(ReadVersionHosts(p.responder, resp.store, resp.rules), 0);
    PopulateSendhostsIfRemoteEmpty(p.responder, resp.store);
    ASSERT_EQ(RequestHosts(p.responder), 0);
    p.responder.MarkReqFlushed();
    ASSERT_EQ(RequestedHosts(p.initiator), 0);
    // The initiator streams first and the responder reads. The responder then sends back what it
    // holds newer and its announcements, and the initiator reads those.
    ASSERT_EQ(SendHostEntries(p.initiator, init.store, init.rules), 0);
    ASSERT_EQ(ReadHostEntries(p.responder, resp.store, resp.rules), 0);
    ASSERT_EQ(SendHostEntries(p.responder, resp.store, resp.rules), 0);
    ASSERT_EQ(ReadHostEntries(p.initiator, init.store, init.rules), 0);
  }
  // A blob encoded by `a`'s codec, which `b`'s reader verifies and stores as a genuine entry.
  std::string report(std::string_view host) { return std::string(a.report(host).Bytes()); }

  SyncNode a;
  SyncNode b;
  testing::PeerPair pair{a, b};
};

TEST_F(EntryTransferTest, TwoSessionsConvergeTwoStores) {
  std::vector<std::string> samples = testing::RealisticReports(30, 3);
  std::string history;
  for (const std::string& s : samples) history += s.substr(0, 300);
  Result<CorpusDict> dict = BuildCorpusDict(history, samples, 0);
  ASSERT_TRUE(dict);
  char dict_key[16];
  // "dict/" plus eight hex digits is 13 characters, which with the terminator fits the 16-byte
  // buffer.
  std::snprintf(dict_key, sizeof dict_key, "dict/%08x", dict->id);

  a.store.StoreIfNewer("web01", 100, a.report("web01"));
  a.store.StoreIfNewer("ack/web01/disk", 50, a.blob("ack a"));
  a.store.StoreIfNewer(dict_key, 60, a.codec.Compress(dict->dict));
  // Creates an rm/ record on `a`, so `b` applies the removal when that entry arrives.
  a.store.RemoveRecord("web09", "a", "gone");
  b.store.StoreIfNewer("web01", 90, b.report("web01"));
  b.store.StoreIfNewer("web02", 300, b.report("web02"));
  b.store.StoreIfNewer("ack/web01/disk", 55, b.blob("ack b"));  // newer: pushed back
  b.store.StoreIfNewer("ack/web02/cpu", 70, b.blob());
  b.store.Add("web04");

  session(a, b);
  // 100 beats `b`'s 90, so `b` takes `a`'s report.
  EXPECT_EQ(b.store.LoadCanonical("web01").version, 100);
  EXPECT_EQ(b.store.LoadCanonical(dict_key).version, 60);
  EXPECT_EQ(b.codec.NewestHeldDictID().id, dict->id);  // registered on arrival
  EXPECT_TRUE(b.store.RemovedVersion("web09"));        // the removal applied on arrival
  // `b` got the ack at 50 while holding 55, so it put the key in its sendhosts and pushed its own
  // copy back in step 4.
  EXPECT_EQ(a.store.LoadCanonical("ack/web01/disk").version, 55);
  // Names b holds that a did not list arrive as announcements, after a verified blob.
  EXPECT_TRUE(a.store.IsHost("web02"));
  // `web04` has no blob on `b`, so it can only reach `a` as a dialable announcement.
  EXPECT_TRUE(a.store.IsHost("web04"));

  // Roles reversed, so entries only `b` holds, such as `web02` at 300, now flow to `a`.
  session(b, a);
  EXPECT_EQ(contents(a.store), contents(b.store));
  EXPECT_EQ(a.store.LoadCanonical("web02").version, 300);
  // Each reservation is given back when its stream ends.
  EXPECT_EQ(a.budget.InFlight(), 0);
  EXPECT_EQ(b.budget.InFlight(), 0);
}

TEST_F(EntryTransferTest, TrafficCounters) {
  a.store.StoreIfNewer("web01", 100, a.report("web01"));
  b.store.StoreIfNewer("web02", 100, b.report("web02"));
  // Filling sendhosts and seenHosts by hand skips steps 1 and 2. A non-empty seenHosts on the
  // responder is what lets it announce.
  pair.initiator.sendhosts().insert("web01");
  pair.responder.seenHosts().insert("web01");
  ASSERT_EQ(SendHostEntries(pair.initiator, a.store, a.rules), 0);
  ASSERT_EQ(ReadHostEntries(pair.responder, b.store, b.rules), 0);
  ASSERT_EQ(SendHostEntries(pair.responder, b.store, b.rules), 0);  // announces web02
  ASSERT_EQ(ReadHostEntries(pair.initiator, a.store, a.rules), 0);
  size_t blob = a.store.LoadCanonical("web01").zblob.size();
  const Peer::Traffic& sent = pair.initiator.traffic();
  const Peer::Traffic& got = pair.responder.traffic();
  EXPECT_EQ(sent.sentBlobs, 1u);
  EXPECT_EQ(sent.sentBytes, blob);
  EXPECT_EQ(got.recvBlobs, 1u);
  EXPECT_EQ(got.recvBytes, blob);
  // An announcement adds one sent byte but no sent blob, while the reader counts it as a received
  // blob because its length is above zero.
  EXPECT_EQ(got.sentBytes, 1u);  // one announcement
  EXPECT_EQ(got.sentBlobs, 0u);
  EXPECT_EQ(sent.recvBlobs, 1u);
  // Only an announcement came back: nothing verified, nothing learned.
  EXPECT_FALSE(a.store.LoadCanonical("web02").found);
  // The only thing `a` read was the announcement, so `a` never saw a verified blob and dropped the
  // one name.
  EXPECT_EQ(pair.initiator.droppedLearn, 1u);
}

TEST_F(EntryTransferTest, AnOlderEntryIsPushedBack) {
  b.store.StoreIfNewer("web01", 200, b.report("web01"));
  // `b` holds 200 against the stream's 100, so it keeps its own and marks the key to push back.
  ASSERT_EQ(readStream(Stream().entry("web01", 100, report("web01")).end()), 0);
  EXPECT_EQ(b.store.LoadCanonical("web01").version, 200);
  EXPECT_TRUE(pair.responder.sendhosts().contains("web01"));
  ASSERT_EQ(SendHostEntries(pair.responder, b.store, b.rules), 0);
  ASSERT_EQ(ReadHostEntries(pair.initiator, a.store, a.rules), 0);
  EXPECT_EQ(a.store.LoadCanonical("web01").version, 200);
}

TEST_F(EntryTransferTest, AForgedBlobEndsTheSessionAndKeepsWhatCameBefore) {
  // A codec for another network makes a blob whose signature `b`'s codec rejects.
  Codec other("another network", b.settings);
  std::string forged(other.Compress("web02\t0\tx\ty\n").Bytes());
  Stream s;
  s.entry("web01", 100, report("web01")).entry("web02", 100, forged);
  s.entry("web03", 100, report("web03"));
  testing::LogCapture log;
  EXPECT_EQ(readStream(s.end()), 1);
  EXPECT_EQ(log.Finish(), "Invalid blob signature for web02 from " + pair.InitiatorAddr() + "\n");
  EXPECT_EQ(b.store.LoadCanonical("web01").version, 100);
  EXPECT_FALSE(b.store.LoadCanonical("web02").found);
  // Reading stops at the forged blob, so `web03` is never applied.
  EXPECT_FALSE(b.store.LoadCanonical("web03").found);
  // The early return still releases the reservation.
  EXPECT_EQ(b.budget.InFlight(), 0);
}

TEST_F(EntryTransferTest, EachKindOfKey) {
  // A separate node supplies a genuine rm blob, so the first case holds a real removal record.
  SyncNode remover;
  remover.store.RemoveRecord("web41", "remover", "");
  std::string rm_blob(remover.store.LoadCanonical("rm/web41").zblob.Bytes());
  std::string junk = signedJunk();
  std::string plain(a.blob("not a dictionary").Bytes());
  struct Case {
    std::string key;
    std::string blob;
    // Log parts are joined with one space, so a part that already ends in a space gives the double
    // spaces seen in these strings.
    std::string line;  // the debug line's start, before " from <address>"
    bool stored;
  } cases[] = {
      {"rm/web41", rm_blob, "", true},
      {"rm/web40", std::string(a.blob("").Bytes()), "Undecodable rm blob for  rm/web40", false},
      {"ack/web40/disk", junk, "Undecodable ack blob for  ack/web40/disk", false},
      {"dict/0000abcd", junk, "Undecodable dict blob for  dict/0000abcd", false},
      {"dict/0000abcd", plain, "Not registering  dict/0000abcd", true},
      {"x/y", plain, "Skipping malformed slashed key  x/y", false},
      {"web40", junk, "Undecodable blob for  web40", false},
      {"bin/hivrel", plain, "", true},
      {"web42", report("web42"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh node per case, so earlier cases (two use the same dict key) leave nothing behind.
    SyncNode node;
    testing::PeerPair p(a, node);
    ASSERT_TRUE(p.initiator.writer().Write(Stream().entry(c.key, 100, c.blob).end()));
    ASSERT_TRUE(p.initiator.writer().Flush());
    int status = -1;
    std::string lines =
        testing::DebugLog([&] { status = ReadHostEntries(p.responder, node.store, node.rules); });
    EXPECT_EQ(status, 0);
    if (c.line.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_TRUE(lines.starts_with(c.line + "  from  " + p.InitiatorAddr())) << lines;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
    EXPECT_EQ(node.store.LoadCanonical(c.key).found, c.stored);
    // Every case's blob passes `Verify`, even the undecodable ones, and that alone marks the peer
    // as verified.
    EXPECT_TRUE(p.responder.sawVerified);
  }
  // A separate run checks that the genuine removal is recorded at the entry's version.
  SyncNode node;
  testing::PeerPair p(a, node);
  ASSERT_TRUE(p.initiator.writer().Write(Stream().entry("rm/web41", 100, rm_blob).end()));
  ASSERT_TRUE(p.initiator.writer().Flush());
  ASSERT_EQ(ReadHostEntries(p.responder, node.store, node.rules), 0);
  EXPECT_EQ(node.store.RemovedVersion("web41"), 100);
}

TEST_F(EntryTransferTest, ABlobNeedingAnUnknownDictionaryIsSkippedSilently) {
  std::vector<std::string> samples = testing::RealisticReports(30, 4);
  std::string history;
  for (const std::string& s : samples) history += s.substr(0, 300);
  Result<CorpusDict> dict = BuildCorpusDict(history, samples, 0);
  ASSERT_TRUE(dict);
  // Only `a` registers the dictionary, so `b` can verify blobs compressed with it but cannot
  // decode them.
  ASSERT_TRUE(a.codec.RegisterDict(dict->id, dict->dict, 10));
  b.store.StoreIfNewer("web01", 50, b.report("web01"));
  std::string with_dict(a.codec.CompressReport(testing::RealisticReport(1, 1)).Bytes());
  std::string stream = Stream().entry("web01", 100, with_dict).entry("web02", 100, with_dict).end();
  // A missing dictionary is the one decode error that logs nothing.
  EXPECT_EQ(testing::DebugLog([&] { EXPECT_EQ(readStream(stream), 0); }), "");
  // `b`'s older copy stays as it was rather than being dropped.
  EXPECT_EQ(b.store.LoadCanonical("web01").version, 50);
  EXPECT_FALSE(b.store.LoadCanonical("web02").found);
}

TEST_F(EntryTransferTest, FutureDatedEntriesAreSkipped) {
  // The two versions sit on either side of the cut-off `VersionFromFuture` applies: 3601 past now
  // is skipped, 3599 is stored.
  int64_t ahead = b.now() + 3601;
  Stream s;
  s.entry("web05", ahead, report("web05")).entry("web06", b.now() + 3599, report("web06"));
  EXPECT_EQ(testing::DebugLog([&] { EXPECT_EQ(readStream(s.end()), 0); }),
            "Skipping future-dated entry for  web05  from  " + pair.InitiatorAddr() + "\n");
  EXPECT_FALSE(b.store.LoadCanonical("web05").found);
  EXPECT_TRUE(b.store.LoadCanonical("web06").found);
  // A future-dated entry is discarded before the counters, so only `web06` counts.
  EXPECT_EQ(pair.responder.traffic().recvBlobs, 1u);
}

TEST_F(EntryTransferTest, NamesAreLearnedOnlyAfterAVerifiedBlob) {
  // A name this node removed is answered with its rm/ record, not learned. That check comes before
  // the verified-blob test.
  b.store.RemoveRecord("web11", "self", "");
  pair.responder.pendingHarvest = {"web20"};
  Stream s;
  // `web07` comes before any verified blob, so it is the one dropped learning in the expected log
  // line.
  s.announce("web07", ' ');  // before any valid blob: dropped
  s.entry("web01", 100, report("web01"));
  // ' ' and 'm' are the two kinds the reader acts on. `web10`'s 'x' is ignored.
  s.announce("web08", ' ').announce("web09", 'm').announce("web10", 'x');
  // `fake-1` and the address fail `isLearnableHost` and are not learned.
  s.announce("web11", ' ').announce("fake-1", ' ').announce("10.0.0.1", ' ');
  EXPECT_EQ(testing::DebugLog([&] { EXPECT_EQ(readStream(s.end()), 0); }),
            "Skipped  1  roster learnings from  " + pair.InitiatorAddr() +
                "  (no verified blob this session)\n");
  EXPECT_FALSE(b.store.LoadCanonical("web07").found);
  EXPECT_TRUE(b.store.IsHost("web08"));
  EXPECT_TRUE(b.store.IsMinimal("web09"));
  EXPECT_FALSE(b.store.LoadCanonical("web10").found);
  EXPECT_FALSE(b.store.LoadCanonical("fake-1").found);
  EXPECT_FALSE(b.store.LoadCanonical("10.0.0.1").found);
  EXPECT_TRUE(pair.responder.sendhosts().contains("rm/web11"));
  EXPECT_TRUE(b.store.IsHost("web20"));  // the harvest is applied at the clean end
  EXPECT_TRUE(pair.responder.pendingHarvest.empty());
}

TEST_F(EntryTransferTest, WithoutAVerifiedBlobTheHarvestIsDropped) {
  pair.responder.pendingHarvest = {"web20", "web21"};
  EXPECT_EQ(testing::DebugLog([&] { EXPECT_EQ(readStream(std::string(kEndMarker)), 0); }),
            "Skipped  2  roster learnings from  " + pair.InitiatorAddr() +
                "  (no verified blob this session)\n");
  // The end marker alone still counts as the stream's first header.
  EXPECT_NE(pair.responder.FirstHeaderAt(), Peer::TimePoint{});
  EXPECT_FALSE(b.store.LoadCanonical("web20").found);
  EXPECT_TRUE(pair.responder.pendingHarvest.empty());
}

TEST_F(EntryTransferTest, AtMost256NamesLearnedPerStream) {
  Stream s;
  s.entry("web01", 100, report("web01"));
  for (int i = 0; i < 300; ++i) s.announce("n" + std::to_string(i), ' ');
  ASSERT_EQ(readStream(s.end()), 0);
  EXPECT_TRUE(b.store.IsHost("n255"));
  // Learning stops after 256 names, that is n0 to n255. Names past the cap are not counted in
  // `droppedLearn`, which counts only names refused for want of a verified blob.
  EXPECT_FALSE(b.store.LoadCanonical("n256").found);
  EXPECT_EQ(pair.responder.droppedLearn, 0u);
}

TEST_F(EntryTransferTest, SessionEntryBudget) {
  Stream s;
  // Empty entries skip verification, so the reader's per-stream header count is the only limit
  // hit. 20000 headers are accepted.
  for (int i = 0; i < 20000; ++i) s.entry("k", 1, "");
  ASSERT_EQ(readStream(s.end()), 0);

  testing::PeerPair second(a, b);
  // The counter starts again with each new reader, so this 20001st entry only matters in a stream
  // that holds all of them.
  s.entry("k", 1, "");
  std::jthread writer([&] {
    if (second.initiator.writer().Write(s.end())) (void)second.initiator.writer().Flush();
  });
  testing::LogCapture log;
  EXPECT_EQ(ReadHostEntries(second.responder, b.store, b.rules), 1);
  EXPECT_EQ(log.Finish(), "Session blob budget exceeded from  " + second.InitiatorAddr() + "\n");
}

// The session's reservation is its largest entry, not the sum, and it is given back.
TEST_F(EntryTransferTest, FleetBudget) {
  std::string blob = report("web01");
  // Others hold all but one blob's worth.
  testing::HoldBudgetElsewhere(b.budget, fleetBlobBudget - static_cast<int64_t>(blob.size()));
  Stream s;
  for (int i = 0; i < 20; ++i) s.entry("web" + std::to_string(i), 100, blob);
  ASSERT_EQ(readStream(s.end()), 0);
  EXPECT_TRUE(b.store.LoadCanonical("web19").found);
  EXPECT_EQ(b.budget.InFlight(), fleetBlobBudget - static_cast<int64_t>(blob.size()));

  testing::PeerPair second(a, b);
  // One byte more than the budget has left, so the reservation is refused and the session ends.
  ASSERT_TRUE(second.initiator.writer().Write(Stream().entry("big", 100, blob + "x").end()));
  ASSERT_TRUE(second.initiator.writer().Flush());
  testing::LogCapture log;
  EXPECT_EQ(ReadHostEntries(second.responder, b.store, b.rules), 1);
  EXPECT_EQ(log.Finish(),
            "Fleet blob budget exhausted, aborting session from  " + second.InitiatorAddr() + "\n");
  EXPECT_EQ(b.budget.InFlight(), fleetBlobBudget - static_cast<int64_t>(blob.size()));
}

// A peer that announces the largest entry and then stalls holds only the bytes it sent, so a
// few such sessions cannot take the budget from everyone else.
TEST_F(EntryTransferTest, AStalledEntryHoldsOnlyWhatCame) {
  std::string header;
  // The header announces the largest allowed entry, but only 40000 bytes follow.
  appendUvarint(header, maxEntrySize);
  appendUvarint(header, 100);
  appendUvarint(header, 5);
  header += "web01";
  ASSERT_TRUE(pair.initiator.writer().Write(header + std::string(40'000, 'x')));
  ASSERT_TRUE(pair.initiator.writer().Flush());
  auto read = std::async(std::launch::async,
                         [&] { return ReadHostEntries(pair.responder, b.store, b.rules); });
  // With 40000 bytes arrived, only 32768 are held, far below the announced length.
  EXPECT_TRUE(testing::eventually([&] { return b.budget.InFlight() == 32768; }))
      << b.budget.InFlight();
  // The reservation is charged to the remote's IP.
  EXPECT_EQ(b.budget.HeldBy("127.0.0.1"), 32768);
  // Closing the writer ends the read short, so the reader fails and releases what it held.
  pair.link.initiator.fd.reset();
  EXPECT_EQ(read.get(), 1);
  EXPECT_EQ(b.budget.InFlight(), 0);
}

TEST_F(EntryTransferTest, MinimalModeKeepsOnlyWhatItMust) {
  b.rules.minimal = true;
  b.store.StoreIfNewer("web02", 50, b.report("web02"));
  Codec other("another network", b.settings);
  // 2 << 20 is 2 MiB, over `maxMinimalVerifyOnly`, so it is dropped unread even though it is no
  // valid blob.
  std::string big(2 << 20, 'z');                                            // never looked at
  std::string medium(a.codec.Compress(testing::Noise(500 << 10)).Bytes());  // verified, not stored
  Stream s;
  s.announce("web07", ' ');
  // `web31` fails its signature but is only verified, so in minimal mode the session goes on.
  s.entry("web30", 100, big).entry("web31", 100, std::string(other.Compress("x").Bytes()));
  s.announce("web08", ' ');
  s.entry("web32", 100, medium).announce("web09", ' ');
  s.entry("web02", 100, report("web02"));  // held: replaced
  s.entry("rm/web33", 100, std::string(a.blob("{\"host\":\"web33\"}").Bytes()));
  // Kept because it matches the node's own executable key; `bin/other` below is only verified.
  s.entry("bin/hivrel", 100, std::string(a.blob("exe").Bytes()));  // its own executable
  s.entry("bin/other", 100, std::string(a.blob("exe").Bytes()));
  ASSERT_EQ(readStream(s.end()), 0);
  EXPECT_FALSE(b.store.LoadCanonical("web30").found);
  EXPECT_FALSE(b.store.LoadCanonical("web31").found);
  EXPECT_FALSE(b.store.LoadCanonical("web32").found);
  EXPECT_EQ(b.store.LoadCanonical("web02").version, 100);
  EXPECT_TRUE(b.store.LoadCanonical("rm/web33").found);
  EXPECT_TRUE(b.store.LoadCanonical("bin/hivrel").found);
  EXPECT_FALSE(b.store.LoadCanonical("bin/other").found);
  // The forged blob was only verified, so the session goes on; the medium one proved the peer.
  EXPECT_FALSE(b.store.IsHost("web08"));
  EXPECT_TRUE(b.store.IsHost("web09"));
  // `web07` and `web08` both came before the first verified blob, the medium one.
  EXPECT_EQ(pair.responder.droppedLearn, 2u);
  // Ten counted: three announcements, the discarded `web30`, and the six entries that were read.
  EXPECT_EQ(pair.responder.traffic().recvBlobs, 10u);
}

// The node's verdict on executable entries: one it does not want is dropped unread, one whose
// content it does not keep is not stored; the session goes on either way.
TEST_F(EntryTransferTest, ExecutableEntriesPassTheNodesVerdict) {
  b.store.StoreIfNewer("bin/hivrel", 100, b.blob("genuine"));
  std::vector<std::string> judged;
  // `wanted` decides before the body is read, and `keep` judges the decoded content of a wanted
  // entry.
  b.ctx.bin_gate =
      BinGate{.wanted = [](std::string_view key, int64_t) { return key != "bin/unwanted"; },
              .keep =
                  [&judged](std::string_view key, int64_t version, std::string_view content) {
                    judged.push_back(std::string(key) + " " + std::to_string(version) + " " +
                                     std::string(content));
                    return content != "forged";
                  }};
  Stream s;
  s.entry("bin/hivrel", 105, std::string(a.blob("forged").Bytes()));
  s.entry("bin/unwanted", 105, std::string(a.blob("anything").Bytes()));
  s.entry("bin/hivrel-arm", 99, std::string(a.blob("genuine arm").Bytes()));
  s.entry("web01", 100, report("web01"));
  testing::LogCapture log;
  ASSERT_EQ(readStream(s.end()), 0);
  EXPECT_EQ(log.Finish(),
            "Binary signature verification failed for \"bin/hivrel\" at version 105 from " +
                pair.InitiatorAddr() + "\n");
  // `bin/unwanted` was dropped unread, so `keep` never saw it. `web01` is no executable entry and
  // was not judged.
  EXPECT_EQ(judged,
            (std::vector<std::string>{"bin/hivrel 105 forged", "bin/hivrel-arm 99 genuine arm"}));
  EXPECT_EQ(b.store.LoadCanonical("bin/hivrel").version, 100);
  EXPECT_FALSE(b.store.LoadCanonical("bin/unwanted").found);
  EXPECT_EQ(b.store.LoadCanonical("bin/hivrel-arm").version, 99);
  EXPECT_EQ(b.store.LoadCanonical("web01").version, 100);
  // All four entries count, including the one dropped unread.
  EXPECT_EQ(pair.responder.traffic().recvBlobs, 4u);
}

// With the early flush the first header leaves on its own; without it the stream leaves whole.
TEST_F(EntryTransferTest, EarlyFlushOfTheFirstHeader) {
  a.store.StoreIfNewer("web01", 100, a.report("web01"));
  size_t blob = a.store.LoadCanonical("web01").zblob.size();
  std::string header;
  appendUvarint(header, blob);
  appendUvarint(header, 100);
  appendUvarint(header, 5);
  header += "web01";
  for (bool early : {true, false}) {
    SCOPED_TRACE(early);
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so each flush shows up as its own packet below.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    TcpConnection conn{UniqueFd(fds[0]), {}, {"127.0.0.1", 1}};
    UniqueFd other(fds[1]);
    Peer sender("a", conn, a.ctx);
    sender.sendhosts().insert("web01");
    // The rule is set before each `SendHostEntries`, since `StreamWriter` reads it once when it is
    // built.
    a.rules.rtt_inbound = early;
    ASSERT_EQ(SendHostEntries(sender, a.store, a.rules), 0);
    std::vector<size_t> packets;
    char buf[65536];
    // MSG_DONTWAIT drains whatever has arrived and stops once the socket is empty, so the test
    // never blocks.
    for (ssize_t n; (n = recv(other.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      packets.push_back(static_cast<size_t>(n));
    }
    size_t whole = header.size() + blob + kEndMarker.size();
    if (early) {
      // With the early flush, the first packet is exactly the header; the blob and end marker
      // follow together.
      EXPECT_EQ(packets, (std::vector<size_t>{header.size(), whole - header.size()}));
    } else {
      EXPECT_EQ(packets, std::vector<size_t>{whole});
    }
  }
}

}  // namespace
}  // namespace hivrel
