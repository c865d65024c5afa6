/*
 * Tests the acknowledgement, withdrawal and host-removal operations against a real store of signed
 * reports and a real status cache. Each test drives the operations through one OpContext built on
 * the fixture. It then checks one of three things: the stored records (decoded from their
 * compressed blobs), the entry versions, or the host view that the cache rebuilds. Refusal tests
 * compare a full snapshot of the store and its removed set, taken before and after the call, to
 * prove that nothing changed. List tests show that items handled before the failing item stay
 * done, and items after it are never reached.
 */
#include "web/ops/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "store/rm_payload.h"
#include "testing/log_capture.h"
#include "web/status/ack_line.h"
#include "web/status/cache_test_fixture.h"

namespace hivrel {
namespace {

using ::testing::HasSubstr;

// A node's dashboard over a real store of signed reports:
//   self      the node itself, all OK
//   web01     disk CRIT, load WARN, Uptime OK; it also reports printer7's toner CRIT
//   long01    three WARN tests, the middle one with a name too long for an "ack/" key
//   quiet01   all OK but silent for an hour, so only its staleness line fails
class OpsTest : public ::testing::Test {
 protected:
  using Contents = std::map<std::string, std::pair<int64_t, std::string>>;

  // Setting the ID to "self" makes every record written by the operations carry "self" as its
  // signer. The removal checks also use it to recognise the local host.
  OpsTest() {
    f_.settings.SetMyID("self");
    putReport("self", "self\t0\tUptime\t1 day\n");
    putReport("web01",
              "web01\t2\tdisk\t91%\nweb01\t1\tload\t5.1\nweb01\t0\tUptime\t3 days\n"
              "printer7\t2\ttoner\tempty\n");
    putReport("long01",
              "long01\t1\ta\tx\nlong01\t1\t" + std::string(130, 'b') + "\tx\nlong01\t1\tc\tx\n");
    // The version is an hour before now, so quiet01's only failing line is its staleness line.
    putReport("quiet01", "quiet01\t0\tUptime\t9 days\n", f_.now() - 3600);
    // The reports were stored straight into the store, so the cache must rebuild its stats before
    // any test reads hosts from it.
    d_.cache.refreshStats();
  }

  // The version defaults to the fixture's current time. StoreIfNewer must accept the entry, or the
  // test fails.
  void putReport(const std::string& key, const std::string& text,
                 std::optional<int64_t> version = std::nullopt) {
    ASSERT_TRUE(
        f_.store.StoreIfNewer(key, version.value_or(f_.now()), f_.codec.CompressReport(text)));
  }

  // Every entry with its version and blob bytes, and which hosts are removed.
  std::pair<Contents, std::set<std::string>> snapshot() {
    Contents out;
    f_.store.forEach(false, [&](std::string_view key, int64_t version, const Zblob& z) {
      out[std::string(key)] = {version, std::string(z.Bytes())};
      return true;
    });
    // The removed set is part of the snapshot, so a refused removal that still marked a host
    // removed would make two snapshots differ.
    return {out, f_.store.RemovedSnapshot()};
  }

  // Reads the "ack/<host>/<test>" control key and decodes its decompressed bytes. Returns empty
  // when the store has no entry under that key.
  std::optional<AckLine> ackRecord(const std::string& host, const std::string& test) {
    LoadedEntry e = f_.store.LoadCanonical("ack/" + host + "/" + test);
    if (!e.found) return std::nullopt;
    return DecodeAckLine(f_.codec.Decompress(e.zblob.Bytes()));
  }
  // The record's comment, or "(none)" when the key holds no record.
  std::string ackComment(const std::string& host, const std::string& test) {
    std::optional<AckLine> a = ackRecord(host, test);
    return a ? a->Comment : "(none)";
  }
  // Returns the version of the entry under the key, whatever record it holds.
  int64_t versionOf(const std::string& key) { return f_.store.LoadCanonical(key).version; }

