#include "config/settings.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "config/switches.h"

namespace hivrel {
namespace {

using Raw = std::optional<std::string_view>;

std::string trimmed(Raw raw) { return raw ? std::string(TrimSpace(*raw)) : std::string(); }

constexpr EnvVarRow kEnvVars[] = {
    {"DEBUG",
     [](EnvSettings& s, Raw v) { s.debug = v && DebugSwitchFromEnv(std::string(*v).c_str()); }},
    {"HIVREL_SYNC_TARGET", [](EnvSettings& s, Raw v) { s.sync_target = SyncTargetFrom(v); }},
    {"HIVREL_MINIMAL", [](EnvSettings& s, Raw v) { s.minimal = ParseSwitch(SwitchFamily::kA, v); }},
    {"HIVREL_EXTERNAL",
     [](EnvSettings& s, Raw v) { s.external = ParseSwitch(SwitchFamily::kA, v); }},
    {"HIVREL_WEB_SERVER",
     [](EnvSettings& s, Raw v) { s.web_server = ParseSwitch(SwitchFamily::kA, v); }},
    {"HIVREL_GET_SERVER",
     [](EnvSettings& s, Raw v) { s.get_server = ParseSwitch(SwitchFamily::kA, v); }},
    {"HIVREL_PUT_SERVER",
     [](EnvSettings& s, Raw v) { s.put_server = ParseSwitch(SwitchFamily::kC, v); }},
    {"HIVREL_DICT_REBUILD",
     [](EnvSettings& s, Raw v) { s.dict_rebuild = ParseSwitch(SwitchFamily::kB, v); }},
    {"HIVREL_DICT", [](EnvSettings& s, Raw v) { s.dict = ParseSwitch(SwitchFamily::kD, v); }},
    {"HIVREL_SEEDER_WAIT", [](EnvSettings& s, Raw v) { s.seeder_wait = SeederWaitFrom(v); }},
    {"HIVREL_REREG_INTERVAL",
     [](EnvSettings& s, Raw v) { s.rereg_interval = ReregIntervalFrom(v); }},
    {"HIVREL_RM_SKEW", [](EnvSettings& s, Raw v) { s.rm_skew = RmSkewFrom(v); }},
    {"HIVREL_MEM_MAX_PCT", [](EnvSettings& s, Raw v) { s.mem_max_pct = MemMaxPctFrom(v); }},
    {"HIVREL_HOSTID", [](EnvSettings& s, Raw v) { s.host_id = ParseSwitch(SwitchFamily::kD, v); }},
    {"HIVREL_NETGATE",
     [](EnvSettings& s, Raw v) { s.net_gate = ParseSwitch(SwitchFamily::kC, v); }},
    {"HIVREL_RTT_INBOUND",
     [](EnvSettings& s, Raw v) { s.rtt_inbound = ParseSwitch(SwitchFamily::kC, v); }},
    {"HIVREL_RTT_SYNTH",
     [](EnvSettings& s, Raw v) { s.rtt_synth = ParseSwitch(SwitchFamily::kC, v); }},
    {"HIVREL_RTT_TTL", [](EnvSettings& s, Raw v) { s.rtt_ttl = PositiveSecondsOr(v, 600); }},
    {"HIVREL_RTT_FAIL_TTL",
     [](EnvSettings& s, Raw v) { s.rtt_fail_ttl = PositiveSecondsOr(v, 120); }},
    {"HIVREL_TEST_HOSTS_REFRESH",
     [](EnvSettings& s, Raw v) { s.test_hosts_refresh = PositiveSecondsOr(v, 60); }},
    {"HIVREL_SCRIPTS", [](EnvSettings& s, Raw v) { s.scripts = trimmed(v); }},
    {"HIVREL_SCRIPTS_TIMEOUT",
     [](EnvSettings& s, Raw v) { s.scripts_timeout = ScriptsTimeoutFrom(v); }},
    {"HIVREL_SCRIPTS_POOL",
     [](EnvSettings& s, Raw v) {
       s.scripts_pool = v ? std::optional<std::string>(*v) : std::nullopt;
     }},
    {"HIVREL_SCRIPTS_REUSE", [](EnvSettings& s, Raw v) { s.scripts_reuse = ScriptsReuseFrom(v); }},
    {"HIVREL_WSL_DISTRO", [](EnvSettings& s, Raw v) { s.wsl_distro = trimmed(v); }},
    {"HIVREL_SEEDER", [](EnvSettings& s, Raw v) { s.seeder = trimmed(v); }},
    {"HIVREL_SEEDER_ADDR", [](EnvSettings& s, Raw v) { s.seeder_addr = trimmed(v); }},
    {"HIVREL_NETWORK_KEY_FILE", [](EnvSettings& s, Raw v) { s.network_key_file = trimmed(v); }},
    {"HIVREL_BIN_KEY_FILE", [](EnvSettings& s, Raw v) { s.bin_key_file = trimmed(v); }},
};

int64_t parseVersion(const std::string& version) {
  std::optional<int64_t> n = ParseInt64(version);
  if (!n) {
    msgLine({"Warning: Version not an integer:", version});
    return 0;
  }
  return *n;
}

std::string dropLongPathPrefix(std::string path) {
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  return path;
}

}  // namespace

std::span<const EnvVarRow> EnvVarTable() { return kEnvVars; }

EnvSettings ReadEnvSettings(const EnvLookup& env) {
  EnvSettings settings;
  for (const EnvVarRow& row : kEnvVars) {
    std::optional<std::string> value = env(row.name);
    row.apply(settings, value ? Raw(*value) : std::nullopt);
  }
  return settings;
}

std::string CanonicalBase(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && ParseInt64(name.substr(dot + 1))) name = name.substr(0, dot);
  if (name.size() > 3 && name.ends_with(".new")) name.remove_suffix(4);
  return std::string(name);
}

ExeFacts ExeFactsFrom(std::string os_path, std::string argv0,
                      std::string (*resolve)(const std::string&)) {
  std::string path = !os_path.empty() ? std::move(os_path) : std::move(argv0);
  if (path.empty()) path = "hivrel";
  path = dropLongPathPrefix(std::move(path));
  std::string resolved = resolve(path);
  if (!resolved.empty()) path = dropLongPathPrefix(std::move(resolved));
  ExeFacts facts;
  facts.name = BaseOf(path);
  facts.dir = DirOf(path);
  facts.canonical = CanonicalBase(facts.name);
  facts.path = std::move(path);
  return facts;
}

int32_t ComputeSyncWait(double sync_target, int64_t num_hosts) {
  double m = static_cast<double>(std::max<int64_t>(num_hosts, 2));
  double wait = std::trunc(2 * sync_target / std::log2(m)) + 1;
  return static_cast<int32_t>(std::max(2.0, wait));
}

Settings::Settings(EnvSettings env, std::string version, ExeFacts exe, std::string my_id)
    : env_(std::move(env)),
      version_(std::move(version)),
      version_num_(parseVersion(version_)),
      exe_(std::move(exe)),
      my_id_(std::make_shared<const std::string>(std::move(my_id))),
      minimal_memory_(env_.minimal),
      external_mode_(env_.external),
      web_server_(env_.web_server),
      get_server_(env_.get_server),
      put_server_(env_.put_server),
      dict_force_rebuild_(env_.dict_rebuild) {}

std::string Settings::ScriptsDir() const {
  return env_.scripts.empty() ? JoinPath(exe_.dir, "scripts") : env_.scripts;
}

}  // namespace hivrel
