#include "wire/peer.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "base/log.h"
#include "report/codec.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/report_fixtures.h"
#include "testing/store_fixture.h"
#include "testing/sync_peers.h"
#include "wire/local_exchange.h"

namespace hivrel {
namespace {

// Two ends of one loopback connection.
struct Pipe {
  TcpConnection client;
  TcpConnection server;
};

Pipe connectedPair() {
  testing::Link link = testing::ConnectedLink();
  return {std::move(link.initiator), std::move(link.responder)};
}

void sendRaw(TcpConnection& conn, std::string_view bytes) {
  ASSERT_EQ(::write(conn.fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class PeerTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  std::string lookup(const std::string& ip) {
    auto it = names.find(ip);
    return it == names.end() ? ip : it->second;
  }
  Peer::NameLookup names_lookup = [this](const std::string& ip) { return lookup(ip); };
  std::map<std::string, std::string> recorded;
  Peer::NameRecord record = [this](const std::string& ip, const std::string& name) {
    recorded[ip] = name;
  };
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  std::map<std::string, std::string> names;
  WireContext ctx{codec, budget, blobs, sets, clock};
};

TEST_F(PeerTest, NameHandshake) {
  names["127.0.0.1"] = "web01.example.lan";
  Pipe pipe = connectedPair();
  Peer responder("seed", pipe.server, ctx);
  ASSERT_TRUE(responder.SendName(names_lookup, record));
  testing::StoreFixture requester_side;
  Peer requester("web01", pipe.client, ctx);
  requester.SetDeadline(kNameDeadline);
  Peer::NameAnswer answer = requester.GetName(requester_side.store);
  EXPECT_EQ(answer.name, "web01.example.lan");
  EXPECT_EQ(answer.observed, "127.0.0.1");
  EXPECT_TRUE(requester_side.store.LoadCanonical("web01.example.lan").found);
  // The responder hands the pair to its caller and writes nothing into its own store.
  EXPECT_EQ(recorded, (std::map<std::string, std::string>{{"127.0.0.1", "web01.example.lan"}}));
  EXPECT_EQ(store.NumHosts(), 0);
  EXPECT_EQ(store.HostForIP("127.0.0.1"), "");
}

TEST_F(PeerTest, NoReverseNameSendsTheAddressTwiceAndAddsNobody) {
  Pipe pipe = connectedPair();
  Peer responder("seed", pipe.server, ctx);
  ASSERT_TRUE(responder.SendName(names_lookup, record));
  Peer requester("web01", pipe.client, ctx);
  requester.SetDeadline(kNameDeadline);
  std::string wire;
  ASSERT_TRUE(requester.reader().ReadFull(12, wire));
  EXPECT_EQ(wire, "127.0.0.1\n12");
  ASSERT_TRUE(requester.reader().ReadFull(11, wire));
  EXPECT_EQ(wire.substr(12), std::string("7.0.0.1\n\0\0\0", 11));
  EXPECT_TRUE(recorded.empty());
}

TEST_F(PeerTest, RequesterRefusesOddAnswers) {
  struct Case {
    std::string wire;
    std::string name;
    std::string observed;
  } cases[] = {
      {"web01\r\n10.0.0.9\r\n", "web01", "10.0.0.9"},
      {"web01 extra third\n10.0.0.9\n", "", ""},
      {std::string(300, 'n') + "\n10.0.0.9\n", "", ""},
      {"a/b\n10.0.0.9\n", "", ""},
      {"\n", "", ""},
  };
  for (const Case& c : cases) {
    Pipe pipe = connectedPair();
    sendRaw(pipe.server, c.wire);
    Peer requester("x", pipe.client, ctx);
    requester.SetDeadline(kNameDeadline);
    Peer::NameAnswer answer = requester.GetName(store);
    EXPECT_EQ(answer.name, c.name) << c.wire.substr(0, 20);
    EXPECT_EQ(answer.observed, c.observed) << c.wire.substr(0, 20);
  }
}

TEST_F(PeerTest, AMissingSecondLineStillGivesTheName) {
  Pipe pipe = connectedPair();
  sendRaw(pipe.server, "web02\n");
  pipe.server.fd.reset();  // closed after the first line
  Peer requester("x", pipe.client, ctx);
  requester.SetDeadline(kNameDeadline);
  Peer::NameAnswer answer = requester.GetName(store);
  EXPECT_EQ(answer.name, "web02");
  EXPECT_EQ(answer.observed, "");
  EXPECT_TRUE(store.LoadCanonical("web02").found);
}

TEST_F(PeerTest, CompressedFrames) {
  Pipe pipe = connectedPair();
  Peer sender("a", pipe.client, ctx);
  Peer receiver("b", pipe.server, ctx);
  receiver.SetDeadline(std::chrono::seconds(5));
  ASSERT_EQ(sender.sendCompressed("", "Version host"), 0);
  ASSERT_EQ(sender.sendCompressed("body", "Version host"), 0);
  EXPECT_EQ(receiver.readCompressed("version host"), "");  // an empty body is a body
  EXPECT_EQ(receiver.readCompressed("version host"), "body");
  EXPECT_EQ(budget.InFlight(), 0);

  std::string zero(1, '\0');
  sendRaw(pipe.client, zero);
  EXPECT_FALSE(receiver.readCompressed("version host"));
  std::string too_big;
  appendUvarint(too_big, maxFrameSize + 1);
  sendRaw(pipe.client, too_big);
  EXPECT_FALSE(receiver.readCompressed("version host"));
}

// A frame is charged as its bytes arrive, to the process and to the peer's address: either
// limit refuses it, and a frame cut short gives back what it held.
TEST_F(PeerTest, FrameBudgetRefusalsAndReleaseOnShortFrames) {
  struct Case {
    const char* held_by;  // who holds all but 10 bytes of the limit
    int64_t held;
    std::string line;
  } cases[] = {
      {"others", fleetBlobBudget - 10, "Fleet blob budget exhausted, aborting "},
      {"127.0.0.1", kAddressBlobShare - 10, "Address blob budget exhausted, aborting "},
  };
  for (const Case& c : cases) {
    InflightBudget held;
    WireContext held_ctx{codec, held, blobs, sets, clock};
    if (c.held_by == std::string("others")) {
      testing::HoldBudgetElsewhere(held, c.held);
    } else {
      ASSERT_EQ(held.Reserve(c.held_by, c.held), InflightBudget::Refusal::kNone);
    }
    Pipe pipe = connectedPair();
    Peer receiver("b", pipe.server, held_ctx);
    receiver.SetDeadline(std::chrono::seconds(5));
    std::string frame;
    appendUvarint(frame, 100);
    sendRaw(pipe.client, frame + std::string(100, 'x'));
    testing::LogCapture log;
    EXPECT_FALSE(receiver.readCompressed("requested hosts"));
    EXPECT_EQ(log.Finish(),
              c.line + " requested hosts  from  " + pipe.client.local.ToString() + "\n");
    EXPECT_EQ(held.InFlight(), c.held);
  }
  // A frame cut short releases what it held.
  Pipe pipe = connectedPair();
  Peer receiver("b", pipe.server, ctx);
  receiver.SetDeadline(std::chrono::seconds(5));
  std::string cut;
  appendUvarint(cut, 100'000);
  sendRaw(pipe.client, cut + std::string(70'000, 'x'));
  pipe.client.fd.reset();
  EXPECT_FALSE(receiver.readCompressed("requested hosts"));
  EXPECT_EQ(budget.InFlight(), 0);
  EXPECT_EQ(budget.Holders(), 0u);
}

// One frame read on another thread while the test writes and moves the fake clock; the
// reader's debug lines are kept. If the read has not ended when the test wants its result,
// the sending side is closed, which ends it.
class FrameRead {
 public:
  FrameRead(Pipe& pipe, Peer& receiver) : pipe_(pipe) {
    SetDebugEnabled(true);
    result_ = std::async(std::launch::async,
                         [&receiver] { return receiver.readCompressed("version host"); });
  }
  ~FrameRead() { SetDebugEnabled(false); }
  std::optional<std::string> Get() {
    if (!testing::eventually([&] { return ready(); })) pipe_.client.fd.reset();
    return result_.get();
  }
  bool ready() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::string Log() { return log_.Finish(); }

 private:
  Pipe& pipe_;
  testing::LogCapture log_;
  std::future<std::optional<std::string>> result_;
};

// A frame as a peer sends it: the blob's length, then the blob.
std::string framed(const Zblob& z) {
  std::string frame;
  appendUvarint(frame, z.size());
  return frame + std::string(z.Bytes());
}

// The receiving end of a session whose deadline is 300 s; its first frame paced when asked.
struct Receiver {
  Receiver(WireContext& ctx, std::optional<std::chrono::seconds> pace = std::nullopt)
      : pipe(connectedPair()), peer("b", pipe.server, ctx) {
    peer.SetDeadline(std::chrono::seconds(300));
    if (pace) peer.AwaitFirstFrame(*pace);
  }
  Pipe pipe;
  Peer peer;
};

TEST_F(PeerTest, AnAnnouncedFrameCostsOnlyTheBytesThatCame) {
  Receiver r(ctx);
  std::string prefix;
  appendUvarint(prefix, maxFrameSize);
  sendRaw(r.pipe.client, prefix + std::string(40'000, 'x'));
  FrameRead read(r.pipe, r.peer);
  // One whole piece came; the 16 MiB announced are not held.
  EXPECT_TRUE(testing::eventually([&] { return budget.InFlight() == 32768; })) << budget.InFlight();
  EXPECT_EQ(budget.HeldBy("127.0.0.1"), budget.InFlight());
  r.pipe.client.fd.reset();
  EXPECT_FALSE(read.Get());
  EXPECT_EQ(budget.InFlight(), 0);
}

// A session's first frame must keep coming: a peer that goes silent is dropped once the pace
// has passed, long before the session deadline; a large frame on a slow link that sends a piece
// within each pace arrives whole, however long it takes in all.
TEST_F(PeerTest, AFirstFrameMustKeepComing) {
  const std::chrono::seconds pace(10);
  const std::string addr = "127.0.0.1:";
  {
    Receiver r(ctx, pace);
    clock.Advance(pace);
    FrameRead read(r.pipe, r.peer);
    EXPECT_FALSE(read.Get());
    std::string log = read.Log();
    EXPECT_NE(log.find("Invalid  version host  blob prefix from  " + addr), std::string::npos)
        << log;
  }
  const std::string body = testing::Noise(100'000);
  const std::string frame = framed(codec.Compress(body));
  {
    // A piece within each pace: 18 s in all.
    Receiver r(ctx, pace);
    {
      FrameRead read(r.pipe, r.peer);
      sendRaw(r.pipe.client, frame.substr(0, 40'000));
      ASSERT_TRUE(testing::eventually([&] { return budget.InFlight() == 32768; }));
      clock.Advance(std::chrono::seconds(9));
      sendRaw(r.pipe.client, frame.substr(40'000, 40'000));
      ASSERT_TRUE(testing::eventually([&] { return budget.InFlight() == 65536; }));
      clock.Advance(std::chrono::seconds(9));
      sendRaw(r.pipe.client, frame.substr(80'000));
      EXPECT_EQ(read.Get(), body);
    }
    // Past the frame the session deadline holds again.
    clock.Advance(std::chrono::seconds(60));
    FrameRead next(r.pipe, r.peer);
    sendRaw(r.pipe.client, frame);
    EXPECT_EQ(next.Get(), body);
  }
  {
    // A gap longer than the pace ends the read, though the session has time left.
    Receiver r(ctx, pace);
    FrameRead read(r.pipe, r.peer);
    sendRaw(r.pipe.client, frame.substr(0, 40'000));
    ASSERT_TRUE(testing::eventually([&] { return budget.InFlight() == 32768; }));
    clock.Advance(pace + std::chrono::seconds(1));
    sendRaw(r.pipe.client, "x");  // wakes the reader, which then finds its time up
    EXPECT_FALSE(read.Get());
    std::string log = read.Log();
    EXPECT_NE(log.find("Invalid  version host  blob from  " + addr), std::string::npos) << log;
    EXPECT_NE(log.find(":  i/o timeout"), std::string::npos) << log;
  }
  EXPECT_EQ(budget.InFlight(), 0);
}

// A node on another network key sends every frame with a wrong tag: the line names the peer
// and the frame, once a minute per peer, and the codec adds no line of its own.
TEST_F(PeerTest, AFrameUnderAnotherKeyIsLoggedWithItsPeerOnceAMinute) {
  Codec theirs("another network", settings);
  const std::string frame = framed(theirs.Compress("web01"));
  Receiver r(ctx);
  testing::LogCapture log;
  for (int seconds : {0, 59, 1}) {
    clock.Advance(std::chrono::seconds(seconds));
    sendRaw(r.pipe.client, frame);
    EXPECT_FALSE(r.peer.readCompressed("version host"));
  }
  const std::string line = "Error decompressing version host blob from " +
                           r.pipe.client.local.ToString() + ": blob signature mismatch\n";
  EXPECT_EQ(log.Finish(), line + line);
}

TEST_F(PeerTest, DeadlineEndsASilentReadAndAPeerThatNeverReads) {
  Pipe pipe = connectedPair();
  Peer receiver("b", pipe.server, ctx);
  receiver.SetDeadline(std::chrono::seconds(0));
  Result<std::string> line = readLine(receiver.reader());
  EXPECT_EQ(line.error().message(), "i/o timeout");
  EXPECT_TRUE(line.error().Is(ErrorKind::kDeadline));

  // The client never reads: a large write ends at the deadline instead of blocking.
  Peer sender("a", pipe.server, ctx);
  sender.SetDeadline(std::chrono::seconds(0));
  Result<void> w = sender.writer().Write(std::string(32 << 20, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrorKind::kDeadline));
  EXPECT_GT(sender.BytesSent(), 0u);
  EXPECT_LT(sender.BytesSent(), 32u << 20);
}

TEST_F(PeerTest, StopEndsTheSessionsWaits) {
  Pipe pipe = connectedPair();
  std::stop_source stop;
  Peer receiver("b", pipe.server, ctx, stop.get_token());
  receiver.SetDeadline(std::chrono::seconds(300));
  std::thread stopper([&] { stop.request_stop(); });
  Result<std::string> line = readLine(receiver.reader());
  stopper.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().Is(ErrorKind::kStopped));
}

TEST_F(PeerTest, AStreamOfOnlyTheEndMarkerTimesItsFirstHeader) {
  Pipe pipe = connectedPair();
  Peer receiver("b", pipe.server, ctx);
  receiver.SetDeadline(std::chrono::seconds(5));
  EXPECT_EQ(receiver.FirstHeaderAt(), Peer::TimePoint{});
  sendRaw(pipe.client, kEndMarker);
  Result<EntryHeader> h = receiver.readEntryHeader();
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->is_end);
  EXPECT_EQ(receiver.FirstHeaderAt(), clock.Now());
}

TEST_F(PeerTest, BlobBuffersGrowOnlyAsBytesArrive) {
  Pipe pipe = connectedPair();
  Peer receiver("b", pipe.server, ctx);
  receiver.SetDeadline(std::chrono::seconds(5));
  sendRaw(pipe.client, "0123456789");
  pipe.client.fd.reset();
  {
    BlobBox box = blobs.getBlobBox(0);
    Reservation held(budget, "127.0.0.1");
    Result<void> r = ReadGrowing(receiver.reader(), maxEntrySize, blobs, box, &held);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream));
    EXPECT_LE(box.bytes().capacity(), 2 * kBlobBoxInitial);  // not the 100 MiB announced
    EXPECT_EQ(held.held(), 0);                               // no piece came whole
  }
  EXPECT_EQ(budget.InFlight(), 0);

  // Bytes that came are charged: a full budget refuses them.
  Pipe second = connectedPair();
  Peer refused("b", second.server, ctx);
  refused.SetDeadline(std::chrono::seconds(5));
  sendRaw(second.client, std::string(1000, 'x'));
  InflightBudget full(10);
  BlobBox other = blobs.getBlobBox(0);
  Reservation charged(full, "127.0.0.1");
  Result<void> r = ReadGrowing(refused.reader(), 1000, blobs, other, &charged);
  EXPECT_TRUE(r.error().Is(ErrorKind::kRefused));
  EXPECT_EQ(charged.refusal(), InflightBudget::Refusal::kFleet);
  EXPECT_EQ(full.InFlight(), 0);
}

TEST_F(PeerTest, KeySetsReturnToThePool) {
  Pipe pipe = connectedPair();
  {
    Peer p("a", pipe.client, ctx);
    p.gethosts().insert("web01");
    p.sendhosts().insert("web02");
    EXPECT_TRUE(p.seenHosts().empty());
  }
  std::unique_ptr<KeySet> reused = sets.Take();
  EXPECT_TRUE(reused->empty());
}

TEST_F(PeerTest, AnUploadCutShortSaysHowMuchWasWritten) {
  Pipe pipe = connectedPair();
  Peer uploader("a", pipe.client, ctx);
  uploader.SetDeadline(std::chrono::seconds(0));  // the daemon never reads
  std::string blob(32 << 20, 'b');
  testing::LogCapture log;
  EXPECT_EQ(Upload(uploader, blob), 1);
  std::string line = log.Finish();
  ASSERT_TRUE(line.starts_with("Error writing  33554432 ")) << line;
  uint64_t written = std::stoull(line.substr(std::string("Error writing  33554432 ").size()));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, blob.size());
  EXPECT_TRUE(line.ends_with("  bytes to localhost i/o timeout\n")) << line;
}

}  // namespace
}  // namespace hivrel
