// The environment settings, from name=value entries cut from the input at NUL bytes (a later
// entry for the same name wins, as with setenv). Whatever the values, every setting stays in
// its defined range, texts are trimmed, each variable is looked up exactly once, and the rows
// of the table are independent: applying them in reverse order gives the same settings.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "config/env_table.h"
#include "config/settings.h"
#include "config/switches.h"  // kMaxSettingSeconds
#include "fuzz_check.h"

namespace hivrel {
namespace {

// A text counts as trimmed when trimming leaves it unchanged, so no leading or trailing space
// survives; an empty text passes.
bool isTrimmed(std::string_view s) { return TrimSpace(s) == s; }

// Compares the listed fields one by one and returns false at the first difference.
bool same(const EnvSettings& a, const EnvSettings& b) {
  // NaN never equals itself, so two NaN targets are treated as the same; otherwise equal settings
  // with a NaN target could never compare equal.
  auto real_same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return a.minimal == b.minimal && a.external == b.external && a.web_server == b.web_server &&
         a.get_server == b.get_server && a.put_server == b.put_server &&
         a.dict_rebuild == b.dict_rebuild && a.dict == b.dict &&
         real_same(a.sync_target, b.sync_target) && a.seeder_wait == b.seeder_wait &&
         a.rereg_interval == b.rereg_interval && a.rm_skew == b.rm_skew &&
         a.mem_max_pct == b.mem_max_pct && a.host_id == b.host_id && a.net_gate == b.net_gate &&
         a.rtt_inbound == b.rtt_inbound && a.rtt_synth == b.rtt_synth && a.rtt_ttl == b.rtt_ttl &&
         a.rtt_fail_ttl == b.rtt_fail_ttl && a.test_hosts_refresh == b.test_hosts_refresh &&
         a.scripts == b.scripts && a.scripts_timeout == b.scripts_timeout &&
         a.scripts_pool == b.scripts_pool && a.scripts_reuse == b.scripts_reuse &&
         a.wsl_distro == b.wsl_distro && a.seeder == b.seeder && a.seeder_addr == b.seeder_addr &&
         a.network_key_file == b.network_key_file && a.bin_key_file == b.bin_key_file &&
         a.debug == b.debug;
}

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  // std::less<> lets the string_view lookups below find names without building a string.
  std::map<std::string, std::string, std::less<>> vars;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    // Entries are cut at each NUL, and input without a final NUL takes the rest as the last entry:
    // "A=1\0B" gives "A=1", then "B", which is skipped because it has no '='.
    size_t nul = input.find('\0');
    std::string_view entry = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The name ends at the first '=', so "A=b=c" sets A to "b=c"; a later entry for A overwrites
    // this one.
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Counts each name the settings reader asks for, including names with no entry, so double reads
  // and stray names both show.
  std::map<std::string, int, std::less<>> asked;
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    ++asked[std::string(name)];
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  EnvSettings s = ReadEnvSettings(env);
  size_t read_rows = 0;
  for (const EnvVarRow& row : EnvVarTable()) {
    // Rows without an apply function are never read, and every other row's name must be asked for
    // exactly once.
    if (row.apply == nullptr) continue;
    ++read_rows;
    FUZZ_CHECK(asked[std::string(row.name)] == 1);
  }
  // asked has one key per distinct name looked up, so a size equal to the read rows means no name
  // outside the table was asked for.
  FUZZ_CHECK(asked.size() == read_rows);

  // A NaN fails both comparisons, so this also keeps the sync target from being NaN.
  FUZZ_CHECK(s.sync_target > 0 && s.sync_target <= kMaxSettingSeconds);
  FUZZ_CHECK(s.seeder_wait >= 0 && s.seeder_wait <= kMaxSettingSeconds);
  FUZZ_CHECK(s.rereg_interval >= 0);
  FUZZ_CHECK(s.rm_skew >= 0);
  FUZZ_CHECK(s.mem_max_pct >= 0 && s.mem_max_pct <= 100);
  FUZZ_CHECK(s.rtt_ttl > 0 && s.rtt_fail_ttl > 0 && s.test_hosts_refresh > 0);
  FUZZ_CHECK(s.scripts_timeout > 0 && s.scripts_timeout <= kMaxSettingSeconds);
  FUZZ_CHECK(s.scripts_reuse >= 1 && s.scripts_reuse <= 100000);
  for (const std::string* text : {&s.scripts, &s.wsl_distro, &s.seeder, &s.seeder_addr,
                                  &s.network_key_file, &s.bin_key_file}) {
    FUZZ_CHECK(isTrimmed(*text));
  }
  // raw reads an entry as given, without touching asked, for the checks that follow the lookup
  // count.
  auto raw = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The pool is kept verbatim: absent stays absent, and an empty value stays an empty string.
  FUZZ_CHECK(s.scripts_pool == raw("HIVREL_SCRIPTS_POOL"));
  // Debug is on only for an exact match with kDebugSwitchValue, with no trimming or case folding.
  FUZZ_CHECK(s.debug == (raw("DEBUG") == kDebugSwitchValue));
  // Each switch follows its family: A and B default off, C and D on; B and D also take
  // "disabled" for off.
  struct Switch {
    const char* name;
    bool on;
    bool default_on;
    bool disabled_is_off;
  };
  for (const Switch& sw : {Switch{"HIVREL_MINIMAL", s.minimal, false, false},
                           {"HIVREL_EXTERNAL", s.external, false, false},
                           {"HIVREL_WEB_SERVER", s.web_server, false, false},
                           {"HIVREL_GET_SERVER", s.get_server, false, false},
                           {"HIVREL_DICT_REBUILD", s.dict_rebuild, false, true},
                           {"HIVREL_PUT_SERVER", s.put_server, true, false},
                           {"HIVREL_NETGATE", s.net_gate, true, false},
                           {"HIVREL_RTT_INBOUND", s.rtt_inbound, true, false},
                           {"HIVREL_RTT_SYNTH", s.rtt_synth, true, false},
                           {"HIVREL_DICT", s.dict, true, true},
                           {"HIVREL_HOSTID", s.host_id, true, true}}) {
    // An unset switch reads as empty; for example " OFF " becomes "off", which is off, while
    // "maybe" counts as on because it is no off word.
    std::string v = ToLowerAscii(TrimSpace(raw(sw.name).value_or("")));
    bool off = v == "0" || v == "no" || v == "off" || v == "false" ||
               (sw.disabled_is_off && v == "disabled");
    // Only an empty value takes the default. "disabled" turns HIVREL_DICT off but leaves
    // HIVREL_NETGATE on, since only rows marked disabled_is_off accept it.
    FUZZ_CHECK(sw.on == (v.empty() ? sw.default_on : !off));
  }

  // Starts from default settings; the table's rows are applied to it directly.
  EnvSettings reversed;
  // i-- > 0 visits the indexes from the last down to 0 and runs no step on an empty table, without
  // any unsigned wrap.
  for (size_t i = EnvVarTable().size(); i-- > 0;) {
    const EnvVarRow& row = EnvVarTable()[i];
    // Only names present in the input are applied, so every other field keeps its default.
    if (std::optional<std::string> v = raw(row.name); v && row.apply != nullptr) {
      row.apply(reversed, *v);
    }
  }
  // Equality requires each row to touch only its own fields, and requires ReadEnvSettings to give
  // the same result as applying the rows in reverse onto defaults.
  FUZZ_CHECK(same(s, reversed));
  return 0;
}
