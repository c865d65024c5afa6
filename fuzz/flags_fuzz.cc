// The command line, as argument lists cut from the input at NUL bytes. A parse that succeeds
// must be consistent: flags that were not given keep their defaults, the positional arguments
// are the tail of the list starting where the flags stopped, and writing the result back out
// as a canonical command line ("-name=value" for every flag given, "--", the positionals)
// parses to the same result.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/flags.h"
#include "fuzz_check.h"

namespace hivrel {
namespace {

std::vector<std::string> splitArgs(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  for (;;) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    input.remove_prefix(nul + 1);
  }
}

// The value a flag holds in `cl`, as text that parses back to it.
std::string valueText(const CommandLine& cl, const FlagDef& def) {
  struct Text {
    const CommandLine& cl;
    std::string operator()(bool CommandLine::*f) const { return cl.*f ? "true" : "false"; }
    std::string operator()(int64_t CommandLine::*f) const { return std::to_string(cl.*f); }
    std::string operator()(std::string CommandLine::*f) const { return cl.*f; }
  };
  return std::visit(Text{cl}, def.field);
}

bool sameResult(const CommandLine& a, const CommandLine& b) {
  for (const FlagDef& def : DaemonFlags())
    if (valueText(a, def) != valueText(b, def)) return false;
  return a.args == b.args && a.help == b.help && a.passed == b.passed;
}

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& def : DaemonFlags())
    if (def.name == name) return &def;
  return nullptr;
}

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  std::vector<std::string> args =
      splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));
  Result<CommandLine> parsed = ParseCommandLine(args);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  const CommandLine& cl = *parsed;
  if (cl.help) return 0;

  // Only defined flags are recorded; the others hold their defaults.
  for (const std::string& name : cl.passed) FUZZ_CHECK(findFlag(name) != nullptr);
  const CommandLine defaults;
  for (const FlagDef& def : DaemonFlags()) {
    if (!cl.flagPassed(def.name)) FUZZ_CHECK(valueText(cl, def) == valueText(defaults, def));
  }

  // The positionals are the tail of the list, and the flags stopped at a non-flag or "--".
  FUZZ_CHECK(cl.args.size() <= args.size());
  size_t first = args.size() - cl.args.size();
  FUZZ_CHECK(std::equal(cl.args.begin(), cl.args.end(), args.begin() + first));
  if (!cl.args.empty()) {
    const std::string& stop = cl.args.front();
    bool flag_like = stop.size() >= 2 && stop[0] == '-';
    FUZZ_CHECK(!flag_like || (first > 0 && args[first - 1] == "--"));
  }

  std::vector<std::string> canonical;
  for (const std::string& name : cl.passed)
    canonical.push_back("-" + name + "=" + valueText(cl, *findFlag(name)));
  canonical.push_back("--");
  canonical.insert(canonical.end(), cl.args.begin(), cl.args.end());
  Result<CommandLine> again = ParseCommandLine(canonical);
  FUZZ_CHECK(again && sameResult(*again, cl));
  return 0;
}
