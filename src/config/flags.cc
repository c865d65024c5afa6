/*
 * Parses the daemon's command line against a constant table of flags and derives the usage
 * defaults from the same table. ParseCommandLine walks the arguments left to right and splits each
 * flag's name from any inline value. It looks the name up in the table and hands the value to
 * assign. assign picks the parser from the type of the row's member pointer and records the name
 * in passed. Parsing ends at the first non-flag argument, after a lone "--", on a help request, or
 * on the first error.
 */
#include "config/flags.h"

#include <map>

#include "base/text.h"

namespace hivrel {
namespace {

// Each \\t here reaches the usage as a backslash followed by t, naming the separator. The \n\t
// before "format" is a real line break and indent.
constexpr std::string_view kPutHelp =
    "upload a report-format file as this host's own status (external monitoring integration; "
    "loopback-only, stored under this host's ID, overwritten by the next monitor cycle unless "
    "-external)\n\tformat: one check per line, tab-separated "
    "<host>\\t<0|1|2>\\t<test>\\t<value> (status is NUMERIC: 0=OK 1=WARN 2=CRIT, unlike the "
    "textual OK|WARN|CRIT of user scripts; host is normally this host's own name, foreign "
    "subjects are allowed and show via this reporter; short lines dropped, values trimmed, "
    "100 MiB max, version assigned by the daemon, empty file is a no-op)";

using C = CommandLine;

// The rows must stay sorted by name, and each must point at a distinct field. The tests check
// both, along with the number of rows.
constexpr FlagDef kFlags[] = {
    {"dict-force-rebuild", &C::dict_force_rebuild,
     "retrain the compression dictionary one-shot after restart once 10 consecutive successful "
     "outbound syncs and the normal coverage gate both hold (seeder-only; forces on, "
     "HIVREL_DICT_REBUILD; peers without the new dictionary show stale rows until its dict/ "
     "blob arrives)"},
    {"external", &C::external,
     "external-monitor mode: disable the built-in collect-and-store cycle (basic status, "
     "scripts, RTT); the -put path is the sole writer of this host's report (forces on; "
     "HIVREL_EXTERNAL)"},
    {"get", &C::get, "get host(s) matching regex from P2P network"},
    {"get-server", &C::get_server,
     "serve local blob retrieval on localhost:5581, the `hivrel -get` backend (forces on; "
     "HIVREL_GET_SERVER; default off)"},
    {"minimal", &C::minimal,
     "minimal-memory mode: never store peer blobs, only stub names; no web portal; default "
     "compression level (overrides HIVREL_MINIMAL)"},
    {"put", &C::put, kPutHelp},
    {"put-server", &C::put_server,
     "serve local blob upload on localhost:5582, the `hivrel -put` backend (an explicitly "
     "passed flag wins over HIVREL_PUT_SERVER either way; default on so user scripts and "
     "external monitors keep working)"},
    {"syslog", &C::syslog,
     "syslog destination host:port, tcp://host:port, udp://host:port or /dev/log (overrides "
     "HIVREL_SYSLOG); bare host defaults to :514; empty disables; any number of hosts may "
     "forward; no-op on Windows; incompatible with -minimal"},
    {"syslog-level", &C::syslog_level,
     "syslog severity filter comma-separated ok,warn,crit,name (overrides HIVREL_SYSLOG_LEVEL; "
     "default warn,crit; name = seeder join events seeder-only; name alone = only joins)"},
    {"test_hosts", &C::test_hosts,
     "debug: seed N synthetic hosts (fake-<hostname>-1..fake-<hostname>-N) with generated "
     "reports"},
    {"version", &C::version, "print the version line and exit"},
    {"web-server", &C::web_server,
     "serve the local web dashboard on localhost:5580 (forces on; HIVREL_WEB_SERVER; default "
     "off, no exception for the seeder)"},
};

// A linear scan over the small table. Only an exact name matches, so prefixes and other letter
// cases are not found.
const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& def : kFlags)
    if (def.name == name) return &def;
  return nullptr;
}

Result<void> assign(CommandLine& cl, const FlagDef& def, std::string_view value) {
  std::string name(def.name);
  // The alternative held in field decides both the parser and the wording of the error. A text
  // flag stores its value as given, even when it is empty.
  if (auto* member = std::get_if<bool CommandLine::*>(&def.field)) {
    std::optional<bool> b = ParseBool(value);
    if (!b) {
      return Error("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
    }
    cl.*(*member) = *b;
  } else if (auto* member = std::get_if<int64_t CommandLine::*>(&def.field)) {
    std::optional<int64_t> i = ParseInt64(value);
    if (!i) return Error("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
    cl.*(*member) = *i;
  } else {
    cl.*std::get<std::string CommandLine::*>(def.field) = value;
  }
  // The name is recorded only after the value parsed. Giving a flag twice overwrites the value and
  // leaves a single entry in the set.
  cl.passed.emplace(name);
  return {};
}

}  // namespace

// Only these twelve exact spellings are accepted. Words such as "yes", "on" or "tRUE" return
// empty.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::span<const FlagDef> DaemonFlags() { return kFlags; }

std::string ShownDefault(const FlagDef& def) {
  const CommandLine defaults;
  if (auto* member = std::get_if<bool CommandLine::*>(&def.field)) {
    // False, zero and empty text all render as empty, which the usage leaves out.
    return defaults.*(*member) ? "true" : "";
  }
  if (auto* member = std::get_if<int64_t CommandLine::*>(&def.field)) {
    int64_t n = defaults.*(*member);
    return n != 0 ? std::to_string(n) : "";
  }
  return defaults.*std::get<std::string CommandLine::*>(def.field);
}

Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine cl;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or any argument not starting with a dash ends the flags, and it stays among the
    // positionals.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    ++i;
    std::string_view name = arg.substr(dashes);
    // For example, "---minimal" leaves "-minimal" as the name and "-=x" leaves "=x", and both are
    // rejected here before the lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Only the first equals sign splits, so "-put=a=b" sets put to "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      // Help is recognised only after the table lookup fails, and parsing returns at once. Later
      // arguments, even undefined flags, are never examined.
      if (name == "h" || name == "help") {
        cl.help = true;
        return cl;
      }
      return Error("flag provided but not defined: -" + std::string(name));
    }
    // Only non-boolean flags take the next argument, whatever it looks like. A boolean with no
    // inline value becomes true.
    if (!std::holds_alternative<bool CommandLine::*>(def->field) && !value) {
      if (i >= args.size()) return Error("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    Result<void> set = assign(cl, *def, value.value_or("true"));
    // The first value that fails to parse ends parsing with its message.
    if (!set) return set.error();
  }
  // Here i points just past the last flag consumed, or just past a "--".
  cl.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

}  // namespace hivrel
