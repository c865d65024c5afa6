/*
 * Tests cover mount skipping and partition filtering, nested-mount folding, the status thresholds
 * and composition of the disk lines, and DiskMeter's deadline, breaker and concurrency limit. The
 * DiskMeter tests use fake host metrics whose usage queries can be held and released, and a fake
 * clock that moves only the breaker. The 400 ms query deadline, by contrast, passes in real time.
 */
#include "monitor/disk_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_host_metrics.h"
#include "testing/log_capture.h"
#include "testing/report_line.h"

namespace hivrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(SkipMountTest, Table) {
  struct Case {
    const char* path;
    bool skip;
  } cases[] = {
      {"/", false},
      {"/home", false},
      {"/Volumes/Recovery", true},
      {"/Volumes/Recovery/inner", true},
      {"/Volumes/RecoveryHD", false},  // a sibling, not below
      {"/Volumes/.timemachine/backup.local/2024", true},
      {"/private/var/run/com.apple.security.cryptexd/mnt", true},
      {"/Users/a/Library/Developer/CoreSimulator/Volumes/iOS", true},
      {"/x/Library/Developer/CoreDevice/", true},
      {"/Library/Developer/CoreDevice", false},  // the text includes the trailing "/"
      {"/private/var/folders/zz/abc", true},
      {"/var/folder", false},
  };
  // The path is printed with any failing case so it can be identified.
  for (const Case& c : cases) EXPECT_EQ(SkipMount(c.path), c.skip) << c.path;
}

TEST(SkipMountTest, MeasurablePartitions) {
  // Each entry reads as device, mount point, file system type.
  std::vector<Partition> all = {
      {"/dev/sda1", "/", "ext4"},
      {"tmpfs", "/run", "tmpfs"},
      {"overlay", "/var/lib/docker/overlay2/x/merged", "overlay"},
      {"/dev/loop3", "/snap/core/1", "squashfs"},
      {"/dev/disk1s5", "/System/Volumes/Data", "apfs"},
      {"/dev/disk1s3", "/Volumes/Recovery", "apfs"},
      {"snapfuse", "/snap/x", "fuse.snapfuse"},
      {"/dev/sdb1", "/data", "xfs"},
      {"nfs:/export", "/mnt/nfs", "nfs4"},
  };
  std::vector<std::string> kept;
  for (const Partition& p : measurablePartitions(all)) kept.push_back(p.mountpoint);
  // Traced: tmpfs, overlay, squashfs and fuse.snapfuse go by type. "/System/Volumes/Data" goes by
  // the system prefix, and "/Volumes/Recovery" goes through SkipMount. ext4, xfs and nfs4 remain.
  EXPECT_THAT(kept, ElementsAre("/", "/data", "/mnt/nfs"));
}

// Fields go in MountHealth's order: path, type, device, health. Defaults are healthy and ext4.
MountHealth mount(std::string path, std::string device, bool ok = true,
                  std::string fstype = "ext4") {
  return MountHealth{std::move(path), std::move(fstype), std::move(device), ok};
}

TEST(CollapseNestedMountsTest, Table) {
  struct Case {
    const char* name;
    std::vector<MountHealth> mounts;
    std::vector<bool> show;
  } cases[] = {
      {"one disk, two mounts",
       {mount("/", "/dev/sda1"), mount("/home", "/dev/sda1")},
       {true, false}},
      {"the nested one is full",
       {mount("/", "/dev/sda1"), mount("/home", "/dev/sda1", false)},
       {true, true}},
      {"no device on the outer mount", {mount("/", ""), mount("/home", "")}, {true, true}},
      {"another file system type",
       {mount("/", "/dev/sda1"), mount("/home", "/dev/sda1", true, "xfs")},
       {true, true}},
      {"shorter first whatever the input order",
       {mount("/home", "/dev/sda1"), mount("/", "/dev/sda1")},
       {false, true}},
      {"a sibling path is not nested",
       {mount("/data", "/dev/sdb1"), mount("/data2", "/dev/sdb1")},
       {true, true}},
      {"below a non-root mount",
       {mount("/data", "/dev/sdb1"), mount("/data/a", "/dev/sdb1"),
        mount("/data/a/b", "/dev/sdb1")},
       {true, false, false}},
      {"a device below the outer device",
       {mount("/", "/dev/mapper"), mount("/srv", "/dev/mapper/vg-srv"),
        mount("/x", "/dev/mapperX")},
       {true, false, true}},
      {"an unhealthy outer mount still hides a healthy inner one",
       {mount("/", "/dev/sda1", false), mount("/home", "/dev/sda1")},
       {true, false}},
      {"nothing measured", {}, {}},
  };
  // In the device case, "/srv" on "/dev/mapper/vg-srv" lies below "/dev/mapper" and is hidden.
  // "/x" on "/dev/mapperX" fails the boundary check and stays shown.
  for (const Case& c : cases) {
    EXPECT_THAT(CollapseNestedMounts(c.mounts), ElementsAreArray(c.show)) << c.name;
  }
}

