// The watch cycle of a real daemon on this machine: its first cycle publishes every system
// line the machine can give, well formed and in order, with the lines of its check scripts
// and plugins, read back through -get: a foreign host named by the test's hosts file, a script
// that floods its output, and one that hangs with a child past the deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"

namespace hivrel {
namespace {

struct Row {
  std::string host, status, test, value;
};

std::vector<Row> rowsOf(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Row r;
    std::istringstream f(line);
    std::getline(f, r.host, '\t');
    std::getline(f, r.status, '\t');
    std::getline(f, r.test, '\t');
    std::getline(f, r.value);
    rows.push_back(r);
  }
  return rows;
}

// The system lines in report order, with the form of their values; `always` lines are in
// every report this machine can make.
struct Expect {
  const char* test;
  const char* value;
  bool always;
};
const Expect kSystemLines[] = {
    {"Hivrel.Version", R"(\d+)", true},
    {"Binary", "hivrel", true},
    {"Uptime", R"((\d+years )?(\d+days )?\d+:\d\d:\d\d)", true},
    {"CpuTemp", R"(Unknown|\d+\.\d)", true},
    {"CPUS", R"([1-9]\d*)", true},
    {"Cores", R"([1-9]\d*)", true},
    {"Mhz", R"(\d+ \d+ \d+)", false},
    {"GPUS", "0", true},
    {"GPUType", "None", true},
    {"ZPools", "0", true},
    {"ZPoolHealth", "None", true},
    {"MDArrays", "0", true},
    {"MDHealth", "None", true},
    {"OS", "linux", true},
    {"Platform", R"(\S+)", true},
    {"PlatformVersion", R"(.*)", true},
    {"KernelVersion", R"(\S+)", true},
    {"KernelArch", R"(\S+)", true},
    {"LoadAverages", R"(\d+\.\d\d \d+\.\d\d \d+\.\d\d)", true},
    {"TotalMemory", R"(\d+(\.\d)?[KMGTPE]?B)", true},
    {"UsedMemory", R"(\d+\.\d%)", true},
    {"AvailableMemory", R"(\d+\.\d%)", true},
    {"Disk usage", R"((\S+:\d+\.\d% ?)+)", false},
    {"Disk inodes", R"((\S+:\d+\.\d% ?)+)", false},
    {"Hivrel.NodeID", R"(.+)", false},
    {"Hivrel.StoreHosts", "1", true},
    {"Hivrel.StoreDialable", R"(\d+)", true},
    {"Hivrel.StoreMinimal", "0", true},
    {"Hivrel.StoreKeys", R"(\d+)", true},
    {"Hivrel.StoreStubs", R"(\d+)", true},
    {"Hivrel.StoreBlobs", R"(\d+ \(\d+(\.\d)?[KMGTPE]?B\))", true},
    {"Hivrel.StoreBins", R"(\d+ \(\d+(\.\d)?[KMGTPE]?B\))", true},
    {"Hivrel.StoreMeta", R"(\d+)", true},
    {"Hivrel.StoreRemoved", "0", true},
    {"Hivrel.StoreRTT", R"(\d+ hosts \(\d+ samples\))", true},
    {"Hivrel.MemHeap", R"(\d+(\.\d)?[KMGTPE]?B)", true},
    {"Hivrel.MemSys", R"(\d+(\.\d)?[KMGTPE]?B)", true},
    {"Hivrel.MemReleased", R"(\d+(\.\d)?[KMGTPE]?B)", true},
    {"Hivrel.MemStacks", R"(\d+(\.\d)?[KMGTPE]?B)", true},
    {"Hivrel.Threads", R"([1-9]\d*)", true},
    {"Hivrel.HeapObjects", R"(\d+)", true},
    {"Hivrel.SyncSent", R"(\d+ \(\d+(\.\d)?[KMGTPE]?B\))", true},
    {"Hivrel.SyncRecv", R"(\d+ \(\d+(\.\d)?[KMGTPE]?B\))", true},
    {"Hivrel.SyncSessions", R"(\d+)", true},
};

TEST(WatchIntegrationTest, FirstCyclePublishesSystemScriptAndPluginLines) {
  if (!namespacesAvailable()) GTEST_SKIP() << "needs root, unshare, nsenter and ip";
  testing::TempDir dir, aside;
  std::string hosts = aside.write("hosts", "127.0.0.1 localhost\n10.99.0.7 printer01\n");
  std::string pid_file = aside.path() + "/hang.pid";
  std::map<std::string, std::string> scripts = {
      {"disk.sh", "#!/bin/sh\nprintf 'OK\\tweb01\\tdisk\\t42%%\\n'\n"},
      {"foreign.sh", "#!/bin/sh\nprintf 'OK\\t10.99.0.7\\tping\\tup\\n'\n"},
      {"flood.sh",
       "#!/bin/sh\nprintf 'OK\\tweb01\\tflood\\tfirst\\n'\n"
       "head -c 5000000 /dev/zero | tr '\\0' x\n"},
      {"hang.sh", "#!/bin/sh\nsleep 300 &\necho $! >" + pid_file +
                      "\nprintf 'OK\\tweb01\\thang\\tstarted\\n'\nsleep 300\n"},
  };
  for (const auto& [name, text] : scripts) chmod(dir.write(name, text).c_str(), 0755);
  const std::string plugin = "/usr/lib/nagios/plugins/check_procs";
  bool have_plugin = access(plugin.c_str(), X_OK) == 0;
  if (have_plugin) {
    mkdir((dir.path() + "/nagios").c_str(), 0755);
    ASSERT_EQ(symlink(plugin.c_str(), (dir.path() + "/nagios/check_procs").c_str()), 0);
  }

  Daemon d({"-get-server"}, {{"HIVREL_SCRIPTS", dir.path()}, {"HIVREL_SCRIPTS_TIMEOUT", "2"}},
           hosts);
  ASSERT_TRUE(d.started()) << d.log("");
  ASSERT_TRUE(d.awaitPort(5581));
  // The start-up report has no sync lines; the first cycle's has them.
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) {
    rows = rowsOf(d.client({"-get", "web01"}).out);
    bool cycled = false;
    for (const Row& r : rows) cycled |= r.test == "Hivrel.SyncSessions";
    if (cycled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::map<std::string, size_t> position;
  std::vector<std::string> texts;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    texts.push_back(r.host + "|" + r.status + "|" + r.test + "|" + r.value);
    if (r.test != "ping") EXPECT_EQ(r.host, "web01") << r.test;
    position.emplace(r.test, i);
  }
  auto has = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  size_t last = 0;
  for (const Expect& e : kSystemLines) {
    auto it = position.find(e.test);
    if (it == position.end()) {
      EXPECT_FALSE(e.always) << "missing " << e.test;
      continue;
    }
    const Row& r = rows[it->second];
    EXPECT_TRUE(std::regex_match(r.value, std::regex(e.value))) << e.test << ": " << r.value;
    EXPECT_GE(it->second, last) << e.test << " out of order";
    last = it->second;
  }
  // Only the loopback interface here: no interface lines; no peers: no RTT line.
  EXPECT_FALSE(position.contains("Interfaces"));
  EXPECT_FALSE(position.contains("RTT"));

  EXPECT_TRUE(has("printer01|0|ping|up"));
  // The flood is cut at its capture and does not hold the batch up.
  EXPECT_TRUE(has("web01|0|flood|first"));
  EXPECT_FALSE(has("web01|1|flood|flood.sh: timed out"));
  // The hanging script keeps what it printed, times out, and its child dies with it.
  EXPECT_TRUE(has("web01|0|hang|started"));
  EXPECT_TRUE(has("web01|1|hang|hang.sh: timed out"));
  std::ifstream pid_in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(pid_in >> child);
  EXPECT_TRUE(testing::ProcessEnds(child));

  ASSERT_TRUE(position.contains("disk"));
  EXPECT_EQ(rows[position["disk"]].status, "0");
  EXPECT_EQ(rows[position["disk"]].value, "42%");
  if (have_plugin) {
    ASSERT_TRUE(position.contains("check_procs"));
    EXPECT_EQ(rows[position["check_procs"]].status, "0");
    EXPECT_TRUE(std::regex_match(rows[position["check_procs"]].value,
                                 std::regex(R"(PROCS OK: \d+ process(es)?)")))
        << rows[position["check_procs"]].value;
  }
}

}  // namespace
}  // namespace hivrel