  // The subject as the next view request sees it.
  std::optional<hostStat> viewed(const std::string& subject) {
    // Operations change the store but not the cache's view, so the view is refreshed first to
    // reflect them.
    d_.cache.refreshIfStale();
    return d_.cache.hostStatFor(subject);
  }
  // The hostStat is kept in viewed_ so that the returned pointer into its tests stays valid until
  // the next call.
  const testStat* viewedTest(const std::string& subject, const std::string& test) {
    viewed_ = viewed(subject);
    return viewed_ ? findTest(viewed_->tests, test) : nullptr;
  }

  // Members are initialised in declaration order, so v_ is built before f_ and d_ refer to its
  // parts.
  testing::CacheFixture v_;
  testing::StoreFixture& f_ = v_.s;
  OpContext d_{v_.deps, v_.cache};
  std::optional<hostStat> viewed_;
};

// Returns n copies of one known host, used to probe the list-size limit: 65536 entries pass it and
// 65537 do not.
std::vector<std::string> manyHosts(size_t n) { return std::vector<std::string>(n, "web01"); }

// All cases run against one fixture, and each is compared with the same snapshot, so a case that
// wrote anything would fail every later comparison. Cases named "X before Y" pass two bad inputs
// and show which check runs first.
TEST_F(OpsTest, RefusalsGiveTheirTextAndChangeNothing) {
  using Op = std::function<Result<void>(OpContext&)>;
  // These lengths sit on each side of the limits the cases probe. Host and test names of 200 bytes
  // are valid names but 201 bytes are not. With host web01, a 128-byte test name fits in an "ack/"
  // key but 129 bytes is "too long".
  const std::string b128(128, 'b'), b129(129, 'b'), b200(200, 'b'), b201(201, 'b');
  const std::string c4097(4097, 'c');
  struct Case {
    const char* what;
    Op op;
    const char* text;
  };
  const Case cases[] = {
      // Acknowledging one test: host, test, comment, key length, then whether the host is known.
      {"host with slash", [](OpContext& d) { return AckTest(d, "web/01", "disk", "t"); },
       "invalid host name"},
      {"blank host", [](OpContext& d) { return AckTest(d, " \t ", "disk", "t"); },
       "invalid host name"},
      {"host with tab", [](OpContext& d) { return AckTest(d, "web\t01", "disk", "t"); },
       "invalid host name"},
      {"201-byte host", [&](OpContext& d) { return AckTest(d, b201, "disk", "t"); },
       "invalid host name"},
      {"host before test", [](OpContext& d) { return AckTest(d, "a/b", "c/d", ""); },
       "invalid host name"},
      {"test with slash", [](OpContext& d) { return AckTest(d, "web01", "disk/x", "t"); },
       "invalid test name"},
      {"test with CR", [](OpContext& d) { return AckTest(d, "web01", "di\rsk", "t"); },
       "invalid test name"},
      {"test before comment", [](OpContext& d) { return AckTest(d, "web01", "", ""); },
       "invalid test name"},
      {"201-byte test", [&](OpContext& d) { return AckTest(d, "web01", b201, "t"); },
       "invalid test name"},
      {"blank comment", [](OpContext& d) { return AckTest(d, "web01", "disk", "  \t "); },
       "empty acknowledgement"},
      {"comment before length", [&](OpContext& d) { return AckTest(d, "web01", b129, " "); },
       "empty acknowledgement"},
      {"comment with LF", [](OpContext& d) { return AckTest(d, "web01", "disk", "a\nb"); },
       "invalid comment"},
      {"comment with CR", [](OpContext& d) { return AckTest(d, "web01", "disk", "a\rb"); },
       "invalid comment"},
      {"4097-byte comment", [&](OpContext& d) { return AckTest(d, "web01", "disk", c4097); },
       "invalid comment"},
      {"129-byte test", [&](OpContext& d) { return AckTest(d, "web01", b129, "t"); },
       "host or test name too long"},
      {"200-byte test", [&](OpContext& d) { return AckTest(d, "web01", b200, "t"); },
       "host or test name too long"},
      {"never reported", [](OpContext& d) { return AckTest(d, "ghost", "disk", "t"); },
       "unknown host"},
      // Withdrawing: no comment, and the host need not be known.
      {"unack host", [](OpContext& d) { return UnackTest(d, "a/b", "disk"); }, "invalid host name"},
      {"unack test", [](OpContext& d) { return UnackTest(d, "web01", "disk/x"); },
       "invalid test name"},
      {"unack blank test", [](OpContext& d) { return UnackTest(d, "web01", " "); },
       "invalid test name"},
      {"unack 129-byte test", [&](OpContext& d) { return UnackTest(d, "ghost", b129); },
       "host or test name too long"},
      // A whole host.
      {"ackhost host", [](OpContext& d) { return AckHost(d, "a/b", "t"); }, "invalid host name"},
      {"ackhost comment", [](OpContext& d) { return AckHost(d, "web01", ""); },
       "empty acknowledgement"},
      {"ackhost LF", [](OpContext& d) { return AckHost(d, "web01", "a\nb"); }, "invalid comment"},
      {"ackhost unknown", [](OpContext& d) { return AckHost(d, "ghost", "t"); }, "unknown host"},
      {"only the staleness line fails", [](OpContext& d) { return AckHost(d, "quiet01", "t"); },
       "no failing tests to acknowledge"},
      // Lists: the test and comment are checked before the list.
      {"ackhosts test", [](OpContext& d) { return AckHosts(d, {}, "a/b", ""); },
       "invalid test name"},
      {"ackhosts comment", [](OpContext& d) { return AckHosts(d, {}, "disk", " "); },
       "empty acknowledgement"},
      {"ackhosts bad comment", [](OpContext& d) { return AckHosts(d, {}, "disk", "a\rb"); },
       "invalid comment"},
      {"ackhosts empty", [](OpContext& d) { return AckHosts(d, {}, "disk", "t"); },
       "empty host list"},
      {"ackhosts 65537", [](OpContext& d) { return AckHosts(d, manyHosts(65537), "disk", "t"); },
       "too many hosts"},
      {"ackhosts 65536 are not too many",
       [](OpContext& d) {
         // A list of exactly 65536 hosts gets past the size check and fails on its first item
         // instead. This shows that 65536 is within the limit.
         std::vector<std::string> hosts = manyHosts(65536);
         hosts[0] = "ghost";
         return AckHosts(d, hosts, "disk", "t");
       },
       "unknown host"},
      {"ackhosts first bad",
       [](OpContext& d) {
         // The unknown host is first, so the refusal comes before web01 is written. The snapshot
         // check confirms that nothing was stored for it.
         return AckHosts(d, {"ghost", "web01"}, "disk", "t");
       },
       "unknown host"},
      {"unackhosts test", [](OpContext& d) { return UnackHosts(d, {}, "a/b"); },
       "invalid test name"},
      {"unackhosts empty", [](OpContext& d) { return UnackHosts(d, {}, "disk"); },
       "empty host list"},
      {"unackhosts 65537", [](OpContext& d) { return UnackHosts(d, manyHosts(65537), "disk"); },
       "too many hosts"},
      // Removals.
      {"remove host", [](OpContext& d) { return RemoveHost(d, "a/b", ""); }, "invalid host name"},
      {"remove self", [](OpContext& d) { return RemoveHost(d, " self ", ""); },
       "refusing to remove the local host"},
      {"self before comment", [](OpContext& d) { return RemoveHost(d, "self", "a\nb"); },
       "refusing to remove the local host"},
      {"remove comment", [](OpContext& d) { return RemoveHost(d, "web01", "a\nb"); },
       "invalid comment"},
      {"remove list empty", [](OpContext& d) { return RemoveHosts(d, {}, ""); }, "empty host list"},
      {"remove list 65537", [](OpContext& d) { return RemoveHosts(d, manyHosts(65537), ""); },
       "too many hosts"},
      {"remove list 65536 are not too many",
       [](OpContext& d) {
         std::vector<std::string> hosts = manyHosts(65536);
         // Putting the local host first makes the list fail before any removal is stored.
         hosts[0] = "self";
         return RemoveHosts(d, hosts, "");
       },
       "refusing to remove the local host"},
      {"remove list self first",
       [](OpContext& d) {
         return RemoveHosts(d, {"self", "web01"}, "");
       },
       "refusing to remove the local host"},
      {"unremove host", [](OpContext& d) { return UnremoveHost(d, "a/b"); }, "invalid host name"},
  };
  // Taken once; every case's after-state must equal it.
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<void> r = c.op(d_);
    ASSERT_FALSE(r);
    // Both the message and the kind must match; every refusal here is kInvalidInput.
    EXPECT_EQ(r.error(), Error(c.text, ErrorKind::kInvalidInput));
    EXPECT_TRUE(snapshot() == before);
  }
}

TEST_F(OpsTest, AcknowledgementIsASignedRecordOfThisNode) {
  const std::string c4096(4096, 'c'), b128(128, 'b');
  struct Case {
    std::string host, test, comment;
    AckLine want;
  };
  // Versions and record times are expected to equal this value, so the fixture's clock must not
  // move during the test.
  const int64_t now = f_.now();
  const Case cases[] = {
      {" web01 ", "\tdisk ", " TICKET-1 ", {"web01", "disk", "self", now, "TICKET-1"}},
      {"web01", b128, c4096, {"web01", b128, "self", now, c4096}},
      // Known only from web01's report.
      {"printer7", "toner", "ordered", {"printer7", "toner", "self", now, "ordered"}},
      // Acknowledging an OK test is accepted.
      {"self", "Uptime", "fine", {"self", "Uptime", "self", now, "fine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.Host + "/" + c.want.Test);
    ASSERT_TRUE(AckTest(d_, c.host, c.test, c.comment));
    EXPECT_EQ(ackRecord(c.want.Host, c.want.Test), c.want);
    EXPECT_EQ(versionOf("ack/" + c.want.Host + "/" + c.want.Test), now);
  }
  // A host the cache has not seen yet is known from its store entry.
  putReport("late01", "late01\t1\tfan\tslow\n");
  // late01 was stored after the cache's last refresh, yet AckTest accepts it, so the host check
  // also consults the store.
  ASSERT_TRUE(AckTest(d_, "late01", "fan", "spare ordered"));
  EXPECT_TRUE(ackRecord("late01", "fan"));

  // Within the same second the next record of a key gets the next version.
  ASSERT_TRUE(AckTest(d_, "web01", "disk", "TICKET-2"));
  // The previous record of this key has version now, so the new one gets now + 1. The withdrawal
  // below gets now + 2, which keeps every record of a key strictly newer than the last.
  EXPECT_EQ(versionOf("ack/web01/disk"), now + 1);
  ASSERT_TRUE(UnackTest(d_, " web01", "disk "));
  EXPECT_EQ(versionOf("ack/web01/disk"), now + 2);
  // A withdrawal is a record too: its comment is empty and its last field is true. Its time stays
  // now even though its version is now + 2.
  EXPECT_EQ(ackRecord("web01", "disk"), (AckLine{"web01", "disk", "self", now, "", true}));
  // A withdrawal checks nothing about the host.
  ASSERT_TRUE(UnackTest(d_, "ghost", "disk"));
  EXPECT_EQ(ackRecord("ghost", "disk"), (AckLine{"ghost", "disk", "self", now, "", true}));
}

TEST_F(OpsTest, AcknowledgedLineShowsAsOkAtTheNextViewUntilWithdrawn) {
  ASSERT_EQ(viewed("web01")->crits, 1);
  // Fleet totals before the acknowledgement, used to check the exact shift it causes.
  const FleetTotals before = d_.cache.snapshot()->totals;

  ASSERT_TRUE(AckTest(d_, "web01", "disk", "TICKET-1"));
  const testStat* disk = viewedTest("web01", "disk");
  ASSERT_NE(disk, nullptr);
  // The shown status becomes OK while raw keeps the reported CRIT (2), and ack carries the
  // comment.
  EXPECT_EQ(disk->status, 0);
  EXPECT_EQ(disk->raw, 2);
  EXPECT_EQ(disk->ack, "TICKET-1");
  EXPECT_EQ(viewed_->crits, 0);
  // One CRIT becomes one OK and the acknowledged count rises by one; every other total stays the
  // same.
  FleetTotals acked = before;
  acked.crits -= 1;
  acked.oks += 1;
  acked.acked += 1;
  EXPECT_EQ(d_.cache.snapshot()->totals, acked);

  ASSERT_TRUE(UnackTest(d_, "web01", "disk"));
  disk = viewedTest("web01", "disk");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->status, 2);
  EXPECT_EQ(disk->ack, "");
  // After the withdrawal the totals return exactly to their earlier values.
  EXPECT_EQ(d_.cache.snapshot()->totals, before);
}

TEST_F(OpsTest, AckHostTakesEveryFailingTestNotYetAcknowledged) {
  ASSERT_TRUE(AckTest(d_, "web01", "load", "known"));
  // The refresh lets AckHost see load as already acknowledged, so load keeps the "known" comment.
  d_.cache.refreshIfStale();
  ASSERT_TRUE(AckHost(d_, " web01 ", " outage "));
  EXPECT_EQ(ackComment("web01", "disk"), "outage");
  EXPECT_EQ(ackComment("web01", "load"), "known");
  // Uptime is OK, so AckHost writes no record for it.
  EXPECT_FALSE(ackRecord("web01", "Uptime"));
  // printer7's line came with web01's report but is another subject.
  EXPECT_FALSE(ackRecord("printer7", "toner"));
  std::optional<hostStat> web01 = viewed("web01");
  ASSERT_TRUE(web01);
  EXPECT_EQ(web01->crits + web01->warns, 0);

  const auto before = snapshot();
  // Once every failing test has a record, a second AckHost is refused and stores nothing.
  Result<void> again = AckHost(d_, "web01", "outage");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no failing tests to acknowledge");
  EXPECT_TRUE(snapshot() == before);

  // A subject known only from another host's report.
  ASSERT_TRUE(AckHost(d_, "printer7", "ordered"));
  EXPECT_EQ(ackComment("printer7", "toner"), "ordered");
}

TEST_F(OpsTest, ListOperationsKeepWhatWasDoneBeforeTheFailingItem) {
  const std::string long_test(130, 'b');
  // In test order: "a" is stored, the long name stops the walk, "c" is never reached.
  Result<void> walk = AckHost(d_, "long01", "t");
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), "host or test name too long");
  EXPECT_TRUE(ackRecord("long01", "a"));
  EXPECT_FALSE(ackRecord("long01", "c"));

