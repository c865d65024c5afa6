/*
 * Pins the text and order of the system lines. Pure helpers are checked against tables of inputs
 * and expected strings or statuses. Whole BasicStatus reports are checked on a Machine fixture
 * that wires a FakeHostMetrics, a FakeClock, sync counters and a fixed interface list into a
 * SystemStatus. Several tests call BasicStatus twice, because traffic and sync figures are deltas
 * against the previous call. A store-backed test checks the fleet version grade and the self
 * lines.
 */
#include "monitor/system_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_host_metrics.h"
#include "testing/report_line.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// "status test value" for every line of `report`, whose host must be `host`.
std::vector<std::string> linesOf(const Report& report, const std::string& host = "web01") {
  // Every line must carry the expected host; the line's test name is printed on a mismatch to show
  // which one failed.
  for (const Line& line : report.page()) EXPECT_EQ(line.Host, host) << line.Test;
  return testing::StatusLinesOf(report);
}

// Test names only, for tests that care which lines appear and in what order but not about their
// values.
std::vector<std::string> testsOf(const Report& report) {
  std::vector<std::string> out;
  for (const Line& line : report.page()) out.push_back(line.Test);
  return out;
}

// Each case is one uptime in seconds and its exact text. The cases cover zero parts being left
// out, the leap year at year 4, the plain years 100 and 200, and the switch to flat 365-day years
// after year 200.
TEST(SecondsToDateTest, Examples) {
  const uint64_t day = 86400;
  // 48 leap years among the first 200 (100 and 200 are not).
  const uint64_t first_200_years = (200 * 365 + 48) * day;
  struct Case {
    uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0:00:00"},
      {59, "0:00:59"},
      {3599, "0:59:59"},
      {90061, "1days 1:01:01"},
      {day, "1days 0:00:00"},
      {364 * day + 86399, "364days 23:59:59"},
      {365 * day, "1years 0:00:00"},
      {(3 * 365 + 365) * day, "3years 365days 0:00:00"},  // the fourth year has 366 days
      {(3 * 365 + 366) * day, "4years 0:00:00"},
      {(99 * 365 + 24) * day + 365 * day, "100years 0:00:00"},  // year 100 has 365 days
      {first_200_years - day, "199years 364days 0:00:00"},      // nor is year 200
      {first_200_years, "200years 0:00:00"},
      // Past 200 every year has 365 days, though year 204 would be a leap year.
      {first_200_years + 4 * 365 * day + 7322, "204years 2:02:02"},
      {first_200_years + 364 * day, "200years 364days 0:00:00"},
  };
  // The seconds are printed on failure, so a bad case can be found among many.
  for (const Case& c : cases) EXPECT_EQ(SecondsToDate(c.seconds), c.text) << c.seconds;
}

// An error result keeps its message after "Unknown: ", and a value goes through SecondsToDate
// unchanged.
TEST(SecondsToDateTest, UptimeErrorIsUnknown) {
  EXPECT_EQ(GetFormattedUptime(Error("open /proc/uptime: no such file")),
            "Unknown: open /proc/uptime: no such file");
  EXPECT_EQ(GetFormattedUptime(uint64_t{59}), "0:00:59");
}

