/*
 * Holds the constant table of environment variables and the two operations over it: reading the
 * settings at start and rendering each variable's help. readInto builds a row from a pointer to an
 * EnvSettings member and a parse function. Templates then give the row an apply function, which
 * assigns only when parsing yields a value, and a default-text function, which formats that member
 * of a default-constructed EnvSettings. Rows made by documented carry only a name and help, so
 * ReadEnvSettings skips them. The table order is the usage order, with the help-less rows last.
 */
#include "config/env_table.h"

#include <charconv>
#include <optional>

#include "config/switches.h"

namespace hivrel {
namespace {

// defaultText picks one overload per field type. Booleans read as on/off, matching the wording of
// the help texts.
std::string shown(bool v) { return v ? "on" : "off"; }
std::string shown(int64_t v) { return std::to_string(v); }
std::string shown(double v) {
  char buf[32];
  // std::to_chars without a precision writes the shortest text that reads back as the same double.
  // For example, 0.5 becomes "0.5" and 60.0 becomes "60", so a whole-number default shows with no
  // decimals.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
std::string shown(const std::string& v) { return v; }
// An unset optional field shows as empty text.
std::string shown(const std::optional<std::string>& v) { return v.value_or(""); }

template <auto field, auto parse>
void applyRule(EnvSettings& settings, std::string_view raw) {
  // When the parser returns no value, the field keeps its initialiser. Unusable input therefore
  // falls back to the default and never fails start-up.
  if (auto value = parse(raw)) settings.*field = std::move(*value);
}

template <auto field>
std::string defaultText() {
  // The shown default is read from a fresh EnvSettings, so it always follows the field's
  // initialiser. Changing an initialiser changes the usage text with it.
  return shown(EnvSettings{}.*field);
}

// A variable read into `field` by `parse`.
template <auto field, auto parse>
constexpr EnvVarRow readInto(std::string_view name, std::string_view help = {}) {
  // field and parse are template arguments, so each row gets its own pair of plain functions.
  // These fit EnvVarRow's function pointers with no captured state.
  return {name, &applyRule<field, parse>, &defaultText<field>, help};
}

// A variable the usage documents but this process does not read at start: the RTT thresholds
// are read by their owner at each use, syslog forwarding does not exist on this platform.
constexpr EnvVarRow documented(std::string_view name, std::string_view help) {
  // Because apply is null, ReadEnvSettings never looks this variable up. Because default_text is
  // null, EnvVarHelp substitutes nothing into its help.
  return {name, nullptr, nullptr, help};
}

using S = EnvSettings;

// The rows with help come first, in the order of the usage text. After the blank line come rows
// whose help is empty. A {default} inside a help text is filled by EnvVarHelp from the row's field
// initialiser.
constexpr EnvVarRow kEnvVars[] = {
    readInto<&S::external, SwitchAC>(  // family A
        "HIVREL_EXTERNAL",
        "external-monitor mode: disable the built-in collect-and-store cycle; the -put path is "
        "the sole writer of this host's report (default {default}; 0 to disable)"),
    readInto<&S::scripts, TrimmedText>(
        "HIVREL_SCRIPTS", "directory of user monitoring scripts (default: <binary dir>/scripts)"),
    readInto<&S::scripts_timeout, ScriptsTimeoutFrom>(
        "HIVREL_SCRIPTS_TIMEOUT", "shared deadline for user scripts, seconds (default {default})"),
    readInto<&S::wsl_distro, TrimmedText>(
        "HIVREL_WSL_DISTRO",
        "WSL distro for shell scripts on Windows (default: default distro; no-op off Windows)"),
    documented("HIVREL_RTT_WARN_MS", "RTT warning threshold, ms (default 10)"),
    documented("HIVREL_RTT_CRIT_MS", "RTT critical threshold, ms (default 50)"),
    documented("HIVREL_RTT_HARD_MS", "RTT flap threshold, ms (default 1000)"),
    readInto<&S::rtt_ttl, PositiveSeconds>(
        "HIVREL_RTT_TTL", "retain a measured peer this long, seconds (default {default})"),
    readInto<&S::rtt_fail_ttl, PositiveSeconds>(
        "HIVREL_RTT_FAIL_TTL", "expiry for RTT failures/spikes, seconds (default {default})"),
    readInto<&S::rtt_synth, SwitchAC>(  // family C
        "HIVREL_RTT_SYNTH",
        "fill unmeasured reverse RTT edges as calculated, dimmed in the latency map (default "
        "{default}; 0 to disable)"),
    readInto<&S::sync_target, SyncTargetFrom>("HIVREL_SYNC_TARGET",
                                              "target sync interval, seconds (default {default})"),
    readInto<&S::net_gate, SwitchAC>(  // family C
        "HIVREL_NETGATE",
        "drop inbound sync connections from hosts not in the host list once joined (default "
        "{default}; 0 to disable)"),
    readInto<&S::minimal, SwitchAC>(  // family A
        "HIVREL_MINIMAL",
        "minimal-memory mode: never store peer blobs, only stub names for hosts it has synced "
        "with; no web portal (5580); default compression level (default {default}; 0 to "
        "disable; incompatible with syslog forwarding)"),
    readInto<&S::mem_max_pct, MemMaxPctFrom>(
        "HIVREL_MEM_MAX_PCT",
        "restart -minimal when process RSS exceeds this percent of system RAM, checked every "
        "60s with 3 consecutive trips required (default {default}; 0/false/off/no/disabled "
        "turns the watchdog off; no-op when already -minimal, which only logs)"),
    readInto<&S::host_id, SwitchBD>(  // family D
        "HIVREL_HOSTID",
        "report the seeder-path NIC hardware identity (Hivrel.NodeID) so renames fold stale "
        "entries (default {default}; 0/false/off/no/disabled turns it off, e.g. for "
        "cloned-image fleets where it could only add noise)"),
    readInto<&S::web_server, SwitchAC>(  // family A
        "HIVREL_WEB_SERVER",
        "serve the local web dashboard on localhost:5580 (default {default}, no exception for "
        "the seeder; -web-server forces on)"),
    readInto<&S::get_server, SwitchAC>(  // family A
        "HIVREL_GET_SERVER",
        "serve local blob retrieval on localhost:5581, the `hivrel -get` backend (default "
        "{default}; -get-server forces on)"),
    readInto<&S::put_server, SwitchAC>(  // family C
        "HIVREL_PUT_SERVER",
        "serve local blob upload on localhost:5582, the `hivrel -put` backend (default "
        "{default}; 0/false/off/no disables unless -put-server is explicitly passed, which wins "
        "either way)"),
    documented("HIVREL_SYSLOG",
               "syslog destination host:port, tcp://host:port udp://host:port or /dev/log "
               "(default disabled; bare host defaults to :514; 0/false/off/no disables; no-op "
               "on Windows)"),
    documented("HIVREL_SYSLOG_LEVEL",
               "syslog severity filter comma list ok,warn,crit,name (default warn,crit; name = "
               "seeder join events seeder-only; name alone = only joins; e.g. warn,crit,name)"),
    documented("HIVREL_SYSLOG_INTERVAL",
               "syslog forwarding interval, seconds (default 60; change/onchange/watch/on-change "
               "for on-change only (no heartbeat, no emit on first poll, emits full filtered "
               "snapshot when store versions or removed set change vs startup snapshot, polled "
               "every 5s; restart required to change mode); 0/false/off/no/disabled disables "
               "all syslog including seeder name joins)"),
    documented("HIVREL_SYSLOG_FACILITY",
               "syslog facility local0..local7, kern, user, etc. (default local0)"),
    documented("HIVREL_SYSLOG_TAG", "syslog tag/program name (default hivrel)"),
    readInto<&S::dict_rebuild, SwitchBD>(  // family B
        "HIVREL_DICT_REBUILD",
        "retrain the compression dictionary one-shot after restart once 10 consecutive "
        "successful outbound syncs and the normal coverage gate both hold (seeder-only; "
        "-dict-force-rebuild forces on; peers without the new dictionary show stale rows until "
        "its dict/ blob arrives)"),
    readInto<&S::test_hosts_refresh, PositiveSeconds>(
        "HIVREL_TEST_HOSTS_REFRESH",
        "seconds between full refreshes of seeded test hosts (default {default})"),
    readInto<&S::debug, DebugWord>(
        "DEBUG", "set to qvt417 for debug tracing (SIGUSR1 toggles it at runtime)"),

    readInto<&S::dict, SwitchBD>("HIVREL_DICT"),  // family D
    readInto<&S::seeder_wait, SeederWaitFrom>("HIVREL_SEEDER_WAIT"),
    readInto<&S::rereg_interval, ReregIntervalFrom>("HIVREL_REREG_INTERVAL"),
    readInto<&S::rm_skew, RmSkewFrom>("HIVREL_RM_SKEW"),
    readInto<&S::rtt_inbound, SwitchAC>("HIVREL_RTT_INBOUND"),  // family C
    readInto<&S::scripts_pool, RawText>("HIVREL_SCRIPTS_POOL"),
    readInto<&S::scripts_reuse, ScriptsReuseFrom>("HIVREL_SCRIPTS_REUSE"),
    readInto<&S::seeder, TrimmedText>("HIVREL_SEEDER"),
    readInto<&S::seeder_addr, TrimmedText>("HIVREL_SEEDER_ADDR"),
    readInto<&S::network_key_file, TrimmedText>("HIVREL_NETWORK_KEY_FILE"),
    readInto<&S::bin_key_file, TrimmedText>("HIVREL_BIN_KEY_FILE"),
    readInto<&S::upgrade_interval, PositiveSeconds>("HIVREL_UPGRADE_INTERVAL"),
};

}  // namespace

// The array converts to a span over the static table, so callers walk every row without copying
// it.
std::span<const EnvVarRow> EnvVarTable() { return kEnvVars; }

std::string EnvVarHelp(const EnvVarRow& row) {
  constexpr std::string_view kPlaceholder = "{default}";
  std::string help(row.help);
  // Only the first {default} is replaced. For example, the sync-target help becomes "target sync
  // interval, seconds (default 60)" given the 60 the tests expect as its initialiser.
  size_t at = help.find(kPlaceholder);
  if (at != std::string::npos && row.default_text != nullptr) {
    help.replace(at, kPlaceholder.size(), row.default_text());
  }
  return help;
}

EnvSettings ReadEnvSettings(const EnvLookup& env) {
  EnvSettings settings;
  for (const EnvVarRow& row : kEnvVars) {
    // Skipping documented-only rows means the lookup runs once per readable row and never for the
    // others.
    if (row.apply == nullptr) continue;
    // A variable that is set but empty still reaches apply. Whether empty text is usable is up to
    // the row's parser.
    if (std::optional<std::string> value = env(row.name)) row.apply(settings, *value);
  }
  return settings;
}

}  // namespace hivrel
