#include <gtest/gtest.h>

#include <stdexcept>

#include "membership/local_clients.h"
#include "membership/local_services.h"
#include "net/network.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

TEST(LocalServicesTest, RecoverPanicEndsOnlyTheSession) {
  testing::LogCapture log;
  bool after = false;
  recoverPanic("get session", [] { throw std::runtime_error("index out of range"); });
  recoverPanic("put session", [&] { after = true; });
  std::string out = log.Finish();
  EXPECT_TRUE(out.starts_with("Panic in get session: index out of range\n")) << out;
  EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 2);  // the stack follows
  EXPECT_TRUE(after);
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
