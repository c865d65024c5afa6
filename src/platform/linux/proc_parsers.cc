/*
 * Cursor helpers over string_view that split lines and blank-separated fields off the front of a
 * text, used by parsers of /proc, /sys and /etc contents. Each parser walks the whole text with
 * nextLine, picks values by key with splitColon or by position with nextField, and converts
 * numbers through parseU64, ParseInt64 or ParseReal. None of them touches the file system.
 * Unusable lines are mostly skipped, while the load average, memory and uptime parsers return an
 * ErrorKind::kInvalidInput error.
 */
#include "platform/linux/proc_parsers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/text.h"

namespace hivrel {
namespace {

constexpr std::string_view kBlanks = " \t\n";

// Splits the next line off `rest`, without its newline.
std::string_view nextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // Without a newline the whole rest is the line and rest becomes empty, so an unterminated last
  // line is still returned; "a\n" yields "a" and leaves rest empty, so no extra empty line
  // follows.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// Splits the next run of non-blank bytes off `rest`; empty when none is left.
std::string_view nextField(std::string_view& rest) {
  size_t start = rest.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  size_t end = rest.find_first_of(kBlanks, start);
  std::string_view field = rest.substr(start, end - start);
  // rest keeps the blank that ended the field; the next call skips it again.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return field;
}

// Kernel counters reach the full unsigned 64-bit range, past what ParseInt64 takes.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at anything that is not a digit, including a trailing newline or a sign, and
  // the end check then rejects the whole string; values past 2^64-1 fail with result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int parseIntOr(std::string_view s, int fallback) {
  std::optional<int64_t> v = ParseInt64(s);
  // Any text ParseInt64 rejects gives the caller's fallback.
  return v ? static_cast<int>(*v) : fallback;
}

// "key : value" with both sides trimmed; empty key when the line has no colon.
std::pair<std::string_view, std::string_view> splitColon(std::string_view line) {
  size_t colon = line.find(':');
  // An empty key matches none of the keys the parsers compare against, so such lines are passed
  // over.
  if (colon == std::string_view::npos) return {};
  return {TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1))};
}

// os-release values are shell words: quotes removed, and inside double quotes a backslash
// escapes the characters the shell would otherwise interpret.
std::string unquoteShell(std::string_view v) {
  // A value shorter than two bytes or not wrapped in one matching pair of quotes is returned as
  // is; e.g. "a' keeps both quotes.
  if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) {
    return std::string(v);
  }
  char quote = v.front();
  v = v.substr(1, v.size() - 2);
  // Inside single quotes nothing is escaped.
  if (quote == '\'') return std::string(v);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() &&
        std::string_view("$`\"\\").find(v[i + 1]) != std::string_view::npos) {
      ++i;
    }
    out += v[i];
  }
  return out;
}

// The mount table writes blanks, tabs, newlines and backslashes as three-digit octal escapes.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit is limited to 0-3 so the value fits a byte, and all three digits must exist;
    // e.g. \040 gives 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A FUSE mount shows as "fuse.<subtype>": the kernel type is the part before the dot.
bool isDeviceType(std::string_view fstype, const std::vector<std::string>& device_types) {
  // A type without a dot is kept whole, because find returns npos and substr then takes
  // everything; e.g. fuse.sshfs gives fuse, ext4 stays ext4.
  std::string_view base = fstype.substr(0, fstype.find('.'));
  return std::find(device_types.begin(), device_types.end(), base) != device_types.end();
}

}  // namespace

std::vector<CpuinfoProcessor> ParseCpuinfo(std::string_view text) {
  std::vector<CpuinfoProcessor> out;
  while (!text.empty()) {
    auto [key, value] = splitColon(nextLine(text));
    if (key == "processor") {
      // A processor number that does not parse falls back to the block's position; e.g. the third
      // block gets 2.
      int number = parseIntOr(value, static_cast<int>(out.size()));
      // The "processor" line opens the block and carries no other key.
      out.emplace_back().processor = number;
      continue;
    }
    if (out.empty()) continue;
    CpuinfoProcessor& p = out.back();
    if (key == "cpu MHz") {
      p.mhz = ParseReal(value);
    } else if (key == "cpu cores") {
      p.cores = parseIntOr(value, 0);
    } else if (key == "physical id") {
      p.physical_id = parseIntOr(value, -1);
    } else if (key == "core id") {
      p.core_id = parseIntOr(value, -1);
    }
  }
  return out;
}

