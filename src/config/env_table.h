// The environment the process reads at start: one row per variable, holding its name, the
// EnvSettings field it fills and the rule that parses it, and its entry in the usage text. A
// setting's default is the field's initialiser alone; an unset or unusable value keeps it, and
// the usage text shows it through the row. No other module reads the environment.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/env.h"

namespace hivrel {

struct EnvVarRow {
  std::string_view name;
  // Fills the row's field from the variable's value (empty values included). Null for a
  // variable the usage documents but the process does not read at start.
  void (*apply)(EnvSettings& settings, std::string_view raw);
  // The field's default as the usage text writes it ("on", "off", "60"); null with `apply`.
  std::string (*default_text)();
  // The usage text's help, with "{default}" standing for default_text(); empty when the usage
  // leaves the variable out.
  std::string_view help;
};

// Every variable, in the order of the usage text's environment block, then the ones it
// leaves out.
std::span<const EnvVarRow> EnvVarTable();

// The row's help as the usage text prints it, before wrapping.
std::string EnvVarHelp(const EnvVarRow& row);

// Looks up every variable that has a field, each once.
EnvSettings ReadEnvSettings(const EnvLookup& env);

}  // namespace hivrel
