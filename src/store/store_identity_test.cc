#include <gtest/gtest.h>

#include "store/nodeid.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

class StoreIdentityTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  void TearDown() override { EXPECT_EQ(store.InvariantViolation(), ""); }
  // A report of `host` declaring a node identity.
  Zblob withID(std::string_view host, std::string_view id) {
    return report(host, {{"Uptime", "1 day"}, {"Hivrel.NodeID", id}});
  }
};

TEST_F(StoreIdentityTest, AddressEntryMovesToTheName) {
  store.StoreIfNewer("10.0.0.7", 5, report("10.0.0.7"));
  EXPECT_EQ(store.canonicalize("10.0.0.7"), "10.0.0.7");
  EXPECT_TRUE(store.IsHost("10.0.0.7"));
  store.Alias("10.0.0.7", "web07");
  EXPECT_EQ(store.NumHosts(), 1);
  EXPECT_EQ(store.DialableSnapshot(), std::vector<std::string>{"web07"});
  LoadedEntry e = store.LoadCanonical("web07");
  EXPECT_EQ(e.version, 5);
  EXPECT_EQ(store.canonicalize("10.0.0.7"), "web07");
  EXPECT_EQ(store.LoadCanonical("10.0.0.7").key, "web07");  // the address now reads the name
  EXPECT_EQ(store.HostForIP("10.0.0.7"), "web07");
  EXPECT_EQ(store.HostForIPFresh("10.0.0.7", 60), "web07");
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(store.HostForIPFresh("10.0.0.7", 60), "");
}

// A reverse name with "/" would turn the address's entry into a control key.
TEST_F(StoreIdentityTest, SlashedNamesAreRefused) {
  store.StoreIfNewer("10.0.0.6", 5, report("10.0.0.6"));
  size_t interned = store.InternedTexts();
  testing::LogCapture log;
  store.Alias("10.0.0.6", "rm/ev\til");
  EXPECT_EQ(log.Finish(), "Refusing alias of 10.0.0.6 to \"rm/ev\\til\": not a host name\n");
  EXPECT_EQ(store.LoadCanonical("10.0.0.6").key, "10.0.0.6");
  EXPECT_EQ(store.LoadCanonical("10.0.0.6").version, 5);
  EXPECT_FALSE(store.LoadCanonical("rm/ev\til").found);
  EXPECT_EQ(store.HostForIP("10.0.0.6"), "");
  EXPECT_TRUE(store.IsHost("10.0.0.6"));
  EXPECT_EQ(store.Stats().Meta, 0);
  EXPECT_EQ(store.InternedTexts(), interned);
}

TEST_F(StoreIdentityTest, NewerNamedEntryWins) {
  store.StoreIfNewer("10.0.0.8", 5, report("10.0.0.8"));
  store.StoreIfNewer("web08", 9, report("web08"));
  EXPECT_EQ(store.NumHosts(), 2);
  store.Alias("10.0.0.8", "web08");
  EXPECT_EQ(store.NumHosts(), 1);
  EXPECT_EQ(store.LoadCanonical("web08").version, 9);
  EXPECT_FALSE(store.LoadCanonical("10.0.0.8").found &&
               store.LoadCanonical("10.0.0.8").key == "10.0.0.8");
  store.Alias("10.0.0.8", "10.0.0.8");     // ignored
  store.Alias("10.0.0.9", "fake-self-1");  // ignored
  EXPECT_EQ(store.HostForIP("10.0.0.9"), "");
}

TEST_F(StoreIdentityTest, ShortNameReadsTheFullKeyOnceBothShareAnAddress) {
  store.StoreIfNewer("web09", 7, report("web09"));
  store.StoreIfNewer("web09.example.lan", 3, report("web09.example.lan"));
  EXPECT_EQ(store.canonicalize("web09"), "web09");
  store.Alias("10.0.0.9", "web09.example.lan");
  EXPECT_EQ(store.canonicalize("web09"), "web09.example.lan");
  EXPECT_EQ(store.canonicalize("web09.example.lan"), "web09.example.lan");
  EXPECT_EQ(store.LoadCanonical("web09").version, 3);
  // Aliasing the short name too folds it into the full one, keeping the newer version.
  store.Alias("10.0.0.9", "web09");
  EXPECT_EQ(store.NumHosts(), 1);
  EXPECT_EQ(store.LoadCanonical("web09.example.lan").version, 7);
  EXPECT_EQ(store.removalCanon("web09"), "web09.example.lan");
  EXPECT_EQ(store.CanonicalSubject(""), "");
}