const Settings& settings() {
  // Built once and shared by every test that formats report lines.
  static const Settings s(EnvSettings{}, "1", ExeFacts{}, "web01");
  return s;
}

TEST(AddDiskLinesTest, StatusesAreTheWorstMount) {
  struct Case {
    double used, inodes;
    const char* usage;
    const char* inode_line;
  } cases[] = {
      {80.0, 0, "0 Disk usage /:80.0%", "0 Disk inodes /:0.0%"},
      {80.01, 0, "1 Disk usage /:80.0%", "0 Disk inodes /:0.0%"},
      {90.0, 85, "1 Disk usage /:90.0%", "1 Disk inodes /:85.0%"},
      {90.04, 95, "2 Disk usage /:90.0%", "2 Disk inodes /:95.0%"},
  };
  std::vector<mountProbe> probes = {{"/", "ext4", "/dev/sda1", 0},
                                    {"/data", "xfs", "/dev/sdb1", 1}};
  for (const Case& c : cases) {
    Report report;
    AddDiskLines(report, settings(), {probes[0]}, {DiskUsage{"/", c.used, c.inodes}});
    EXPECT_THAT(testing::StatusLinesOf(report), ElementsAre(c.usage, c.inode_line)) << c.used;
    // Another, healthy disk never lowers the status.
    Report two;
    AddDiskLines(two, settings(), probes,
                 {DiskUsage{"/", c.used, c.inodes}, DiskUsage{"/data", 1, 1}});
    // "/data" at 1% has status 0, and the status is a maximum, so adding it leaves each status
    // unchanged.
    EXPECT_EQ(two.page()[0].Status, report.page()[0].Status);
    EXPECT_EQ(two.page()[1].Status, report.page()[1].Status);
  }
}

