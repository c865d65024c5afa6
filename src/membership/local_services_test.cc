#include "membership/local_services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "membership/local_clients.h"
#include "net/network.h"
#include "testing/eventually.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/log_capture.h"
#include "testing/proc_status.h"
#include "testing/report_fixtures.h"
#include "testing/store_fixture.h"
#include "wire/local_exchange.h"
#include "wire/peer.h"

namespace hivrel {
namespace {

using testing::eventually;

using std::chrono::seconds;

// The get and put services of one node, served in-process on loopback ports of their own.
class LocalServicesTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  void SetUp() override {
    resolver.SetAddresses("localhost", {"127.0.0.1"});
    for (auto* l : {&get_listener, &put_listener}) {
      Result<TcpListener> r = ListenTcp("127.0.0.1", 0);
      ASSERT_TRUE(r.has_value());
      *l = std::move(*r);
    }
    client.get_port = get_listener.local.port;
    client.put_port = put_listener.local.port;
    get_task = std::jthread([this](std::stop_token st) {
      ServeGet(deps, std::span<TcpListener>(&get_listener, 1), st);
    });
    put_task = std::jthread([this](std::stop_token st) {
      ServePut(deps, std::span<TcpListener>(&put_listener, 1), st);
    });
  }
  void TearDown() override {
    get_task = {};
    put_task = {};
  }

  int freeSlots() {
    std::vector<std::optional<SessionSlot>> taken;
    while (std::optional<SessionSlot> s = SessionSlot::TryTake(slots))
      taken.push_back(std::move(s));
    return static_cast<int>(taken.size());
  }

