/*
 * Checks the /proc and /sys parsers on pasted samples, then the Linux reader on a temporary
 * fixture tree passed as its root, then every always-present reading on the real machine. Parser
 * tests pin exact rules: escapes, defaults, skipped lines and worked percentages. Tree tests write
 * only the files a case needs, so a missing or unreadable source shows how each reading fails
 * alone and which path its error names. Machine tests only bound values, since the host's figures
 * vary.
 */
#include "platform/host_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/proc_parsers.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"

namespace hivrel {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// ---- Parsers over pasted samples ----

constexpr std::string_view kCpuinfoX86 =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu MHz\t\t: 2400.125\n"
    "physical id\t: 0\n"
    "core id\t\t: 0\n"
    "cpu cores\t: 2\n"
    "flags\t\t: fpu vme de\n"
    "\n"
    "processor\t: 1\n"
    "cpu MHz\t\t: 3100.000\n"
    "physical id\t: 1\n"
    "core id\t\t: 0\n"
    "cpu cores\t: 2\n"
    "\n"
    "processor\t: 2\n"
    "cpu MHz\t\t: 800.000\n"
    "physical id\t: 0\n"
    "core id\t\t: 0\n"
    "cpu cores\t: 2\n"
    "\n";

// ARM kernels give neither clock rate nor core ids, and end with a machine block.
constexpr std::string_view kCpuinfoArm =
    "processor\t: 0\n"
    "BogoMIPS\t: 108.00\n"
    "CPU part\t: 0xd08\n"
    "\n"
    "processor\t: 1\n"
    "BogoMIPS\t: 108.00\n"
    "\n"
    "Hardware\t: BCM2835\n"
    "Revision\t: c03111\n";

// The x86 blocks carry (physical id, core id) pairs of (0,0), (1,0) and (0,0). The expected core
// count, 2, is the number of distinct pairs.
TEST(ProcParsersTest, CpuinfoBlocks) {
  std::vector<CpuinfoProcessor> x86 = ParseCpuinfo(kCpuinfoX86);
  ASSERT_EQ(x86.size(), 3u);
  EXPECT_EQ(x86[2].processor, 2);
  EXPECT_DOUBLE_EQ(*x86[0].mhz, 2400.125);
  EXPECT_DOUBLE_EQ(*x86[2].mhz, 800);
  EXPECT_EQ(x86[1].cores, 2);
  EXPECT_EQ(x86[1].physical_id, 1);
  // Core 0 of package 1 between the two hyperthreads of core 0 on package 0.
  EXPECT_EQ(CountPhysicalCores(x86), 2);

  std::vector<CpuinfoProcessor> arm = ParseCpuinfo(kCpuinfoArm);
  ASSERT_EQ(arm.size(), 2u);
  EXPECT_EQ(arm[1].processor, 1);
  EXPECT_FALSE(arm[0].mhz.has_value());
  // No "cpu cores" line leaves cores at 0. No core ids make CountPhysicalCores 0, which the tree
  // test below shows PhysicalCores turns into an error.
  EXPECT_EQ(arm[0].cores, 0);
  EXPECT_EQ(CountPhysicalCores(arm), 0);

  EXPECT_TRUE(ParseCpuinfo("").empty());
  // Lines before any "processor" line start no block, so this text gives no processors at all.
  EXPECT_TRUE(ParseCpuinfo("cpu MHz : 100\nmodel name : x\n").empty());
}

TEST(ProcParsersTest, Meminfo) {
  // kB values are scaled by 1024. Used percent is (16000000 − 4000000) × 100 / 16000000 = 75;
  // MemFree plays no part.
  Result<VirtualMemory> m = ParseMeminfo(
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
      "MemAvailable:    4000000 kB\nBuffers:          100 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->total, 16000000ull * 1024);
  EXPECT_EQ(m->available, 4000000ull * 1024);
  EXPECT_DOUBLE_EQ(m->used_percent, 75);

  // A zero total yields 0 percent rather than the result of dividing by zero.
  Result<VirtualMemory> zero = ParseMeminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->used_percent, 0);

  struct Bad {
    std::string_view text, error;
  };
  // Each error names the field that is missing or not a number. MemFree is never taken in place of
  // an absent MemAvailable.
  for (const Bad& c : {
           Bad{"MemTotal: 100 kB\nMemFree: 50 kB\n", "no MemAvailable in /proc/meminfo"},
           Bad{"MemAvailable: 100 kB\n", "no MemTotal in /proc/meminfo"},
           Bad{"MemTotal: lots kB\nMemAvailable: 1 kB\n", "malformed MemTotal in /proc/meminfo"},
       }) {
    Result<VirtualMemory> r = ParseMeminfo(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ProcParsersTest, LoadavgAndUptime) {
  Result<LoadAverages> load = ParseLoadavg("0.52 1.58 12.00 2/523 12345\n");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->one, 0.52);
  EXPECT_DOUBLE_EQ(load->five, 1.58);
  EXPECT_DOUBLE_EQ(load->fifteen, 12);
  // Fewer than three averages, or an empty file, fails. The running/total and last pid fields
  // after the third average are not required.
  EXPECT_FALSE(ParseLoadavg("0.52 1.58\n"));
  EXPECT_FALSE(ParseLoadavg(""));

  Result<uint64_t> up = ParseUptime("350735.47 234388.90\n");
  ASSERT_TRUE(up);
  // The fractional part is cut, not rounded: 350735.47 becomes 350735.
  EXPECT_EQ(*up, 350735u);
  // A negative value, NaN, an infinity and a non-numeric word are each rejected.
  for (std::string_view bad : {"", "-3.0 1.0\n", "nan 1\n", "inf 1\n", "up 1\n"}) {
    EXPECT_FALSE(ParseUptime(bad)) << bad;
  }
}

TEST(ProcParsersTest, OsReleaseValues) {
  struct Case {
    std::string_view text, id, version;
  };
  for (const Case& c : {
           Case{"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n",
                "debian", "12"},
           Case{"# comment ID=no\nID='opensuse-leap'\nVERSION_ID='15.5'\n", "opensuse-leap",
                "15.5"},
           Case{"ID=\"a\\\"b\\\\c\\$d\\x\"\nVERSION_ID=\"\"\n", "a\"b\\c$d\\x", ""},
           Case{"  ID=arch  \nID_LIKE=other\n", "arch", ""},
           Case{"NAME=Unnamed\nVERSION_ID=1\n", "linux", "1"},
       }) {
    OsRelease r = ParseOsRelease(c.text);
    EXPECT_EQ(r.id, c.id) << c.text;
    EXPECT_EQ(r.version_id, c.version) << c.text;
  }
}

// Types marked nodev are not kept; the tab-indented types without that mark are the device file
// systems.
constexpr std::string_view kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\n\text3\n\text4\nnodev\tfuse\n\tfuseblk\n\tvfat\n";

TEST(ProcParsersTest, MountinfoKeepsDeviceFileSystemsInOrder) {
  std::vector<std::string> types = ParseDeviceFilesystems(kFilesystems);
  // "fuse" is nodev and dropped while "fuseblk" stays, and the file's order is kept.
  EXPECT_THAT(types, ElementsAre("ext3", "ext4", "fuseblk", "vfat"));

  // The sysfs, tmpfs and fuse.sshfs lines are dropped because their types are not in the list.
  // Optional fields such as shared: and master: come before the " - " separator. The octal escapes
  // \040, \011 and \134 decode to space, tab and backslash in both mount point and device. The
  // line without a separator is skipped, and the last line is parsed without a trailing newline.
  constexpr std::string_view mountinfo =
      "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "28 27 0:25 / /run rw,nosuid shared:5 master:2 - tmpfs tmpfs rw,size=4k\n"
      "29 27 8:17 / /media/My\\040Disk\\011x ro - vfat /dev/sdb1 rw\n"
      "30 27 0:40 / /home/u/remote rw - fuse.sshfs u@host:/ rw\n"
      "31 27 8:33 / /mnt/win rw - fuseblk /dev/sdc1 rw\n"
      "32 27 8:2 /sub /srv/back\\134slash rw - ext4 /dev/disk\\040a rw\n"
      "33 27 8:3 / /broken rw ext4 /dev/sdd\n"
      "34 27 8:4 / /var rw - ext3 /dev/sda4 rw";
  // The mount point is the fifth field, so the bind root "/sub" on the ext4 line does not replace
  // "/srv/back\slash".
  std::vector<Partition> parts = ParseMountinfo(mountinfo, types);
  auto is = [](std::string_view device, std::string_view mountpoint, std::string_view fstype) {
    return AllOf(Field(&Partition::device, device), Field(&Partition::mountpoint, mountpoint),
                 Field(&Partition::fstype, fstype));
  };
  EXPECT_THAT(
      parts,
      ElementsAre(is("/dev/vda1", "/", "ext4"), is("/dev/sdb1", "/media/My Disk\tx", "vfat"),
                  is("/dev/sdc1", "/mnt/win", "fuseblk"),
                  is("/dev/disk a", "/srv/back\\slash", "ext4"), is("/dev/sda4", "/var", "ext3")));
}

TEST(ProcParsersTest, NetDevCountersOfEveryInterface) {
  // The two header lines are skipped, and a name may sit right against its colon as in "eth0:".
  // UINT64_MAX's digits parse without overflow. A line with too few fields ("short") is dropped,
  // and hyphenated names are kept whole.
  std::vector<NetIOCounters> counters = ParseNetDev(
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 5387 86 0 0 0 0 0 0 5388 86 0 0 0 0 0 0\n"
      "  eth0:18446744073709551615 945 0 0 0 0 0 0 63729 807 0 0 0 0 0 0\n"
      " short: 1 2 3\n"
      "veth-a1: 0 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n");
  auto is = [](std::string_view name, uint64_t recv, uint64_t sent) {
    return AllOf(Field(&NetIOCounters::name, name), Field(&NetIOCounters::bytes_recv, recv),
                 Field(&NetIOCounters::bytes_sent, sent));
  };
  EXPECT_THAT(counters, ElementsAre(is("lo", 5387, 5388), is("eth0", UINT64_MAX, 63729),
                                    is("veth-a1", 0, 7)));
}

TEST(ProcParsersTest, SensorKeysAndReadings) {
  // Keys are lower case, with spaces and tabs in the label turned into underscores and joined to
  // the chip by '_'. An empty label leaves the chip name alone.
  EXPECT_EQ(SensorKey("coretemp", "Package id 0"), "coretemp_package_id_0");
  EXPECT_EQ(SensorKey("k10temp", "Tctl"), "k10temp_tctl");
  EXPECT_EQ(SensorKey("acpitz", ""), "acpitz");
  EXPECT_EQ(SensorKey("nvme", "Sensor\t1"), "nvme_sensor_1");
  // Readings are in thousandths: 45500 millidegrees is 45.5 °C, and scaling_cur_freq's 1800000 kHz
  // is 1800 MHz. Non-numeric text fails.
  EXPECT_DOUBLE_EQ(*ParseMillidegrees("45500\n"), 45.5);
  EXPECT_DOUBLE_EQ(*ParseMillidegrees("-2000"), -2);
  EXPECT_FALSE(ParseMillidegrees(""));
  EXPECT_DOUBLE_EQ(*ParseScalingFreqMhz("1800000\n"), 1800);
  EXPECT_FALSE(ParseScalingFreqMhz("<unknown>\n"));
}

TEST(ProcParsersTest, SelfStatusAndStatm) {
  // A missing Threads line, or a count of 0, still gives 1, matching ProcessMemory's at-least-one
  // rule.
  EXPECT_EQ(ParseStatusThreads("Name:\thivrel\nThreads:\t12\nVmRSS:\t100 kB\n"), 12u);
  EXPECT_EQ(ParseStatusThreads("Name:\thivrel\n"), 1u);
  EXPECT_EQ(ParseStatusThreads("Threads:\t0\n"), 1u);
  // statm's second field, 812, is the resident page count.
  EXPECT_EQ(ParseStatmResidentPages("5000 812 300 1 0 900 0\n"), 812u);
  EXPECT_FALSE(ParseStatmResidentPages("5000\n"));
}

// ---- The reader over a fixture tree ----

class HostMetricsTreeTest : public ::testing::Test {
 protected:
  // The root ends in '/' so that the reader's fixed relative paths land inside the temporary tree.
  void SetUp() override { metrics_ = LinuxHostMetrics(root_.string() + "/"); }
  void write(const std::string& relative, std::string_view text) {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A path that exists but reads fail on: a directory.
  void unreadable(const std::string& relative) {
    std::filesystem::create_directories(root_ / relative);
  }

  testing::TempDir tmp_{"hivrel-metrics"};
  const std::filesystem::path root_ = tmp_.path();
  std::unique_ptr<HostMetrics> metrics_;
};

// hwmon directories and their temp inputs are read in numeric order, so 10 follows 2. temp3 has
// only a max file and gives nothing. A chip without a label keys by its name alone. Thermal zones
// follow the hwmon chips, also in numeric order, and cooling devices are ignored. Unreadable
// hwmon3 and zone1 drop out, while the rest are still read.
TEST_F(HostMetricsTreeTest, TemperaturesInNumericOrderKeepWhatWasReadPastAFailure) {
  write("sys/class/hwmon/hwmon0/name", "coretemp\n");
  write("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  write("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  write("sys/class/hwmon/hwmon0/temp2_input", "47000\n");
  write("sys/class/hwmon/hwmon0/temp2_label", "Core 1\n");
  write("sys/class/hwmon/hwmon0/temp10_input", "50000\n");
  write("sys/class/hwmon/hwmon0/temp10_label", "Core 9\n");
  write("sys/class/hwmon/hwmon0/temp3_max", "100000\n");
  write("sys/class/hwmon/hwmon2/name", "k10temp\n");
  write("sys/class/hwmon/hwmon2/temp1_input", "61250\n");
  write("sys/class/hwmon/hwmon2/temp1_label", "Tctl\n");
  unreadable("sys/class/hwmon/hwmon3");  // no name: the first failure
  write("sys/class/hwmon/hwmon10/name", "acpitz\n");
  write("sys/class/hwmon/hwmon10/temp1_input", "27800\n");
  write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  write("sys/class/thermal/thermal_zone0/temp", "52000\n");
  write("sys/class/thermal/thermal_zone1/type", "acpitz\n");
  // A directory in place of the temp file makes zone1's read fail. Its error is not reported
  // because hwmon3 failed first.
  unreadable("sys/class/thermal/thermal_zone1/temp");
  write("sys/class/thermal/thermal_zone10/type", "pch_skylake\n");
  write("sys/class/thermal/thermal_zone10/temp", "40000\n");
  write("sys/class/thermal/thermal_zone2/type", "iwlwifi_1\n");
  write("sys/class/thermal/thermal_zone2/temp", "38000\n");
  write("sys/class/thermal/cooling_device0/type", "Processor\n");

  SensorReading reading = metrics_->Temperatures();
  std::vector<std::pair<std::string, double>> got;
  for (const TempSensor& s : reading.sensors) got.emplace_back(s.key, s.celsius);
  EXPECT_THAT(
      got, ElementsAre(std::pair("coretemp_package_id_0", 45.0), std::pair("coretemp_core_1", 47.0),
                       std::pair("coretemp_core_9", 50.0), std::pair("k10temp_tctl", 61.25),
                       std::pair("acpitz", 27.8), std::pair("x86_pkg_temp", 52.0),
                       std::pair("iwlwifi_1", 38.0), std::pair("pch_skylake", 40.0)));
  ASSERT_TRUE(reading.error.has_value());
  // Only the first failure is kept, and its message names the full path read.
  EXPECT_EQ(reading.error->message(),
            (root_ / "sys/class/hwmon/hwmon3/name").string() + ": No such file or directory");
}

// An empty tree, with no hwmon or thermal directories, yields no sensors and no error.
TEST_F(HostMetricsTreeTest, NoSensorSourcesIsNoError) {
  SensorReading reading = metrics_->Temperatures();
  EXPECT_TRUE(reading.sensors.empty());
  EXPECT_FALSE(reading.error.has_value());
}

TEST_F(HostMetricsTreeTest, CpuClockFallsBackToCpufreqThenZero) {
  write("proc/cpuinfo",
        "processor : 0\ncpu MHz : 2400.5\ncpu cores : 4\n\n"
        "processor : 1\ncpu cores : 4\n\nprocessor : 2\n");
  // cpu1 has no "cpu MHz", so it falls back to cpufreq: 1800000 kHz becomes 1800. cpu0's file is
  // ignored because its own 2400.5 wins. cpu2 has neither source and reads 0.
  write("sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "1800000\n");
  write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "999000\n");
  Result<std::vector<CpuInfo>> cpus = metrics_->CpuInfos();
  ASSERT_TRUE(cpus) << cpus.error().message();
  ASSERT_EQ(cpus->size(), 3u);
  EXPECT_DOUBLE_EQ((*cpus)[0].mhz, 2400.5);
  EXPECT_DOUBLE_EQ((*cpus)[1].mhz, 1800);
  EXPECT_DOUBLE_EQ((*cpus)[2].mhz, 0);
  EXPECT_EQ((*cpus)[1].cores, 4);

  // No block carries a core id, so the physical core count is an error, not 0.
  Result<int> cores = metrics_->PhysicalCores();
  ASSERT_FALSE(cores);
  EXPECT_EQ(cores.error().message(), "no core ids in /proc/cpuinfo");
}

TEST_F(HostMetricsTreeTest, LargeFilesAreReadWhole) {
  // Far past any stack buffer: the last block must still be seen.
  std::string cpuinfo;
  for (int i = 0; i < 256; ++i) {
    // 256 blocks of roughly 250 bytes each make about 64 KB. The blocks share package 0 but have
    // distinct core ids, so 256 physical cores are expected.
    cpuinfo += "processor\t: " + std::to_string(i) + "\nflags\t\t: " + std::string(200, 'f') +
               "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i) + "\ncpu MHz\t: 1000\n\n";
  }
  write("proc/cpuinfo", cpuinfo);
  Result<std::vector<CpuInfo>> cpus = metrics_->CpuInfos();
  ASSERT_TRUE(cpus) << cpus.error().message();
  EXPECT_EQ(cpus->size(), 256u);
  EXPECT_EQ(metrics_->PhysicalCores().value_or(0), 256);
}

TEST_F(HostMetricsTreeTest, OsReleaseFallsBackToUsrLib) {
  // With neither os-release present, the error names /usr/lib/os-release, the fallback tried last.
  Result<HostInfo> missing = metrics_->Info();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            (root_ / "usr/lib/os-release").string() + ": No such file or directory");

  write("usr/lib/os-release", "ID=\"fedora\"\nVERSION_ID=40\n");
  Result<HostInfo> info = metrics_->Info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->os, "linux");
  EXPECT_EQ(info->platform, "fedora");
  EXPECT_EQ(info->platform_version, "40");
  // The kernel fields come from the real uname even under a fixture root, so they are filled in
  // regardless.
  EXPECT_FALSE(info->kernel_version.empty());
  EXPECT_FALSE(info->kernel_arch.empty());

  // Once /etc/os-release exists, it is read in preference to the /usr/lib copy.
  write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(metrics_->Info().value_or(HostInfo{}).platform, "debian");
}

TEST_F(HostMetricsTreeTest, MissingSourcesAreErrorsNamingTheFile) {
  std::string no_file = ": No such file or directory";
  EXPECT_EQ(metrics_->Load().error().message(), (root_ / "proc/loadavg").string() + no_file);
  EXPECT_EQ(metrics_->Memory().error().message(), (root_ / "proc/meminfo").string() + no_file);
  EXPECT_EQ(metrics_->UptimeSeconds().error().message(),
            (root_ / "proc/uptime").string() + no_file);
  EXPECT_EQ(metrics_->CpuInfos().error().message(), (root_ / "proc/cpuinfo").string() + no_file);
  EXPECT_EQ(metrics_->NetCounters().error().message(), (root_ / "proc/net/dev").string() + no_file);
  EXPECT_EQ(metrics_->Partitions().error().message(),
            (root_ / "proc/filesystems").string() + no_file);
  // Usage's error carries a "statvfs " prefix before the path, unlike the file reads.
  EXPECT_EQ(metrics_->Usage(root_.string() + "/nowhere").error().message(),
            "statvfs " + root_.string() + "/nowhere" + no_file);

  // A readable cpuinfo without any processor block is an error of its own, not an empty list.
  write("proc/cpuinfo", "model name : nothing\n");
  EXPECT_EQ(metrics_->CpuInfos().error().message(), "no processor in /proc/cpuinfo");

  // Without its status and statm files the process still counts itself as one thread.
  ProcessMemory self = metrics_->SelfMemory();
  EXPECT_EQ(self.threads, 1u);
  EXPECT_EQ(self.resident, 0u);
  EXPECT_EQ(metrics_->ResidentBytes().error().message(),
            (root_ / "proc/self/statm").string() + no_file);
}

TEST_F(HostMetricsTreeTest, ResidentBytesArePagesTimesThePageSize) {
  write("proc/self/statm", "5000 812 300 1 0 900 0\n");
  // The page size comes from the real sysconf, so the expected value is 812 pages times whatever
  // page size this host uses.
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(metrics_->ResidentBytes().value_or(0), 812 * page);
  EXPECT_EQ(metrics_->SelfMemory().resident, 812 * page);
  // A statm line without a second field is an error naming the file.
  write("proc/self/statm", "5000\n");
  EXPECT_EQ(metrics_->ResidentBytes().error().message(),
            (root_ / "proc/self/statm").string() + ": no resident size");
}

// ---- The real machine ----

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HIVREL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HIVREL_TEST_ASAN)
// Set under AddressSanitizer, whose allocator leaves the heap statistics at zero, so the heap
// check below is skipped.
constexpr bool kAllocatorReplaced = true;
#else
constexpr bool kAllocatorReplaced = false;
#endif

// Checks only ranges and relations that hold on any Linux host, never exact figures.
TEST(HostMetricsMachineTest, EveryAlwaysPresentReadingIsSane) {
  std::unique_ptr<HostMetrics> m = LinuxHostMetrics("/");

  Result<std::vector<CpuInfo>> cpus = m->CpuInfos();
  ASSERT_TRUE(cpus) << cpus.error().message();
  EXPECT_GE(cpus->size(), 1u);
  for (const CpuInfo& c : *cpus) EXPECT_GE(c.mhz, 0);
  Result<int> logical = m->LogicalCpus();
  ASSERT_TRUE(logical);
  EXPECT_GE(*logical, 1);

  Result<HostInfo> info = m->Info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->os, "linux");
  EXPECT_FALSE(info->platform.empty());
  EXPECT_FALSE(info->kernel_version.empty());
  EXPECT_FALSE(info->kernel_arch.empty());

