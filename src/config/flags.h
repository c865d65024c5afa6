// The command line: single- or double-dash flags, "-name value" and "-name=value" for flags
// with a value, "-name" and "-name=false" for booleans; parsing stops at the first argument
// that is not a flag (a lone "--" is consumed and stops it too). -h and -help ask for usage.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hivrel {

enum class FlagKind { kBool, kString, kInt };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view default_value;  // as text: "false", "true", "", "0"
  std::string_view help;
};

// The daemon's flags, in name order.
std::span<const FlagDef> DaemonFlags();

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

  std::vector<std::string> args;  // positional arguments after the flags
  bool help = false;              // -h or -help was given
  std::set<std::string, std::less<>> passed;

  // Whether the flag was given on the command line, as opposed to holding its default.
  bool flagPassed(std::string_view name) const { return passed.contains(name); }
};

// Parses the arguments after the program path. Errors are the line printed before the usage.
Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

}  // namespace hivrel