// Cases sit on both sides of each boundary. Note 65.04, which rounds to "65.0" in the text but is
// still graded 2 because the grade uses the raw value.
TEST(CpuTempTest, LineThresholds) {
  struct Case {
    double celsius;
    StatusText want;
  } cases[] = {
      {-1, {0, "Unknown"}}, {-0.5, {0, "Unknown"}}, {0, {0, "0.0"}},      {55.0, {0, "55.0"}},
      {55.1, {1, "55.1"}},  {65.0, {1, "65.0"}},    {65.04, {2, "65.0"}}, {80.26, {2, "80.3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuTempLine(c.celsius), c.want) << c.celsius;
}

// Checks that the earliest matching sensor wins even when a later one also matches, and that a
// failed or empty reading gives -1.
TEST(CpuTempTest, FirstCpuSensorInOrder) {
  auto reading = [](std::vector<TempSensor> sensors, std::optional<Error> error = {}) {
    return SensorReading{std::move(sensors), std::move(error)};
  };
  EXPECT_EQ(GetCpuTemp(reading({})), -1);
  EXPECT_EQ(GetCpuTemp(reading({}, Error("no hwmon"))), -1);
  EXPECT_EQ(GetCpuTemp(reading({{"acpitz", 30}, {"nvme_composite", 40}})), -1);
  EXPECT_EQ(GetCpuTemp(reading({{"acpitz", 30}, {"k10temp_tctl", 51.5}, {"coretemp_x", 60}})),
            51.5);
  EXPECT_EQ(GetCpuTemp(reading({{"x86_pkg_temp", 47}})), 47);
  // A source that failed does not hide the sensors another one gave.
  EXPECT_EQ(GetCpuTemp(reading({{"cpu-thermal", 42}}, Error("thermal zone unreadable"))), 42);
}

// Cases sit on the boundaries: exactly 10 moves from 2 to 1, and exactly 20 moves from 1 to 0.
TEST(MemoryTest, AvailableThresholds) {
  struct Case {
    double percent;
    uint8_t status;
  } cases[] = {{0, 2}, {9.99, 2}, {10.0, 1}, {19.99, 1}, {20.0, 0}, {100, 0}};
  for (const Case& c : cases) EXPECT_EQ(availableMemoryStatus(c.percent), c.status) << c.percent;
}

// The version doubles as the binary suffix, giving the "Hivrel.Version" and "Binary" lines of
// kStartupLines; "web01" is the host that linesOf expects.
Settings testSettings(std::string version = "1700000000") {
  return Settings(EnvSettings{}, std::move(version),
                  ExeFacts{.path = "/opt/hivrel/hivrel.1700000000",
                           .name = "hivrel.1700000000",
                           .dir = "/opt/hivrel",
                           .canonical = "hivrel"},
                  "web01");
}

// Checks the fixed order of the store, latency and process-memory lines and how their byte figures
// are printed. 5 << 20 shows as "5MB" and 1536 as "1.5KB"; zero heap_objects still yields a line.
TEST(SelfStatusTest, StoreAndMemoryLines) {
  Settings settings = testSettings();
  Report report;
  StructStatus(report, settings, RTTStatsCount{.peers = 3, .samples = 140},
               StoreStats{.Keys = 12,
                          .Hosts = 9,
                          .Meta = 3,
                          .Bins = 1,
                          .BinBytes = 5 << 20,
                          .Stubs = 2,
                          .Blobs = 7,
                          .BlobBytes = 1536,
                          .Removed = 1,
                          .Dialable = 8,
                          .MinimalHosts = 4},
               ProcessMemory{.heap_in_use = 3 << 20,
                             .heap_from_system = 4 << 20,
                             .heap_released = 0,
                             .stacks = 8 << 20,
                             .threads = 14,
                             .heap_objects = 0,
                             .resident = 9 << 20});
  EXPECT_THAT(
      linesOf(report),
      ElementsAre("0 Hivrel.StoreHosts 9", "0 Hivrel.StoreDialable 8", "0 Hivrel.StoreMinimal 4",
                  "0 Hivrel.StoreKeys 12", "0 Hivrel.StoreStubs 2", "0 Hivrel.StoreBlobs 7 (1.5KB)",
                  "0 Hivrel.StoreBins 1 (5MB)", "0 Hivrel.StoreMeta 3", "0 Hivrel.StoreRemoved 1",
                  "0 Hivrel.StoreRTT 3 hosts (140 samples)", "0 Hivrel.MemHeap 3MB",
                  "0 Hivrel.MemSys 4MB", "0 Hivrel.MemReleased 0B", "0 Hivrel.MemStacks 8MB",
                  "0 Hivrel.Threads 14", "0 Hivrel.HeapObjects 0"));
}

// A dictionary line needs a held dictionary. It is WARN with the pending id only when the store's
// newest id differs from the held one, so a matching or absent newest id stays 0.
TEST(SelfStatusTest, DictionaryLines) {
  Settings settings = testSettings();
  struct Case {
    HeldDict held;
    std::optional<std::string> newest;
    std::vector<std::string> want;
  } cases[] = {
      {{}, std::nullopt, {}},
      {{}, "00ab12cd", {}},  // nothing held yet
      {{.id = 0xab12cd, .version = 5, .size = 1536},
       std::nullopt,
       {"0 Hivrel.Dict 00ab12cd (1.5KB)"}},
      {{.id = 0xab12cd, .version = 5, .size = 1536},
       "00ab12cd",
       {"0 Hivrel.Dict 00ab12cd (1.5KB)"}},
      {{.id = 0xab12cd, .version = 5, .size = 112640},
       "ffee0001",
       {"1 Hivrel.Dict 00ab12cd (110KB) (pending ffee0001)"}},
  };
  for (const Case& c : cases) {
    Report report;
    DictStatus(report, settings, c.held, c.newest);
    EXPECT_THAT(linesOf(report), ElementsAreArray(c.want)) << c.held.id;
  }
}

// The armed rebuild counts syncs out of 10. From the tenth sync on, the text changes to awaiting
// coverage, and the line is always status 1.
TEST(SelfStatusTest, DictRebuildLine) {
  Settings settings = testSettings();
  struct Case {
    bool armed;
    int64_t syncs;
    std::vector<std::string> want;
  } cases[] = {
      {false, 3, {}},
      {true, 0, {"1 Hivrel.DictRebuild pending 0/10 syncs"}},
      {true, 9, {"1 Hivrel.DictRebuild pending 9/10 syncs"}},
      {true, 10, {"1 Hivrel.DictRebuild awaiting coverage"}},
  };
  for (const Case& c : cases) {
    Report report;
    DictRebuildStatus(report, settings, DictForceState{c.armed, c.syncs, ""});
    EXPECT_THAT(linesOf(report), ElementsAreArray(c.want)) << c.syncs;
  }
}

// Builds an up interface from raw bytes: four-byte addresses are IPv4, sixteen-byte ones IPv6. An
// empty MAC gives an interface shown by name only.
NetInterface iface(std::string name, std::vector<uint8_t> mac,
                   std::vector<std::vector<uint8_t>> addresses, bool loopback = false) {
  return NetInterface{.name = std::move(name),
                      .up = true,
                      .hardware_addr = std::move(mac),
                      .addresses = std::move(addresses),
                      .loopback = loopback};
}

// A node without a store: a healthy machine with two disks (and a nested mount of the
// first), two interfaces and loopback, on a fake clock.
struct Machine {
  // The CPU figures are chosen so the fallbacks are not used: logical 4 and physical 2 win over
  // the four entries. The mean of 800, 2400, 3000 and 2000 is 2050.
  Machine() {
    metrics.cpu_infos = std::vector<CpuInfo>{{800, 2}, {2400, 2}, {3000, 2}, {2000, 2}};
    metrics.logical_cpus = 4;
    metrics.physical_cores = 2;
    // Printed with two decimals, so 0.256 and 0.126 become 0.26 and 0.13.
    metrics.load = LoadAverages{0.5, 0.256, 0.126};
    // acpitz matches no CPU prefix, so CpuTemp reads 45.0 from coretemp.
    metrics.temperatures = SensorReading{{{"acpitz", 30}, {"coretemp_package_id_0", 45}}, {}};
    // /home is a second mount of /dev/sda1 and proc is not a disk, so only / and /data appear in
    // kStartupLines. /data at 85% makes the usage line status 1.
    metrics.partitions = std::vector<Partition>{{"/dev/sda1", "/", "ext4"},
                                                {"proc", "/proc", "proc"},
                                                {"/dev/sda1", "/home", "ext4"},
                                                {"/dev/sdb1", "/data", "xfs"}};
    metrics.SetUsage("/", DiskUsage{"/", 42.5, 10});
    metrics.SetUsage("/home", DiskUsage{"/home", 42.5, 10});
    metrics.SetUsage("/data", DiskUsage{"/data", 85, 3});
    // eth0 starts at 5000 in and 3000 out; the tests raise it to make traffic.
    counters(5000, 3000);
  }
  // lo and gone0 have counters but never show in the Interfaces line: lo is loopback, and gone0
  // has no matching interface.
  void counters(uint64_t eth0_rx, uint64_t eth0_tx) {
    metrics.net_counters = std::vector<NetIOCounters>{
        {"lo", 900, 900}, {"eth0", eth0_rx, eth0_tx}, {"eth1", 70, 70}, {"gone0", 1, 1}};
  }
  Report run() {
    Report report;
    status.BasicStatus(report);
    return report;
  }

  testing::FakeClock clock;
  Settings settings = testSettings();
  testing::FakeHostMetrics metrics;
  SyncCounters syncs;
  // Returns one fixed hardware address, so the expected NodeID line can be computed with Derive.
  NodeIdentity node_id{settings, [](const std::string&) { return "52:54:00:12:34:56"; }};
  Result<std::vector<NetInterface>> interfaces = std::vector<NetInterface>{
      iface("lo", {}, {{127, 0, 0, 1}}, true),
      iface(
          "eth0", {0x52, 0x54, 0x00, 0x12, 0x34, 0xAB},
          {{10, 0, 0, 5}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {10, 0, 0, 12}}),
      iface("eth1", {}, {})};
  // No store, codec, RTT table, dictionary builder or version range, so the version line is 0 and
  // no store or dictionary lines appear.
  SystemStatus status{{.settings = settings,
                       .metrics = metrics,
                       .interfaces = [this] { return interfaces; },
                       .clock = clock,
                       .syncs = syncs,
                       .node_id = node_id}};
};

// Each test gets a fresh Machine, so cached host information and traffic samples do not leak
// between tests.
struct BasicStatusTest : ::testing::Test, Machine {};

// The lines of a first call on a healthy Machine. No interface, identity or sync lines appear yet:
// those need a previous sample or a noted local address.
const std::vector<std::string> kStartupLines = {
    "0 Hivrel.Version 1700000000",
    "0 Binary hivrel.1700000000",
    "0 Uptime 1days 1:01:01",
    "0 CpuTemp 45.0",
    "0 CPUS 4",
    "0 Cores 2",
    "0 Mhz 800 2050 3000",
    "0 GPUS 0",
    "0 GPUType None",
    "0 ZPools 0",
    "0 ZPoolHealth None",
    "0 MDArrays 0",
    "0 MDHealth None",
    "0 OS linux",
    "0 Platform debian",
    "0 PlatformVersion 12",
    "0 KernelVersion 6.1.0-18-amd64",
    "0 KernelArch x86_64",
    "0 LoadAverages 0.50 0.26 0.13",
    "0 TotalMemory 8GB",
    "0 UsedMemory 25.0%",
    "0 AvailableMemory 75.0%",
    "1 Disk usage /:42.5% /data:85.0%",
    "0 Disk inodes /:10.0% /data:3.0%",
};

// The first call gives exactly kStartupLines. A minute later eth0 has taken 61440 bytes in and
// 6144 out, shown as 60KB and 6KB. At 60 s that is 1024 B/s, or "1KB/s", and 102.4 B/s. The three
// sync lines report the session added in between.
TEST_F(BasicStatusTest, StartupReportThenTheFirstCycle) {
  EXPECT_THAT(linesOf(run()), ElementsAreArray(kStartupLines));

  clock.Advance(std::chrono::seconds(60));
  counters(5000 + 61440, 3000 + 6144);
  syncs.AddSession(3, 3072, 2, 1536);
  // Noting a local address gives NodeIdentity a value, so the NodeID line appears from this call
  // on.
  node_id.NoteLocalAddr("10.0.0.5:40000");
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(),
              {"0 Interfaces eth0:10.0.0.12,10.0.0.5 [52:54:00:12:34:ab] eth1",
               "0 Network Total: 60KB in / 6KB out | eth0: 60KB in / 6KB out",
               "0 NetRate Total: 1KB/s in / 102.4B/s out | eth0: 1KB/s in / 102.4B/s out",
               "0 Hivrel.NodeID " + Derive("52:54:00:12:34:56"), "0 Hivrel.SyncSent 3 (3KB)",
               "0 Hivrel.SyncRecv 2 (1.5KB)", "0 Hivrel.SyncSessions 1"});
  EXPECT_THAT(linesOf(run()), ElementsAreArray(want));

  // Each later cycle counts from the one before.
  clock.Advance(std::chrono::seconds(60));
  // Turning MinimalMemory on adds the "Minimal 1" line between NetRate and NodeID.
  settings.SetMinimalMemory(true);
  std::vector<std::string> lines = linesOf(run());
  // The counters did not move, so the network lines keep only the zero totals and the sync lines
  // count zero since the previous call.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 8, lines.end()),
              ElementsAre("0 Interfaces eth0:10.0.0.12,10.0.0.5 [52:54:00:12:34:ab] eth1",
                          "0 Network Total: 0B in / 0B out", "0 NetRate Total: 0B/s in / 0B/s out",
                          "0 Minimal 1", "0 Hivrel.NodeID " + Derive("52:54:00:12:34:56"),
                          "0 Hivrel.SyncSent 0 (0B)", "0 Hivrel.SyncRecv 0 (0B)",
                          "0 Hivrel.SyncSessions 0"));
}

TEST(BasicStatusFailureTest, AFailedReadingDropsOnlyItsLines) {
  // The test names of a full second-call report. A Disk line's name has two words, so it is cut at
  // the space after position 5: "Disk usage /:42.5% ..." gives "Disk usage".
  const std::vector<std::string> kAll = [] {
    std::vector<std::string> tests;
    for (const std::string& line : kStartupLines) {
      std::string rest = line.substr(2);
      tests.push_back(rest.starts_with("Disk") ? rest.substr(0, rest.find(' ', 5))
                                               : rest.substr(0, rest.find(' ')));
    }
    // Lines that appear only from the second call on; NodeID is absent because no local address is
    // noted here.
    tests.insert(tests.end(), {"Interfaces", "Network", "NetRate", "Hivrel.SyncSent",
                               "Hivrel.SyncRecv", "Hivrel.SyncSessions"});
    return tests;
  }();
  struct Case {
    const char* name;
    std::function<void(Machine&)> fail;
    std::vector<std::string> gone;
  } cases[] = {
      {"no reading fails", [](Machine&) {}, {}},
      {"processor list",
       [](Machine& t) { t.metrics.cpu_infos = Error("cpuinfo"); },
       {"CPUS", "Cores", "Mhz"}},
      {"empty processor list",
       [](Machine& t) { t.metrics.cpu_infos = std::vector<CpuInfo>{}; },
       {"CPUS", "Cores", "Mhz"}},
      {"host information",
       [](Machine& t) { t.metrics.info = Error("uname"); },
       {"OS", "Platform", "PlatformVersion", "KernelVersion", "KernelArch"}},
      {"load", [](Machine& t) { t.metrics.load = Error("loadavg"); }, {"LoadAverages"}},
      {"memory",
       [](Machine& t) { t.metrics.memory = Error("meminfo"); },
       {"TotalMemory", "UsedMemory", "AvailableMemory"}},
      {"partitions",
       [](Machine& t) { t.metrics.partitions = Error("mountinfo"); },
       {"Disk usage", "Disk inodes"}},
      {"every disk",
       [](Machine& t) {
         // Every usage reading fails, not just one mount, so both disk lines are dropped.
         for (const char* m : {"/", "/home", "/data"}) t.metrics.SetUsage(m, Error("statvfs"));
       },
       {"Disk usage", "Disk inodes"}},
      {"interface counters",
       [](Machine& t) { t.metrics.net_counters = Error("net/dev"); },
       {"Interfaces", "Network", "NetRate"}},
      {"interface list",
       [](Machine& t) { t.interfaces = Error("getifaddrs"); },
       {"Interfaces", "Network", "NetRate"}},
  };
  // Each case gets its own Machine, runs once to prime the deltas, and expects the second report
  // to be kAll minus exactly the case's gone lines.
  for (const Case& c : cases) {
    Machine t;
    c.fail(t);
    t.run();  // primes the interface sample and the sync totals
    std::vector<std::string> want;
    for (const std::string& test : kAll) {
      if (std::find(c.gone.begin(), c.gone.end(), test) == c.gone.end()) want.push_back(test);
    }
    EXPECT_THAT(testsOf(t.run()), ElementsAreArray(want)) << c.name;
  }
}

// Checks the texts of failed readings and the CPU fallbacks. A failed logical count gives CPUS 3,
// one per entry. A physical count of 0 sums the entries' cores to 12. 1200.4 still prints as 1200.
TEST_F(BasicStatusTest, FailedTextsAndFallbacks) {
  metrics.uptime = Error("open /proc/uptime: permission denied");
  metrics.temperatures = SensorReading{{}, Error("no sensors")};
  metrics.logical_cpus = Error("sysconf");
  metrics.physical_cores = 0;
  metrics.cpu_infos = std::vector<CpuInfo>{{1200, 4}, {1200, 4}, {1200.4, 4}};
  metrics.memory = VirtualMemory{.total = 0, .available = 0, .used_percent = 0};
  std::vector<std::string> lines = linesOf(run());
  // Positions 2 to 6 are Uptime through Mhz, which follow Version and Binary.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.begin() + 7),
              ElementsAre("0 Uptime Unknown: open /proc/uptime: permission denied",
                          "0 CpuTemp Unknown", "0 CPUS 3", "0 Cores 12", "0 Mhz 1200 1200 1200"));
  EXPECT_THAT(lines, ::testing::Contains("0 TotalMemory N/A"));
  // With a zero memory total, only the "N/A" line is written; no percentage lines appear.
  EXPECT_THAT(testsOf(run()), ::testing::Not(::testing::Contains("UsedMemory")));
}