  // " ghost" is trimmed and still unknown. web01, before it, keeps its record; printer7, after it,
  // gets none.
  Result<void> acks = AckHosts(d_, {"web01", " ghost", "printer7"}, "disk", "t");
  ASSERT_FALSE(acks);
  EXPECT_EQ(acks.error().message(), "unknown host");
  EXPECT_TRUE(ackRecord("web01", "disk"));
  EXPECT_FALSE(ackRecord("printer7", "disk"));
  // quiet01 reports no toner test, but AckHosts only needs each host to be known, so it still
  // stores a record.
  ASSERT_TRUE(AckHosts(d_, {"printer7", "quiet01"}, " toner ", " t "));
  EXPECT_EQ(ackRecord("quiet01", "toner"), (AckLine{"quiet01", "toner", "self", f_.now(), "t"}));

  // The withdrawal for web01 is stored before "a/b" fails, so web01 gets a withdrawal record even
  // though its toner test was never acknowledged. printer7, after the failing item, keeps its "t"
  // comment.
  Result<void> unacks = UnackHosts(d_, {"web01", "a/b", "printer7"}, "toner");
  ASSERT_FALSE(unacks);
  EXPECT_EQ(unacks.error().message(), "invalid host name");
  EXPECT_EQ(ackRecord("web01", "toner"), (AckLine{"web01", "toner", "self", f_.now(), "", true}));
  EXPECT_EQ(ackComment("printer7", "toner"), "t");

