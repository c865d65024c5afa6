// What a node is given about its network: the seeder's host name and address, from
// HIVREL_SEEDER / HIVREL_SEEDER_ADDR, else the build-time defaults, else a fleet of one in
// which the node is its own seeder.
#pragma once

#include <string>
#include <string_view>

namespace hivrel {

struct NetworkDefinition {
  std::string seeder_name;
  std::string seeder_addr;
  // No seeder was configured anywhere, so the node names itself the seeder.
  bool fleet_of_one = false;
};

NetworkDefinition ResolveNetworkDefinition(std::string_view env_seeder, std::string_view env_addr,
                                           std::string_view default_seeder,
                                           std::string_view default_addr, std::string_view my_id);

// The defaults compiled into this build (HIVREL_DEFAULT_SEEDER, HIVREL_DEFAULT_SEEDER_ADDR).
std::string_view BuildDefaultSeeder();
std::string_view BuildDefaultSeederAddr();

}  // namespace hivrel