// The failed first query is retried, the second answer is cached, and the third call does not ask
// again. That makes two queries, and the debian answer is kept after the fake changes.
TEST_F(BasicStatusTest, HostInformationIsAskedUntilItIsHadThenKept) {
  metrics.info = Error("os-release");
  run();
  metrics.info = HostInfo{"linux", "debian", "12", "6.1.0-18-amd64", "x86_64"};
  run();
  metrics.info = HostInfo{"linux", "ubuntu", "24.04", "6.8.0", "aarch64"};
  Report report = run();
  EXPECT_EQ(metrics.info_calls, 2);
  EXPECT_THAT(linesOf(report), ::testing::Contains("0 Platform debian"));
}

TEST_F(BasicStatusTest, CpuTemperatureStatus) {
  metrics.temperatures = SensorReading{{{"coretemp_package_id_0", 70.25}}, {}};
  // Index 3 is the CpuTemp line. 70.25 is above 65, so it gets status 2 with the text "70.2".
  EXPECT_EQ(linesOf(run())[3], "2 CpuTemp 70.2");
}

// A node with its store: the version line is graded against the fleet, and the self lines
// follow the node identity.
TEST(BasicStatusStoreTest, SelfLinesAndTheFleetVersion) {
  testing::StoreFixture f;
  testing::FakeHostMetrics metrics;
  metrics.self_memory = ProcessMemory{.heap_in_use = 1024, .threads = 9};
  SyncCounters syncs;
  // No address lookup is given, so the identity stays empty and no NodeID line is written.
  NodeIdentity node_id{f.settings, nullptr};
  RTTTable rtt{f.clock, [](std::string_view) { return std::nullopt; }, 600, 120};
  DictBuilder dicts{f.store, f.codec, f.settings, syncs, f.clock};
  FleetVersionRange versions{f.store, f.codec, f.settings};
  SystemStatus status{{.settings = f.settings,
                       .metrics = metrics,
                       .interfaces = [] { return std::vector<NetInterface>{}; },
                       .clock = f.clock,
                       .syncs = syncs,
                       .node_id = node_id,
                       .store = &f.store,
                       .codec = &f.codec,
                       .rtt = &rtt,
                       .dicts = &dicts,
                       .versions = &versions}};
  // A peer reporting version "200" in the store is what makes this node's version line status 2
  // with its own version "1".
  ASSERT_TRUE(f.store.StoreIfNewer("web02", 1, f.report("web02", {{"Hivrel.Version", "200"}})));
  rtt.RecordRTT("web02", 900);
  // Arming a forced rebuild is what adds the final Hivrel.DictRebuild line.
  f.settings.SetDictForceRebuild(true);
  f.settings.SetSeeder(true);

  Report report;
  status.BasicStatus(report);
  std::vector<std::string> lines = linesOf(report, "self");
  EXPECT_EQ(lines.front(), "2 Hivrel.Version 1");  // the fleet runs a newer build
  std::vector<std::string> tests = testsOf(report);
  auto first = std::find(tests.begin(), tests.end(), "Hivrel.StoreHosts");
  ASSERT_NE(first, tests.end());
  // The self lines follow AvailableMemory directly: the fake metrics give no disk lines, the
  // interface list is empty, the identity has no value and minimal mode is off.
  EXPECT_EQ(*(first - 1), "AvailableMemory") << "no disk, interface, identity or minimal line";
  EXPECT_THAT(
      std::vector<std::string>(first, tests.end()),
      ElementsAre("Hivrel.StoreHosts", "Hivrel.StoreDialable", "Hivrel.StoreMinimal",
                  "Hivrel.StoreKeys", "Hivrel.StoreStubs", "Hivrel.StoreBlobs", "Hivrel.StoreBins",
                  "Hivrel.StoreMeta", "Hivrel.StoreRemoved", "Hivrel.StoreRTT", "Hivrel.MemHeap",
                  "Hivrel.MemSys", "Hivrel.MemReleased", "Hivrel.MemStacks", "Hivrel.Threads",
                  "Hivrel.HeapObjects", "Hivrel.DictRebuild"));
  // One stored host, and one RTT sample from one host, as recorded above.
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"0 Hivrel.StoreHosts 1",
                                              "0 Hivrel.StoreRTT 1 hosts (1 samples)",
                                              "0 Hivrel.MemHeap 1KB", "0 Hivrel.Threads 9"}));
}

}  // namespace
}  // namespace hivrel
