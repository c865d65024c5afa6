// Environment and executable facts of the running process. Modules never call getenv: the
// settings module reads every variable through an EnvLookup, which tests build from a map.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/host_metrics.h"
#include "platform/interfaces.h"
#include "platform/random.h"
#include "platform/resolver.h"
#include "platform/restarter.h"

namespace hivrel {

// The value of a variable, or empty when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup ProcessEnv();

// The facilities that cost determinism, bundled: built once in main, faked in tests.
struct Env {
  Clock& clock;
  Resolver& resolver;
  Random& random;
  InterfaceLister interfaces;
  HostMetrics& metrics;
  // Variables read again while running (the latency thresholds), not only at start.
  EnvLookup lookup = ProcessEnv();
  // Restarts into another executable; the node's restarting tasks run only when it is set.
  Restarter* restarter = nullptr;
};

// The running executable's path as the OS reports it; empty when it cannot tell.
std::string OsExecutablePath();
// `path` with every symbolic link resolved; empty when resolving fails.
std::string ResolveSymlinks(const std::string& path);

}  // namespace hivrel