TEST(AddDiskLinesTest, OnlyMeasuredAndShownMounts) {
  std::vector<mountProbe> probes = {{"/", "ext4", "/dev/sda1", 0},
                                    {"/home", "ext4", "/dev/sda1", 1},
                                    {"/data", "xfs", "/dev/sdb1", 2},
                                    {"/srv", "xfs", "/dev/sdc1", 3}};
  Report report;
  // /home is nested in /, /data failed, /srv reports no path of its own.
  AddDiskLines(
      report, settings(), probes,
      {DiskUsage{"/", 40, 5}, DiskUsage{"/home", 40, 5}, std::nullopt, DiskUsage{"", 20, 2}});
  EXPECT_THAT(testing::StatusLinesOf(report),
              ElementsAre("0 Disk usage /:40.0% /srv:20.0%", "0 Disk inodes /:5.0% /srv:2.0%"));

  Report none;
  AddDiskLines(none, settings(), probes, {std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // No records at all means neither line is added.
  EXPECT_TRUE(none.page().empty());
}

// Four healthy disks on distinct devices and a network mount, measured on a fake clock with
// a short query deadline.
struct DiskMeterTest : ::testing::Test {
  DiskMeterTest() {
    std::vector<Partition> partitions;
    for (std::string m : {"/", "/a", "/b", "/c", "/mnt/nfs"}) {
      // Devices are "dev" plus the mount point: "dev/a" is not below "dev/" because its character
      // after the base is 'a'. Each disk is therefore shown, although "/a" counts as under "/".
      partitions.push_back(Partition{"dev" + m, m, "ext4"});
      metrics.SetUsage(m, DiskUsage{m, 10, 1});
    }
    metrics.partitions = partitions;
  }
  std::string usageLine() {
    Report report;
    meter.DiskStatus(report, settings());
    return report.page().empty() ? "" : report.page()[0].Value;
  }

  testing::FakeClock clock;
  testing::FakeHostMetrics metrics;
  // The short deadline makes each held query cost real time; the fake clock only drives breaker
  // expiry.
  DiskMeter meter{metrics, clock, std::chrono::milliseconds(400)};
};

TEST_F(DiskMeterTest, AHungQueryIsGivenUpAndItsMountCircuitBroken) {
  metrics.HoldUsage("/mnt/nfs");
  testing::LogCapture log;
  // The cycle waits 400 ms for "/mnt/nfs", gives up, and reports the other four.
  EXPECT_EQ(usageLine(), "/:10.0% /a:10.0% /b:10.0% /c:10.0%");
  EXPECT_EQ(log.Finish(), "disk stat timed out for  /mnt/nfs  — circuit-broken for  10m0s\n");
  // The abandoned thread is kept lingering rather than joined.
  EXPECT_EQ(metrics.UsageWaiting(), 1) << "the query given up on is still waiting";

  // Not asked again while the breaker holds, even once the file system answers.
  metrics.ReleaseUsage();
  // The breaker was set for 600 s on the fake clock, so at 599 s it still holds.
  clock.Advance(std::chrono::seconds(599));
  EXPECT_EQ(usageLine(), "/:10.0% /a:10.0% /b:10.0% /c:10.0%");
  EXPECT_EQ(metrics.UsageCalls("/mnt/nfs"), 1);

  // The answer reaches the meter a moment after the file system gives it.
  clock.Advance(std::chrono::seconds(1));
  // At exactly 600 s the breaker has expired, but the mount is probed again only after a cycle's
  // joinAnswered sees the released query's answer. The test therefore retries until that happens.
  ASSERT_TRUE(testing::eventually(
      [&] { return usageLine() == "/:10.0% /a:10.0% /b:10.0% /c:10.0% /mnt/nfs:10.0%"; }));
  // Exactly one new query is sent once the old one has been joined.
  EXPECT_EQ(metrics.UsageCalls("/mnt/nfs"), 2);
}

TEST_F(DiskMeterTest, AQueryHungPastTheBreakerGetsNoSecondThread) {
  metrics.HoldUsage("/mnt/nfs");
  testing::LogCapture log;
  EXPECT_EQ(usageLine(), "/:10.0% /a:10.0% /b:10.0% /c:10.0%");
  // Each step lets the breaker expire. The still-unanswered query keeps the mount out, so no new
  // thread and no new log line appear.
  for (int period = 1; period <= 3; ++period) {
    clock.Advance(kDiskBreakerTime);
    EXPECT_EQ(usageLine(), "/:10.0% /a:10.0% /b:10.0% /c:10.0%") << period;
  }
  EXPECT_EQ(metrics.UsageCalls("/mnt/nfs"), 1);
  EXPECT_EQ(metrics.UsageWaiting(), 1);
  EXPECT_EQ(log.Finish(), "disk stat timed out for  /mnt/nfs  — circuit-broken for  10m0s\n");

  // Once the hung query answers, the mount is measured again.
  metrics.ReleaseUsage();
  ASSERT_TRUE(testing::eventually(
      [&] { return usageLine() == "/:10.0% /a:10.0% /b:10.0% /c:10.0% /mnt/nfs:10.0%"; }));
  EXPECT_EQ(metrics.UsageCalls("/mnt/nfs"), 2);
}

TEST(DiskMeterLimitTest, AtMostEightQueriesAtOnce) {
  testing::FakeClock clock;
  testing::FakeHostMetrics metrics;
  std::vector<Partition> partitions;
  std::string want;
  // "/d10" starts with "/d1", but the next character is '0', not '/', so none of the eleven mounts
  // nests in another and all are shown.
  for (int i = 0; i < 11; ++i) {
    std::string m = "/d" + std::to_string(i);
    partitions.push_back(Partition{"/dev/sd" + std::to_string(i), m, "xfs"});
    metrics.SetUsage(m, DiskUsage{m, 50, 5});
    metrics.HoldUsage(m);
    want += (i ? " " : "") + m + ":50.0%";
  }
  metrics.partitions = partitions;
  // A deadline no query reaches here: the launcher waits for answers, not for time.
  DiskMeter meter{metrics, clock, std::chrono::seconds(60)};
  Report report;
  // DiskStatus blocks while queries are held, so it runs on its own thread.
  std::thread cycle([&] { meter.DiskStatus(report, settings()); });
  ASSERT_TRUE(testing::eventually([&] { return metrics.UsageWaiting() == 8; }));
  // "/d8" is the ninth mount, so it must wait for one of the first eight queries to settle.
  EXPECT_EQ(metrics.UsageCalls("/d8"), 0);
  // The test relies on this releasing every held query, so that all eleven answer and the cycle
  // ends.
  metrics.ReleaseUsage();
  cycle.join();
  ASSERT_EQ(report.page().size(), 2u);
  EXPECT_EQ(report.page()[0].Value, want);
}

}  // namespace
}  // namespace hivrel