  TcpConnection connect(uint16_t port) {
    Result<TcpConnection> c = ConnectTcp("127.0.0.1", port, seconds(3));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  testing::FakeResolver resolver;
  testing::FakeRandom random;
  Network net{clock, resolver, random,
              [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); }};
  LocalSlots slots{kLocalSessionSlots};
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext wire{codec, budget, blobs, sets, clock};
  LocalServiceDeps deps{net, slots, wire, store, settings, clock};
  LocalClientDeps client{net, wire, settings};
  TcpListener get_listener, put_listener;
  std::jthread get_task, put_task;
};

TEST_F(LocalServicesTest, PutThenGetInProcess) {
  EXPECT_EQ(PutReport(client, Report::parse({"self\t1\tdisk\t91%\n"})), 0);
  std::string out;
  int status = GetBlob(client, "el", [&](std::string_view b) -> Result<void> {
    out.append(b);
    return {};
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "self\t1\tdisk\t91%\n");
}

TEST_F(LocalServicesTest, GetServesDictionaryReportsToClientsWithoutTheDictionary) {
  std::vector<std::string> samples = testing::RealisticReports(40, 4);
  std::string history;
  for (const std::string& s : samples) history += s.substr(0, 600);
  Result<CorpusDict> dict = BuildCorpusDict(history, samples, 0);
  ASSERT_TRUE(dict.has_value());
  ASSERT_TRUE(codec.RegisterDict(dict->id, dict->dict, 100));
  std::string text = testing::RealisticReport(7, 3);
  Zblob stored = codec.CompressReport(text);
  store.StoreMonotonic("web07", stored);

  // The command's codec is a fresh one, as in a real -get process: it holds no dictionary.
  Codec client_codec(NetworkKey({}), settings);
  ASSERT_FALSE(client_codec.ProbeErr(stored.Bytes()).has_value());
  WireContext client_wire{client_codec, budget, blobs, sets, clock};
  LocalClientDeps c{net, client_wire, settings, get_listener.local.port, put_listener.local.port};
  std::string out;
  int status = GetBlob(c, "web07", [&](std::string_view b) -> Result<void> {
    out.append(b);
    return {};
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, text);
}

TEST_F(LocalServicesTest, StopEndsSilentSessionsPromptly) {
  Result<TcpListener> listener = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  std::atomic<bool> started{false};
  std::jthread runner([&](std::stop_token st) {
    ServeListeners(std::span<TcpListener>(&*listener, 1), slots, clock, st, "get",
                   [&](TcpConnection& conn, std::stop_token session_stop) {
                     Peer peer("self", conn, wire, std::move(session_stop));
                     peer.SetDeadline(kGetSessionDeadline);
                     started = true;
                     GetBlob(peer, store);
                   });
  });
  // A get client that never sends its pattern would hold its session for 300 s.
  TcpConnection silent = connect(listener->local.port);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  runner.request_stop();
  runner.join();  // returns only once the session has ended and been joined
  char c;
  EXPECT_EQ(recv(silent.fd.get(), &c, 1, 0), 0);  // the daemon closed it
  EXPECT_EQ(freeSlots(), kLocalSessionSlots);
}

TEST_F(LocalServicesTest, UploadsReserveOnlyWhatArrives) {
  [[maybe_unused]] int64_t before = testing::ProcStatusValue("VmRSS");
  std::vector<TcpConnection> clients;
  const std::string start = "104857600\n" + std::string(kBlobBoxInitial, 'x');
  for (int i = 0; i < 32; ++i) {
    clients.push_back(connect(put_listener.local.port));
    ASSERT_EQ(send(clients.back().fd.get(), start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
  }
  // Every session has read its size line and a first piece, and waits for bytes that never
  // come: what it holds is that piece, not the size it announced.
  ASSERT_TRUE(eventually([&] { return budget.InFlight() == 32 * int64_t{kBlobBoxInitial}; }))
      << budget.InFlight();
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer gives every thread megabytes of its own state, so the bound holds only
  // without it; the budget above holds either way.
  // Not 32 x 100 MiB, nor one session's 100 MiB; the sanitizer builds' quarantine of freed
  // memory and the sessions' first pieces (doubled as the boxes grow) stay well below.
  EXPECT_LT(testing::ProcStatusValue("VmRSS") - before, 32 * 1024);
#endif
  testing::LogCapture log;
  clients.clear();
  ASSERT_TRUE(eventually([&] { return budget.InFlight() == 0; }));
  EXPECT_EQ(store.NumHosts(), 0);
}

TEST_F(LocalServicesTest, AnUploadTheDaemonNeverTookFails) {
  std::vector<std::optional<SessionSlot>> held;
  while (std::optional<SessionSlot> s = SessionSlot::TryTake(slots)) held.push_back(std::move(s));
  testing::LogCapture log;
  EXPECT_EQ(PutReport(client, Report::parse({"self\t0\tdisk\tok\n"})), 1);
  std::string out = log.Finish();
  // The reset arrives while the client waits for the close, already while it writes, or even
  // before its connect is complete, when a dial round fails and the next one is refused too.
  std::string port = std::to_string(put_listener.local.port);
  std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_TRUE(last == "Upload not taken by the daemon at  127.0.0.1:" + port +
                          " :  read: Connection reset by peer\n" ||
              last.starts_with("Error writing ") ||
              last.starts_with("Could not reach the local daemon "))
      << out;
  EXPECT_FALSE(store.LoadCanonical("self").found);
  held.clear();
  EXPECT_EQ(PutReport(client, Report::parse({"self\t0\tdisk\tok\n"})), 0);
  EXPECT_TRUE(eventually([&] { return store.LoadCanonical("self").zblob.size() > 0; }));
}

TEST(LocalClientsTest, AddressSubjectsTakeTheirReverseNames) {
  testing::FakeClock clock;
  testing::FakeResolver resolver;
  testing::FakeRandom random;
  Network net(clock, resolver, random,
              [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); });
  resolver.SetNames("10.1.2.3", {"db07"});
  resolver.SetNames("10.1.2.4", {"10.9.9.9"});  // an address is no name
  Report report =
      Report::parse({"10.1.2.3\t0\tdisk\tok\n"
                     "fe80::1%eth0\t1\tping\tslow\n"
                     "fe80::1%eth0\t0\tdns\tok\n"
                     "10.1.2.4\t0\tx\ty\n"
                     "web01\t0\tt\tv\n"});
  testing::LogCapture log;
  resolvePutSubjects(net, report);
  EXPECT_EQ(report.Blob(),
            "db07\t0\tdisk\tok\n"
            "fe80::1%eth0\t1\tping\tslow\n"
            "fe80::1%eth0\t0\tdns\tok\n"
            "10.1.2.4\t0\tx\ty\n"
            "web01\t0\tt\tv\n");
  EXPECT_EQ(log.Finish(),
            "put foreign subject kept as IP (no PTR for  fe80::1%eth0 )\n"
            "put foreign subject kept as IP (no PTR for  10.1.2.4 )\n");
  EXPECT_EQ(resolver.reversed(), (std::vector<std::string>{"10.1.2.3", "fe80::1", "10.1.2.4"}));
}

}  // namespace
}  // namespace hivrel
