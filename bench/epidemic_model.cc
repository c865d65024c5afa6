// The convergence a fleet should reach: a push-pull epidemic on the node's own schedule. Each
// node sleeps a pause drawn around its sync wait (from the number of hosts it knows), then runs
// one session with a host it knows, after which both hold the union of their reports and of
// the hosts they know. Sessions take no time and never fail, so the model is the bound a real
// fleet is measured against.
//
//   epidemic_model --nodes 16 --target 60 --mode warm --trials 2000
//
// warm: a steady fleet, one new report at a random node; the time until every node holds it.
// cold: every node starts at once knowing itself and the seeder (node 0, which knows every node
// from their name requests); the time until every node holds every report.
// Prints the median and the 90th percentile in seconds.
#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "config/settings.h"

namespace {

constexpr size_t kMaxNodes = 1024;
using Set = std::bitset<kMaxNodes>;

struct Node {
  Set reports;
  Set known;
};

struct Wake {
  double at;
  int node;
  bool operator>(const Wake& o) const { return at > o.at; }
};

// The scheduler's pause: uniform whole seconds in [d/2, d + d/2].
double pause(std::mt19937_64& gen, double target, size_t known) {
  int32_t d = hivrel::ComputeSyncWait(target, static_cast<int64_t>(known));
  return static_cast<double>(std::uniform_int_distribution<int32_t>(0, d)(gen) + d / 2);
}

int pickKnown(std::mt19937_64& gen, const Node& self, int me, int n) {
  std::vector<int> choices;
  for (int i = 0; i < n; ++i) {
    if (i != me && self.known[i]) choices.push_back(i);
  }
  if (choices.empty()) return -1;
  return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(gen)];
}

double runTrial(std::mt19937_64& gen, int n, double target, bool warm) {
  std::vector<Node> nodes(n);
  std::priority_queue<Wake, std::vector<Wake>, std::greater<>> wakes;
  int origin = std::uniform_int_distribution<int>(0, n - 1)(gen);
  for (int i = 0; i < n; ++i) {
    Node& node = nodes[i];
    if (warm) {
      node.known.set();
      if (i == origin) node.reports.set(0);
      // A steady fleet's nodes are somewhere inside their pause.
      double p = pause(gen, target, n);
      wakes.push({std::uniform_real_distribution<double>(0, p)(gen), i});
    } else {
      node.reports.set(i);
      node.known.set(i);
      node.known.set(0);
      if (i == 0) {
        for (int j = 0; j < n; ++j) node.known.set(j);
      }
      wakes.push({pause(gen, target, node.known.count()), i});
    }
  }
  auto done = [&] {
    for (const Node& node : nodes) {
      if (warm ? !node.reports[0] : static_cast<int>(node.reports.count()) < n) return false;
    }
    return true;
  };
  while (!wakes.empty()) {
    Wake w = wakes.top();
    wakes.pop();
    Node& me = nodes[w.node];
    int peer = pickKnown(gen, me, w.node, n);
    if (peer >= 0) {
      Node& other = nodes[peer];
      me.reports |= other.reports;
      other.reports = me.reports;
      me.known |= other.known;
      other.known = me.known;
      if (done()) return w.at;
    }
    wakes.push({w.at + pause(gen, target, me.known.count()), w.node});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 16, trials = 2000;
  double target = 60;
  bool warm = true;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--nodes") {
      nodes = std::atoi(value);
    } else if (flag == "--target") {
      target = std::atof(value);
    } else if (flag == "--trials") {
      trials = std::atoi(value);
    } else if (flag == "--seed") {
      seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--mode") {
      warm = std::strcmp(value, "cold") != 0;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (nodes < 2 || nodes > static_cast<int>(kMaxNodes) || trials < 1 || target <= 0) {
    std::fprintf(stderr, "need 2..%zu nodes, a positive target and trials\n", kMaxNodes);
    return 2;
  }
  std::mt19937_64 gen(seed);
  std::vector<double> times;
  for (int t = 0; t < trials; ++t) times.push_back(runTrial(gen, nodes, target, warm));
  std::sort(times.begin(), times.end());
  std::printf("model %s nodes=%d target=%g median=%.1f p90=%.1f\n", warm ? "warm" : "cold", nodes,
              target, times[times.size() / 2], times[times.size() * 9 / 10]);
  return 0;
}