// Nodes know the seeder by its configured name, the seeder names itself by its reverse name,
// and a dial of each ties both to its address and folds them into one key: the seeder under
// either name, before and after, whichever name it was set by; its key follows the fold.
TEST_F(StoreIdentityTest, SeederIsKnownUnderItsShortAndFullNames) {
  for (const std::string set_as : {"node01", "node01.lab"}) {
    SCOPED_TRACE(set_as);
    testing::StoreFixture f;
    f.store.Add(set_as);
    f.store.SetSeederName(set_as);
    f.store.StoreIfNewer("node01.lab", f.now(), f.report("node01.lab"));
    for (const char* name : {"node01", "node01.lab"}) EXPECT_TRUE(f.store.IsSeeder(name)) << name;
    for (const char* other : {"node011.lab", "node02.lab", "lab", "10.0.0.1", ""}) {
      EXPECT_FALSE(f.store.IsSeeder(other)) << other;
    }

    f.store.Alias("10.0.0.1", "node01.lab");
    f.store.Alias("10.0.0.1", "node01");
    ASSERT_EQ(f.store.DialableSnapshot(), std::vector<std::string>{"node01.lab"});
    for (const char* name : {"node01", "node01.lab", "10.0.0.1"}) {
      EXPECT_TRUE(f.store.IsSeeder(name)) << name;
    }
    // The seeder stays dialable whatever it declares.
    f.store.LearnMinimal("node01.lab");
    EXPECT_TRUE(f.store.IsHost("node01.lab"));
    EXPECT_EQ(f.store.InvariantViolation(), "");
  }
}

TEST_F(StoreIdentityTest, ReconcileShortNamesKeepsTheFullKey) {
  store.Alias("10.0.0.10", "web10.example.lan");  // records both names at the address
  store.StoreIfNewer("web10", 9, report("web10"));
  // The short name was stored after the alias, so only the sweep folds it.
  store.StoreIfNewer("web10.example.lan", 4, report("web10.example.lan"));
  store.ReconcileShortNames();
  EXPECT_EQ(store.NumHosts(), 1);
  LoadedEntry e = store.LoadCanonical("web10.example.lan");
  EXPECT_EQ(e.key, "web10.example.lan");
  EXPECT_EQ(e.version, 9);
}

TEST_F(StoreIdentityTest, RenamedHostFoldsIntoTheLiveKey) {
  const std::string id = Derive("00:1a:2b:3c:4d:5e");
  store.StoreIfNewer("oldname", now() - 4000, withID("oldname", id));
  store.StoreIfNewer("newname", now() - 10, withID("", id));
  store.StoreIfNewer("other", now() - 10, withID("other", Derive("00:1a:2b:3c:4d:5f")));
  store.ReconcileNodeIDs();
  EXPECT_FALSE(store.LoadCanonical("oldname").found);
  EXPECT_EQ(store.NumHosts(), 2);
  EXPECT_TRUE(store.LoadCanonical("other").found);
}

TEST_F(StoreIdentityTest, TwoLiveHostsWithOneIdentityAreReportedOnceAnHour) {
  const std::string id = Derive("00:1a:2b:3c:4d:5e");
  store.StoreIfNewer("clone-b", now() - 5, withID("clone-b", id));
  store.StoreIfNewer("clone-a", now() - 5, withID("clone-a", id));
  testing::LogCapture log;
  store.ReconcileNodeIDs();
  store.StoreIfNewer("clone-a", now() - 1, withID("clone-a", id));  // re-read on the next run
  store.ReconcileNodeIDs();
  clock.Advance(std::chrono::seconds(3600));
  store.StoreIfNewer("clone-a", now() - 1, withID("clone-a", id));
  store.StoreIfNewer("clone-b", now() - 1, withID("clone-b", id));
  store.ReconcileNodeIDs();
  std::string line = "duplicate NodeID  " + id + "  live on  clone-a, clone-b  (cloned image?)\n";
  EXPECT_EQ(log.Finish(), line + line);
  EXPECT_EQ(store.NumHosts(), 2);
}

TEST_F(StoreIdentityTest, IdentityOfAnotherSubjectOrRemovedHostIsIgnored) {
  const std::string id = Derive("00:1a:2b:3c:4d:5e");
  // A report that names another host's identity does not declare its own.
  store.StoreIfNewer("proxy", now() - 4000, report("proxy", {{"Hivrel.NodeID", id}}));
  store.StoreIfNewer("live", now() - 5, withID("", id));
  Zblob foreign = codec.CompressReport("someone-else\t0\tHivrel.NodeID\t" + id + "\n");
  store.StoreIfNewer("stale", now() - 4000, foreign);
  store.RemoveRecord("gone", "self", "");
  store.StoreIfNewer("gone", now() - 4000, withID("gone", id));
  store.ReconcileNodeIDs();
  EXPECT_FALSE(store.LoadCanonical("proxy").found);  // its own line declared it: folded
  EXPECT_TRUE(store.LoadCanonical("stale").found);
  EXPECT_TRUE(store.LoadCanonical("gone").found);
}

}  // namespace
}  // namespace hivrel
