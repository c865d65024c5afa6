/*
 * Checks the three steps in order: environment values beat build defaults, build defaults fill an
 * empty environment, and with nothing set the node id becomes the seeder with an empty address.
 */
#include "config/network_definition.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(NetworkDefinitionTest, EnvironmentThenBuildDefaultThenFleetOfOne) {
  NetworkDefinition d =
      ResolveNetworkDefinition("seed01", "10.0.0.1", "builtin", "10.9.9.9", "web01");
  EXPECT_EQ(d.seeder_name, "seed01");
  EXPECT_EQ(d.seeder_addr, "10.0.0.1");
  EXPECT_FALSE(d.fleet_of_one);

  d = ResolveNetworkDefinition("", "", "builtin", "10.9.9.9", "web01");
  EXPECT_EQ(d.seeder_name, "builtin");
  EXPECT_EQ(d.seeder_addr, "10.9.9.9");
  EXPECT_FALSE(d.fleet_of_one);

  d = ResolveNetworkDefinition("", "", "", "", "web01");
  EXPECT_EQ(d.seeder_name, "web01");
  EXPECT_EQ(d.seeder_addr, "");
  EXPECT_TRUE(d.fleet_of_one);
}

}  // namespace
}  // namespace hivrel
