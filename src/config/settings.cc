/*
 * Derives the executable facts and the sync wait, and builds the Settings record: it keeps the
 * environment record and the version as constants and seeds its atomic mode switches from the
 * environment values, so setters change the switches and never env().
 */
#include "config/settings.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace hivrel {
namespace {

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

std::string CanonicalBase(std::string_view name) {
  size_t dot = name.rfind('.');
  // Only an all-integer last part goes, sign included: "hivrel.-5" gives "hivrel" but "hivrel.1e5"
  // stays; this runs before the ".new" step, so "hivrel.new.17" gives "hivrel".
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
  // An empty answer from resolve keeps the unresolved path.
  if (!resolved.empty()) path = dropLongPathPrefix(std::move(resolved));
  ExeFacts facts;
  facts.name = BaseOf(path);
  facts.dir = DirOf(path);
  facts.canonical = CanonicalBase(facts.name);
  facts.path = std::move(path);
  return facts;
}

int32_t ComputeSyncWait(double sync_target, int64_t num_hosts) {
  // Counts below 2 count as 2, so log2 is at least 1: a target of 60 with 16 hosts gives trunc(120
  // / 4) + 1 = 31.
  double m = static_cast<double>(std::max<int64_t>(num_hosts, 2));
  double wait = std::trunc(2 * sync_target / std::log2(m)) + 1;
  return static_cast<int32_t>(std::max(2.0, wait));
}

// Later initialisers read version_ and env_, which are declared first, because the arguments have
// already been moved from.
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
