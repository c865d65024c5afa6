/*
 * Builds deterministic test inputs. RealisticReport draws every varying value from a Mersenne
 * Twister seeded by host and seed. It writes tab-separated "host, status, test, value" lines
 * through `line`, with statuses derived from the drawn values. VersionListLike writes
 * varint-prefixed keys through `appendUvarint`, and Noise fills bytes from a fixed-state xorshift.
 */
#include "testing/report_fixtures.h"

#include <cstdio>
#include <random>

namespace hivrel::testing {
namespace {

// Always passes three doubles; snprintf ignores the ones the format does not use. Output longer
// than 127 characters is cut.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

void line(std::string& out, const std::string& host, int status, const std::string& test,
          const std::string& value) {
  out += host + "\t" + std::to_string(status) + "\t" + test + "\t" + value + "\n";
}

// Writes seven bits per byte, low bits first, with the high bit set on every byte but the last.
// For example, 300 becomes 0xAC then 0x02.
void appendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::string RealisticReport(int host_index, uint32_t seed) {
  // The same host index and seed always yield the same text, because the engine's whole state
  // comes from them.
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(host_index));
  std::uniform_real_distribution<double> pct(1, 99), load(0, 8), temp(30, 70);
  char name[32];
  // Pads to three digits, so host 7 is "web007"; indices from 1000 up get four digits.
  std::snprintf(name, sizeof name, "web%03d", host_index);
  std::string h = name, out;
  line(out, h, 0, "Hivrel.Version", "1794394319");
  line(out, h, 0, "Binary", "hivrel");
  line(out, h, 0, "Uptime",
       std::to_string(rng() % 90) + " days, " + std::to_string(rng() % 24) + " hours");
  double t = temp(rng);
  // Status 2 above 65 degrees, 1 above 55, else 0; a draw of 60.0 gives 1.
  line(out, h, t > 65 ? 2 : t > 55 ? 1 : 0, "CpuTemp", format("%.1f", t));
  line(out, h, 0, "CPUS", std::to_string(4 << (rng() % 4)));
  line(out, h, 0, "Cores", std::to_string(2 << (rng() % 4)));
  line(out, h, 0, "Mhz",
       format("%.0f %.0f %.0f", 800 + rng() % 400, 2000 + rng() % 800, 3400 + rng() % 600));
  // Each fixed entry is split at its tab into test name and value.
  for (const char* fixed : {"GPUS\t0", "GPUType\tNone", "ZPools\t0", "ZPoolHealth\tNone",
                            "MDArrays\t0", "MDHealth\tNone"}) {
    std::string f = fixed;
    line(out, h, 0, f.substr(0, f.find('\t')), f.substr(f.find('\t') + 1));
  }
  line(out, h, 0, "OS", "linux");
  line(out, h, 0, "Platform", "debian");
  line(out, h, 0, "PlatformVersion", "12.8");
  line(out, h, 0, "KernelVersion", "6.1.0-" + std::to_string(20 + rng() % 10) + "-amd64");
  line(out, h, 0, "KernelArch", "x86_64");
  line(out, h, 0, "LoadAverages", format("%0.2f %0.2f %0.2f", load(rng), load(rng), load(rng)));
  line(out, h, 0, "TotalMemory", std::to_string(8 << (rng() % 5)) + "GB");
  double used = pct(rng);
  line(out, h, 0, "UsedMemory", format("%.1f%%", used));
  // The status follows the remaining percentage. With 85% used, 15% is left, which is below 20 but
  // not 10, so the status is 1.
  line(out, h,
       100 - used < 10   ? 2
       : 100 - used < 20 ? 1
                         : 0,
       "AvailableMemory", format("%.1f%%", 100 - used));
  double d1 = pct(rng), d2 = pct(rng);
  // Only the / and /var draws set the status; the third draw for /boot never does. Either above 90
  // gives 2, and either above 80 gives 1.
  line(out, h,
       d1 > 90 || d2 > 90   ? 2
       : d1 > 80 || d2 > 80 ? 1
                            : 0,
       "Disk usage", format("/:%.1f%% /var:%.1f%% /boot:%.1f%%", d1, d2, pct(rng)));
  line(out, h, 0, "Disk inodes",
       format("/:%.1f%% /var:%.1f%% /boot:%.1f%%", pct(rng) / 4, pct(rng) / 4, pct(rng) / 9));
  // The last octet runs 1 to 250 and the third counts blocks of 250 hosts, so host 251 gets
  // 10.1.1.2.
  line(out, h, 0, "Interfaces",
       "eth0:10.1." + std::to_string(host_index / 250) + "." +
           std::to_string(host_index % 250 + 1) + "/24:up:1000Mb lo:127.0.0.1/8:up");
  line(out, h, 0, "Network", format("rx %.1fMB tx %.1fMB", load(rng) * 100, load(rng) * 50));
  line(out, h, 0, "NetRate", format("rx %.1fKB/s tx %.1fKB/s", load(rng) * 300, load(rng) * 120));
  line(out, h, 0, "Hivrel.NodeID", format("mac:%08x%08x", rng(), rng()));
  for (const char* stat : {"StoreHosts", "StoreDialable", "StoreMinimal", "StoreKeys", "StoreStubs",
                           "StoreMeta", "StoreRemoved"}) {
    line(out, h, 0, std::string("Hivrel.") + stat, std::to_string(rng() % 2000));
  }
  line(out, h, 0, "Hivrel.StoreBlobs",
       std::to_string(1000 + rng() % 900) + " (" + std::to_string(2 + rng() % 3) + ".1MB)");
  line(out, h, 0, "Hivrel.StoreBins", "1 (9.4MB)");
  line(out, h, 0, "Hivrel.StoreRTT",
       std::to_string(rng() % 64) + " hosts (" + std::to_string(rng() % 4000) + " samples)");
  for (const char* mem : {"MemHeap", "MemSys", "MemReleased", "MemStacks"}) {
    line(out, h, 0, std::string("Hivrel.") + mem, format("%.1fMB", load(rng) * 3));
  }
  line(out, h, 0, "Hivrel.Tasks", std::to_string(12 + rng() % 20));
  line(out, h, 0, "Hivrel.HeapObjects", std::to_string(20000 + rng() % 50000));
  line(out, h, 0, "Hivrel.Dict", "3f2a91c0 (12.3KB)");
  line(out, h, 0, "Hivrel.SyncSent",
       std::to_string(rng() % 200) + " (" + std::to_string(rng() % 900) + "KB)");
  line(out, h, 0, "Hivrel.SyncRecv",
       std::to_string(rng() % 200) + " (" + std::to_string(rng() % 900) + "KB)");
  line(out, h, 0, "Hivrel.SyncSessions", std::to_string(rng() % 9));
  std::string rtt;
  // Builds 24 two-digit uppercase hex codes, each from 1 to 60, giving 48 characters.
  for (int i = 0; i < 24; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(rng() % 60 + 1));
    rtt += code;
  }
  line(out, h, 0, "RTT", rtt);
  // About one host in ten gets status 1 here, and about one in twenty gets status 2 on the backup
  // line below.
  line(out, h, rng() % 10 == 0 ? 1 : 0, "ntp", format("offset %.3fms", load(rng) - 4));
  line(out, h, 0, "nginx", "active " + std::to_string(rng() % 500) + " connections");
  line(out, h, rng() % 20 == 0 ? 2 : 0, "backup",
       "last run " + std::to_string(rng() % 30) + "h ago");
  return out;
}

// Host indices run from 0 to count-1 under the same seed; a count of zero or less gives an empty
// vector.
std::vector<std::string> RealisticReports(int count, uint32_t seed) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(RealisticReport(i, seed));
  return out;
}

std::string VersionListLike(int keys, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < keys; ++i) {
    char key[48];
    // Every seventh key, starting at 0, is a "db" key; `n` is the key's written length, used both
    // as the length varint and for the append.
    int n = std::snprintf(key, sizeof key, "%s%05d.dc%d.example.lan", i % 7 == 0 ? "db" : "web", i,
                          static_cast<int>(rng() % 4));
    // Each version sits up to 3599 below the fixed constant.
    appendUvarint(out, 1794394319u - rng() % 3600);
    appendUvarint(out, static_cast<uint64_t>(n));
    out.append(key, static_cast<size_t>(n));
  }
  return out;
}

// The state starts from the same constant on every call, so Noise(n) is always a prefix of
// Noise(m) for any m above n.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace hivrel::testing