int CountPhysicalCores(const std::vector<CpuinfoProcessor>& processors) {
  std::vector<std::pair<int, int>> cores;
  for (const CpuinfoProcessor& p : processors) {
    // Blocks lacking either id are left out, so a text without topology lines gives 0.
    if (p.physical_id >= 0 && p.core_id >= 0) cores.emplace_back(p.physical_id, p.core_id);
  }
  std::sort(cores.begin(), cores.end());
  // Sorting brings equal pairs together for unique; e.g. two hyperthreads on (0,0) plus one on
  // (0,1) give 2.
  return static_cast<int>(std::unique(cores.begin(), cores.end()) - cores.begin());
}

std::optional<double> ParseScalingFreqMhz(std::string_view text) {
  std::optional<uint64_t> khz = parseU64(TrimSpace(text));
  if (!khz) return std::nullopt;
  // e.g. 2400000 kHz gives 2400.0 MHz.
  return static_cast<double>(*khz) / 1000.0;
}

Result<LoadAverages> ParseLoadavg(std::string_view text) {
  // Only the first three blank-separated fields are read; the rest of the line is ignored.
  std::optional<double> one = ParseReal(nextField(text));
  std::optional<double> five = ParseReal(nextField(text));
  std::optional<double> fifteen = ParseReal(nextField(text));
  if (!one || !five || !fifteen) {
    return Error("malformed /proc/loadavg", ErrorKind::kInvalidInput);
  }
  return LoadAverages{.one = *one, .five = *five, .fifteen = *fifteen};
}

Result<VirtualMemory> ParseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, available;
  // Reading stops as soon as both keys have been seen.
  while (!text.empty() && !(total && available)) {
    auto [key, value] = splitColon(nextLine(text));
    if (key != "MemTotal" && key != "MemAvailable") continue;
    // The value is "<number> kB"; nextField takes the number and leaves the unit.
    std::optional<uint64_t> kb = parseU64(nextField(value));
    if (!kb) {
      return Error("malformed " + std::string(key) + " in /proc/meminfo", ErrorKind::kInvalidInput);
    }
    (key == "MemTotal" ? total : available) = *kb * 1024;
  }
  if (!total) return Error("no MemTotal in /proc/meminfo", ErrorKind::kInvalidInput);
  if (!available) return Error("no MemAvailable in /proc/meminfo", ErrorKind::kInvalidInput);
  VirtualMemory m{.total = *total, .available = *available};
  // With a MemTotal of 0 the division is skipped, and used_percent keeps its default.
  if (m.total > 0) {
    // e.g. a total of 8 GiB with 2 GiB available gives 75.0.
    m.used_percent = (static_cast<double>(m.total) - static_cast<double>(m.available)) * 100 /
                     static_cast<double>(m.total);
  }
  return m;
}

Result<uint64_t> ParseUptime(std::string_view text) {
  std::optional<double> seconds = ParseReal(nextField(text));
  // Below 2^64, so the conversion to whole seconds is defined.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 18446744073709551616.0) {
    return Error("malformed /proc/uptime", ErrorKind::kInvalidInput);
  }
  // The fraction is truncated; e.g. 12345.67 gives 12345.
  return static_cast<uint64_t>(*seconds);
}

OsRelease ParseOsRelease(std::string_view text) {
  OsRelease out;
  bool has_id = false;
  while (!text.empty()) {
    std::string_view line = TrimSpace(nextLine(text));
    size_t eq = line.find('=');
    // Comment lines and lines without '=' are skipped. The key is not trimmed, so "ID =x" does not
    // count as ID.
    if (line.starts_with('#') || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key == "ID") {
      // When a key repeats, the later value wins.
      out.id = unquoteShell(line.substr(eq + 1));
      has_id = true;
    } else if (key == "VERSION_ID") {
      out.version_id = unquoteShell(line.substr(eq + 1));
    }
  }
  // The file format's own default for a distribution that does not name itself.
  if (!has_id) out.id = "linux";
  return out;
}

