// The host metrics' /proc, /sys and /etc parsers on any text: none fails, what each keeps
// holds its rules, and a mount point or device of any bytes, escaped as the kernel writes the
// mount table, reads back unchanged.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/proc_parsers.h"

namespace {

// The kernel's mount table form: blank, tab, newline and backslash as three octal digits.
std::string escapeMountField(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  std::vector<CpuinfoProcessor> cpus = ParseCpuinfo(text);
  FUZZ_CHECK(cpus.size() <= lines);
  FUZZ_CHECK(static_cast<size_t>(CountPhysicalCores(cpus)) <= cpus.size());

  Result<VirtualMemory> mem = ParseMeminfo(text);
  if (mem && mem->total > 0 && mem->available <= mem->total) {
    FUZZ_CHECK(mem->used_percent >= 0 && mem->used_percent <= 100);
  }
  (void)ParseLoadavg(text);
  (void)ParseUptime(text);
  (void)ParseOsRelease(text);
  (void)ParseScalingFreqMhz(text);
  (void)ParseMillidegrees(text);
  FUZZ_CHECK(ParseStatusThreads(text) >= 1);
  (void)ParseStatmResidentPages(text);

  std::string key = SensorKey(text, text);
  FUZZ_CHECK(key.find(' ') == std::string::npos);
  FUZZ_CHECK(std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));

  for (const NetIOCounters& c : ParseNetDev(text)) {
    FUZZ_CHECK(c.name.find(':') == std::string::npos);
  }

  const std::vector<std::string> types = {"ext4", "fuseblk"};
  std::vector<Partition> parts = ParseMountinfo(text, types);
  FUZZ_CHECK(parts.size() <= lines);
  for (const Partition& p : parts) {
    FUZZ_CHECK(!p.device.empty() && !p.mountpoint.empty());
    std::string_view base = std::string_view(p.fstype).substr(0, p.fstype.find('.'));
    FUZZ_CHECK(base == "ext4" || base == "fuseblk");
  }

  std::string mountpoint = "/" + std::string(text);
  std::string line = "36 35 98:0 / " + escapeMountField(mountpoint) + " rw shared:1 - ext4 " +
                     escapeMountField(mountpoint) + " rw\n";
  std::vector<Partition> one = ParseMountinfo(line, types);
  FUZZ_CHECK(one.size() == 1);
  FUZZ_CHECK(one[0].mountpoint == mountpoint && one[0].device == mountpoint);
  return 0;
}
