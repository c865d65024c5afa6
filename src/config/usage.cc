#include "config/usage.h"

#include "config/flags.h"

namespace hivrel {
namespace {

constexpr std::string_view kAbout =
    "Hivrel is a peer-to-peer monitoring package\n\nEverything in distributed\n\nThere must be at "
    "least 1 seeder in the network - which acts as the first port of call for all clients and "
    "defines the names in the network.";

constexpr size_t kWrapWidth = 70;
constexpr size_t kContinuationIndent = 25;
constexpr size_t kEnvColumn = 27;
constexpr size_t kDebugColumn = 26;

struct EnvHelp {
  std::string_view name;
  std::string_view help;
};

constexpr EnvHelp kEnvHelp[] = {
    {"HIVREL_EXTERNAL",
     "external-monitor mode: disable the built-in collect-and-store cycle; the -put path is the "
     "sole writer of this host's report (default off; 0 to disable)"},
    {"HIVREL_SCRIPTS", "directory of user monitoring scripts (default: <binary dir>/scripts)"},
    {"HIVREL_SCRIPTS_TIMEOUT", "shared deadline for user scripts, seconds (default 15)"},
    {"HIVREL_WSL_DISTRO",
     "WSL distro for shell scripts on Windows (default: default distro; no-op off Windows)"},
    {"HIVREL_RTT_WARN_MS", "RTT warning threshold, ms (default 10)"},
    {"HIVREL_RTT_CRIT_MS", "RTT critical threshold, ms (default 50)"},
    {"HIVREL_RTT_HARD_MS", "RTT flap threshold, ms (default 1000)"},
    {"HIVREL_RTT_TTL", "retain a measured peer this long, seconds (default 600)"},
    {"HIVREL_RTT_FAIL_TTL", "expiry for RTT failures/spikes, seconds (default 120)"},
    {"HIVREL_RTT_SYNTH",
     "fill unmeasured reverse RTT edges as calculated, dimmed in the latency map (default on; 0 "
     "to disable)"},
    {"HIVREL_SYNC_TARGET", "target sync interval, seconds (default 60)"},
    {"HIVREL_NETGATE",
     "drop inbound sync connections from hosts not in the host list once joined (default on; 0 "
     "to disable)"},
    {"HIVREL_MINIMAL",
     "minimal-memory mode: never store peer blobs, only stub names for hosts it has synced "
     "with; no web portal (5580); default compression level (default off; 0 to disable; "
     "incompatible with syslog forwarding)"},
    {"HIVREL_MEM_MAX_PCT",
     "restart -minimal when process RSS exceeds this percent of system RAM, checked every 60s "
     "with 3 consecutive trips required (default 5; 0/false/off/no/disabled turns the watchdog "
     "off; no-op when already -minimal, which only logs)"},
    {"HIVREL_HOSTID",
     "report the seeder-path NIC hardware identity (Hivrel.NodeID) so renames fold stale "
     "entries (default on; 0/false/off/no/disabled turns it off, e.g. for cloned-image fleets "
     "where it could only add noise)"},
    {"HIVREL_WEB_SERVER",
     "serve the local web dashboard on localhost:5580 (default off, no exception for the "
     "seeder; -web-server forces on)"},
    {"HIVREL_GET_SERVER",
     "serve local blob retrieval on localhost:5581, the `hivrel -get` backend (default off; "
     "-get-server forces on)"},
    {"HIVREL_PUT_SERVER",
     "serve local blob upload on localhost:5582, the `hivrel -put` backend (default on; "
     "0/false/off/no disables unless -put-server is explicitly passed, which wins either way)"},
    {"HIVREL_SYSLOG",
     "syslog destination host:port, tcp://host:port udp://host:port or /dev/log (default "
     "disabled; bare host defaults to :514; 0/false/off/no disables; no-op on Windows)"},
    {"HIVREL_SYSLOG_LEVEL",
     "syslog severity filter comma list ok,warn,crit,name (default warn,crit; name = seeder "
     "join events seeder-only; name alone = only joins; e.g. warn,crit,name)"},
    {"HIVREL_SYSLOG_INTERVAL",
     "syslog forwarding interval, seconds (default 60; change/onchange/watch/on-change for "
     "on-change only (no heartbeat, no emit on first poll, emits full filtered snapshot when "
     "store versions or removed set change vs startup snapshot, polled every 5s; restart "
     "required to change mode); 0/false/off/no/disabled disables all syslog including seeder "
     "name joins)"},
    {"HIVREL_SYSLOG_FACILITY", "syslog facility local0..local7, kern, user, etc. (default local0)"},
    {"HIVREL_SYSLOG_TAG", "syslog tag/program name (default hivrel)"},
    {"HIVREL_DICT_REBUILD",
     "retrain the compression dictionary one-shot after restart once 10 consecutive successful "
     "outbound syncs and the normal coverage gate both hold (seeder-only; -dict-force-rebuild "
     "forces on; peers without the new dictionary show stale rows until its dict/ blob "
     "arrives)"},
    {"HIVREL_TEST_HOSTS_REFRESH",
     "seconds between full refreshes of seeded test hosts (default 60)"},
    {"DEBUG", "set to qvt417 for debug tracing (SIGUSR1 toggles it at runtime)"},
};

constexpr std::string_view kTestHostsDebugHelp =
    "seed N synthetic hosts (fake-<hostname>-1..fake-<hostname>-N) with generated reports for "
    "fleet-scale testing. Seeded hosts are dashboard-visible but never dialed by sync; each "
    "test's status mirrors the local host's report.";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = s.find(from, pos);
    out.append(s.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

void appendFlag(std::string& out, const FlagDef& def) {
  std::string help(def.help);
  std::string word;
  size_t open = help.find('`');
  size_t close = open == std::string::npos ? open : help.find('`', open + 1);
  if (close != std::string::npos) {
    // The back-quoted word names the value; the quotes themselves are dropped.
    word = help.substr(open + 1, close - open - 1);
    help = help.substr(0, open) + word + help.substr(close + 1);
  } else if (def.kind == FlagKind::kString) {
    word = "string";
  } else if (def.kind == FlagKind::kInt) {
    word = "int";
  }
  out.append("  -").append(def.name);
  if (!word.empty()) out.append(" ").append(word);
  out.append("\n    \t").append(replaceAll(help, "\n", "\n    \t"));
  bool zero = def.default_value.empty() || def.default_value == "false" || def.default_value == "0";
  if (!zero) out.append(" (default ").append(def.default_value).append(")");
  out.push_back('\n');
}

}  // namespace

std::string WrapEntry(std::string_view lead, size_t column, std::string_view text, size_t indent,
                      size_t width) {
  std::string out;
  std::string line(lead);
  line.append(line.size() < column ? column - line.size() : 1, ' ');
  bool line_has_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (line_has_word && line.size() + 1 + word.size() > width) {
      out.append(line).push_back('\n');
      line.assign(indent, ' ');
      line_has_word = false;
    }
    if (line_has_word) line.push_back(' ');
    line.append(word);
    line_has_word = true;
  }
  out.append(line).push_back('\n');
  return out;
}

std::string UsageText(std::string_view program) {
  std::string p(program);
  std::string out = "Usage of " + p + ":\n\n" + std::string(kAbout) + "\n\n";
  for (const FlagDef& def : DaemonFlags()) appendFlag(out, def);

  out.append("\nCommands:\n\n");
  out.append("  " + p + " status <host> ok|warn|crit <test> <comment>\n");
  out.append(
      "        Print one report-format line and exit without starting the\n"
      "        daemon. Used by user scripts to report a check for a host;\n"
      "        all fields are required.\n");
  out.append("  " + p + " test <script>\n");
  out.append(
      "        Run one user script in the same environment the daemon uses\n"
      "        (env, common.sh prelude, timeout, parsing) and print its\n"
      "        report lines as BLOBHOST HOST STATUS TEST VALUE TSV on\n"
      "        stdout: the blob hostent that would hold each line, then\n"
      "        the subject host it refers to. A bare name\n"
      "        is looked up in the scripts directory, a path with a slash\n"
      "        runs directly. Exit 0 = all OK, 1 = any WARN, 2 = any CRIT,\n"
      "        3 = harness failure.\n");

  out.append("\nEnvironment:\n\n");
  for (const EnvHelp& env : kEnvHelp) {
    out.append(WrapEntry("  " + std::string(env.name), kEnvColumn, env.help, kContinuationIndent,
                         kWrapWidth));
  }
  out.append("\nSet for user scripts: HIVREL_BIN, HIVREL_HOST,\nHIVREL_VERSION, HIVREL_SCRIPTS.\n");
  out.append("\nDebug:\n\n");
  out.append(WrapEntry("  -test_hosts=N", kDebugColumn, kTestHostsDebugHelp, kContinuationIndent,
                       kWrapWidth));
  return out;
}

}  // namespace hivrel