std::vector<std::string> ParseDeviceFilesystems(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // Only lines beginning with "nodev" are dropped; the others carry leading blanks that
    // TrimSpace removes.
    if (line.starts_with("nodev")) continue;
    std::string_view type = TrimSpace(line);
    if (!type.empty()) out.emplace_back(type);
  }
  return out;
}

std::vector<Partition> ParseMountinfo(std::string_view text,
                                      const std::vector<std::string>& device_types) {
  std::vector<Partition> out;
  while (!text.empty()) {
    // id, parent, major:minor, root, mount point, options, optional fields up to "-", then
    // file system type, mount source, super block options.
    std::string_view rest = nextLine(text);
    // Skips the id, parent, major:minor and root fields.
    for (int i = 0; i < 4; ++i) nextField(rest);
    std::string_view mountpoint = nextField(rest);
    nextField(rest);
    std::string_view field = nextField(rest);
    while (!field.empty() && field != "-") field = nextField(rest);
    std::string_view fstype = nextField(rest);
    std::string_view source = nextField(rest);
    if (source.empty() || mountpoint.empty() || !isDeviceType(fstype, device_types)) continue;
    // Unescaping happens after splitting, because escaped blanks are what kept each path within
    // one field.
    out.push_back(Partition{.device = unescapeOctal(source),
                            .mountpoint = unescapeOctal(mountpoint),
                            .fstype = std::string(fstype)});
  }
  return out;
}

std::vector<NetIOCounters> ParseNetDev(std::string_view text) {
  std::vector<NetIOCounters> out;
  while (!text.empty()) {
    // The two header lines have no colon; the counters follow "name:", sometimes unspaced.
    std::string_view line = nextLine(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    // rest starts right after the colon, so an unspaced "eth0:123" still yields 123 as received
    // bytes.
    std::optional<uint64_t> recv = parseU64(nextField(rest));
    // Skips the seven other receive columns, so the next field is the first transmit column, sent
    // bytes.
    for (int i = 0; i < 7; ++i) nextField(rest);
    std::optional<uint64_t> sent = parseU64(nextField(rest));
    // A line with a missing or non-numeric counter is skipped.
    if (!recv || !sent) continue;
    out.push_back(NetIOCounters{.name = std::string(TrimSpace(line.substr(0, colon))),
                                .bytes_recv = *recv,
                                .bytes_sent = *sent});
  }
  return out;
}

std::string SensorKey(std::string_view chip, std::string_view label) {
  std::string key(chip);
  if (!label.empty()) {
    key += '_';
    key += label;
  }
  key = ToLowerAscii(key);
  // e.g. chip "coretemp" with label "Package id 0" gives coretemp_package_id_0.
  std::replace_if(
      key.begin(), key.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
  return key;
}

std::optional<double> ParseMillidegrees(std::string_view text) {
  // Signed, so readings below zero parse; e.g. -5500 gives -5.5.
  std::optional<int64_t> milli = ParseInt64(TrimSpace(text));
  if (!milli) return std::nullopt;
  return static_cast<double>(*milli) / 1000.0;
}

uint64_t ParseStatusThreads(std::string_view text) {
  while (!text.empty()) {
    auto [key, value] = splitColon(nextLine(text));
    // A missing or unparsable count, and a count of 0, all give 1.
    if (key == "Threads") return std::max<uint64_t>(1, parseU64(value).value_or(1));
  }
  return 1;
}

std::optional<uint64_t> ParseStatmResidentPages(std::string_view text) {
  // Drops the first field; the second is the resident size counted in pages, not bytes.
  nextField(text);
  return parseU64(nextField(text));
}

}  // namespace hivrel
