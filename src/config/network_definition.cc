/*
 * Chooses the seeder's name and its address separately, each from the environment when that is
 * non-empty, else from the build default.
 */
#include "config/network_definition.h"

namespace hivrel {

NetworkDefinition ResolveNetworkDefinition(std::string_view env_seeder, std::string_view env_addr,
                                           std::string_view default_seeder,
                                           std::string_view default_addr, std::string_view my_id) {
  NetworkDefinition def;
  def.seeder_name = std::string(!env_seeder.empty() ? env_seeder : default_seeder);
  def.seeder_addr = std::string(!env_addr.empty() ? env_addr : default_addr);
  // Only the name decides a fleet of one: an address given without any name is kept beside the
  // node's own id.
  if (def.seeder_name.empty()) {
    def.seeder_name = std::string(my_id);
    def.fleet_of_one = true;
  }
  return def;
}

std::string_view BuildDefaultSeeder() { return HIVREL_DEFAULT_SEEDER; }
std::string_view BuildDefaultSeederAddr() { return HIVREL_DEFAULT_SEEDER_ADDR; }

}  // namespace hivrel
