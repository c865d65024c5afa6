// Realistic report texts for tests and benchmarks: what a node of a fleet publishes once a
// minute (about 55 system lines, an RTT line and a few script lines), varied per host and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hivrel::testing {

std::string RealisticReport(int host_index, uint32_t seed);
std::vector<std::string> RealisticReports(int count, uint32_t seed);
// Bytes shaped like a version list: per key a varint version, a varint length and the key.
std::string VersionListLike(int keys, uint32_t seed);
// `n` incompressible bytes, always the same, so a blob's size follows its text's.
std::string Noise(size_t n);

}  // namespace hivrel::testing