  // web01 is removed before the local host stops the list, so quiet01 is left as it was.
  Result<void> removals = RemoveHosts(d_, {"web01", "self", "quiet01"}, " gone ");
  ASSERT_FALSE(removals);
  EXPECT_EQ(removals.error().message(), "refusing to remove the local host");
  EXPECT_TRUE(f_.store.RemovedVersion("web01"));
  // Once web01 is removed, its report entry no longer loads, while the local host's entry is
  // untouched.
  EXPECT_FALSE(f_.store.LoadCanonical("web01").found);
  EXPECT_TRUE(f_.store.LoadCanonical("self").found);
  EXPECT_FALSE(f_.store.RemovedVersion("quiet01"));
  EXPECT_TRUE(f_.store.LoadCanonical("quiet01").found);
}

TEST_F(OpsTest, RemovalHidesTheHostAndItsCancellationBringsItBack) {
  ASSERT_TRUE(viewed("web01"));
  ASSERT_TRUE(RemoveHost(d_, " web01 ", " decommissioned "));
  LoadedEntry rm = f_.store.LoadCanonical("rm/web01");
  ASSERT_TRUE(rm.found);
  // The fields are: host, signer, time, trimmed comment, and a false cancellation flag.
  EXPECT_EQ(DecodeRmPayload(f_.codec.Decompress(rm.zblob.Bytes())),
            (RmPayload{"web01", "self", f_.now(), "decommissioned", false}));
  // The removed set records the removal at the version of its "rm/" record.
  EXPECT_EQ(f_.store.RemovedVersion("web01"), rm.version);
  EXPECT_FALSE(f_.store.LoadCanonical("web01").found);
  EXPECT_FALSE(viewed("web01"));
  // An empty comment is accepted.
  ASSERT_TRUE(RemoveHost(d_, "quiet01", ""));

  // Another node's removal, learnt with its record while the host's entry stays here.
  const int64_t at = f_.now() - 10;
  Zblob record = f_.codec.Compress(EncodeRmPayload({"db02", "peer", at, "", false}));
  putReport("db02", "db02\t0\tUptime\t1 day\n");
  ASSERT_TRUE(f_.store.StoreIfNewer("rm/db02", at, record));
  f_.store.NoteRm("rm/db02", at, record);
  d_.cache.invalidateSnapshot();
  ASSERT_FALSE(viewed("db02"));

  testing::LogCapture log;
  ASSERT_TRUE(UnremoveHost(d_, " db02 "));
  // The log line quotes the name as given, so the spaces of " db02 " appear around it.
  EXPECT_THAT(log.Finish(), HasSubstr("Removal canceled,  db02  reported again"));
  EXPECT_FALSE(f_.store.RemovedVersion("db02"));
  rm = f_.store.LoadCanonical("rm/db02");
  // The cancellation is a new "rm/" record signed "auto", stamped now, with the cancellation flag
  // set.
  EXPECT_EQ(DecodeRmPayload(f_.codec.Decompress(rm.zblob.Bytes())),
            (RmPayload{"db02", "auto", f_.now(), "", true}));
  EXPECT_TRUE(viewed("db02"));
  // A host that is not removed is accepted silently.
  ASSERT_TRUE(UnremoveHost(d_, "self"));
}

// The store refuses a new control key once the control-record cap is reached: nothing is
// stored, so the operation must not report success or drop the host's entry.
TEST_F(OpsTest, RecordsTheStoreRefusesAreReportedAndChangeNothing) {
  testing::LogCapture refusals_logged;
  Zblob filler = f_.codec.Compress("x");
  // StoreMonotonic returns 0 once the store refuses a new key. Storing rm/filler0, rm/filler1 and
  // so on until then fills the control-record cap.
  for (int i = 0; f_.store.StoreMonotonic("rm/filler" + std::to_string(i), filler) != 0; ++i) {
  }
  const auto before = snapshot();
  Result<void> ack = AckTest(d_, "web01", "disk", "t");
  ASSERT_FALSE(ack);
  // Both the acknowledgement and the removal need a new control key, so both are refused with
  // their own messages.
  EXPECT_EQ(ack.error().message(), "acknowledgement not stored");
  Result<void> removal = RemoveHost(d_, "web01", "");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message(), "removal not stored");
  // The refused removal also left web01's report entry and the removed set unchanged.
  EXPECT_TRUE(snapshot() == before);
}

}  // namespace
}  // namespace hivrel
