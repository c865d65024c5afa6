// The command line: single- or double-dash flags, "-name value" and "-name=value" for flags
// with a value, "-name" and "-name=false" for booleans; parsing stops at the first argument
// that is not a flag (a lone "--" is consumed and stops it too). -h and -help ask for usage.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace hivrel {

// The initialisers are the flags' defaults, written only here; the usage text shows them from
// here.
struct CommandLine {
  std::string put;
  std::string get;
  bool external = false;
  bool minimal = false;
  bool web_server = false;
  bool get_server = false;
  bool put_server = true;
  bool dict_force_rebuild = false;
  int64_t test_hosts = 0;
  std::string syslog;
  std::string syslog_level;
  bool version = false;

  std::vector<std::string> args;  // positional arguments after the flags
  bool help = false;              // -h or -help was given
  std::set<std::string, std::less<>> passed;

  // Whether the flag was given on the command line, as opposed to holding its default.
  bool flagPassed(std::string_view name) const { return passed.contains(name); }
};

// The CommandLine field a flag sets; its type is the flag's kind (boolean, integer, text).
using FlagField =
    std::variant<bool CommandLine::*, int64_t CommandLine::*, std::string CommandLine::*>;

// One row per flag: the parser and the usage text both read the table.
struct FlagDef {
  std::string_view name;
  FlagField field;
  std::string_view help;
};

// The daemon's flags, in name order.
std::span<const FlagDef> DaemonFlags();

// The flag's default as the usage text shows it ("true", "5", "text"); empty for the zero
// value (false, 0, empty text), which the usage leaves out.
std::string ShownDefault(const FlagDef& def);

// A boolean flag value in one of its usual spellings (1, t, TRUE, true, True, 0, f, ...).
std::optional<bool> ParseBool(std::string_view v);

// Parses the arguments after the program path. Errors are the line printed before the usage.
Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

}  // namespace hivrel
