// Publishing the node's own report: it is stored under the own name, with every local address
// recorded as an alias of that name, so peers and the store fold the node's addresses into it.
// The watch cycle publishes each report it builds here; start-up publishes the first one.
// Holds no state of its own; safe from many tasks.
#pragma once

#include <string>
#include <vector>

namespace hivrel {

class Clock;
class Codec;
class Network;
class Report;
class Settings;
class Store;

// Records every local address as an alias of `name` (and of `old` when that differs); the
// address book keeps `name` as each address's current name. `observed` is the address the
// seeder saw this node at (empty when none): one that is not local is logged.
void BindSelfName(Network& net, Store& store, const std::string& name, const std::string& old,
                  const std::string& observed);
// The same with the local addresses given.
void BindSelfNameIPs(Store& store, const std::string& name, const std::string& old,
                     const std::string& observed, const std::vector<std::string>& local_ips);

struct OwnReportDeps {
  Network& net;
  Store& store;
  Settings& settings;
  Codec& codec;
  Clock& clock;
};

class OwnReport {
 public:
  explicit OwnReport(OwnReportDeps deps) : d_(deps) {}
  // Stores `report` under the own name, with the local addresses as its aliases.
  void AddLocalHost(const Report& report);

 private:
  OwnReportDeps d_;
};

}  // namespace hivrel