  Result<LoadAverages> load = m->Load();
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_GE(load->one, 0);

  Result<VirtualMemory> mem = m->Memory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_GT(mem->total, 0u);
  // Available memory never exceeds the total, so used percent stays between 0 and 100.
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GT(mem->used_percent, 0);
  EXPECT_LT(mem->used_percent, 100);

  Result<uint64_t> uptime = m->UptimeSeconds();
  ASSERT_TRUE(uptime) << uptime.error().message();
  EXPECT_GT(*uptime, 0u);

  Result<std::vector<Partition>> parts = m->Partitions();
  ASSERT_TRUE(parts) << parts.error().message();
  for (const Partition& p : *parts) {
    EXPECT_FALSE(p.device.empty());
    EXPECT_TRUE(p.mountpoint.starts_with("/")) << p.mountpoint;
    // proc is a nodev type, so it is never listed as a physical partition.
    EXPECT_NE(p.fstype, "proc");
  }
  Result<DiskUsage> root = m->Usage("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->path, "/");
  EXPECT_GT(root->used_percent, 0);
  EXPECT_LE(root->used_percent, 100);
  EXPECT_GE(root->inodes_used_percent, 0);
  EXPECT_LE(root->inodes_used_percent, 100);

  Result<std::vector<NetIOCounters>> net = m->NetCounters();
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_THAT(*net, Contains(Field(&NetIOCounters::name, "lo")));

  ProcessMemory self = m->SelfMemory();
  EXPECT_EQ(self.threads, static_cast<uint64_t>(testing::ProcStatusValue("Threads")));
  EXPECT_GT(self.stacks, 0u);
  // stacks is threads times one stack size, so it divides evenly by the thread count.
  EXPECT_EQ(self.stacks % self.threads, 0u);
  EXPECT_GE(self.heap_from_system, self.heap_in_use);
  // AddressSanitizer replaces the allocator, whose statistics then read all zero.
  if (!kAllocatorReplaced) {
    EXPECT_GT(self.heap_in_use, 0u);
  }
  // statm's second field, not its first (the whole address space, far larger).
  EXPECT_NEAR(static_cast<double>(self.resident),
              static_cast<double>(testing::ProcStatusValue("VmRSS")) * 1024, 4 << 20);
}

}  // namespace
}  // namespace hivrel
