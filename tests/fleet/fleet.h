// A fleet of real nodes on this machine for tests, driven through scripts/fleet.sh: one network
// namespace per node on a shared bridge, each node with its own host name, /etc/hosts and copy
// of the executable; node 1 is the seeder. Every Fleet has a name of its own, so tests run side
// by side and beside a user's fleet. The destructor takes the fleet down, whatever the test did;
// a fleet whose test process died is taken down by the next Fleet made on this machine.
// Not thread-safe: one test drives one Fleet.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace hivrel::testing {

using EnvVars = std::map<std::string, std::string>;

// Whether fleets can run here: root, ip netns and unshare.
bool FleetAvailable();

// How many times `what` occurs in `text` (overlapping occurrences count).
size_t countOf(const std::string& text, const std::string& what);

// Calls `condition` until it holds or `deadline` has passed, pausing `pause` between calls;
// the last call's answer. For conditions on other processes, which no event reports here.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds pause = std::chrono::milliseconds(100));

class Fleet {
 public:
  Fleet();
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Sets up `size` nodes and starts all but `held`, waiting for each started node's identity
  // line. `env` (HIVREL_* and DEBUG) is added to every node's environment, now and at Start.
  ProcessResult Up(int size, const std::vector<int>& held = {}, const EnvVars& env = {});
  // Starts node `node` again (or for the first time, when held); `env` overrides for this start.
  ProcessResult Start(int node, const EnvVars& env = {});
  // Stops node `node` and waits until its process has ended.
  ProcessResult Stop(int node);
  // Stops every process and removes every namespace and file of the fleet; idempotent.
  ProcessResult Down();

  // Runs `argv` inside node `node`'s network, host name and /etc/hosts.
  ProcessResult Exec(int node, const std::vector<std::string>& argv);
  // Runs the node's own copy of the executable with `args` inside the node.
  ProcessResult Hivrel(int node, const std::vector<std::string>& args);
  // Runs the sync probe (tests/fleet/sync_probe.cc) with `args` inside node `node`.
  ProcessResult Probe(int node, const std::vector<std::string>& args);
  // Runs `fn` on a thread that has joined node `node`'s network namespace; sockets made there
  // stay in it.
  void InNamespace(int node, const std::function<void()>& fn);

  // The process id of the node's daemon, empty when it is not running.
  std::optional<pid_t> Pid(int node);
  // Everything the node has logged, over all its starts.
  std::string Log(int node) const;

  // The host names the lines of `-get .` on `node` name; empty when -get fails.
  std::set<std::string> ListedHosts(int node);
  // Waits until `-get .` on every one of `nodes` names exactly `hosts`; on failure, says what
  // each node listed at the last look.
  ::testing::AssertionResult WaitForHosts(const std::vector<int>& nodes,
                                          const std::set<std::string>& hosts,
                                          std::chrono::milliseconds deadline);
  // Every key of the node's store that holds a blob (host and control keys) with its version,
  // as its sync port hands them to a peer that holds nothing (sync_probe dump); empty when that
  // fails. A report's lines may name another host than its key (a renamed node's report until
  // its next one), and a removed host keeps its entry: only its removal record tells.
  std::map<std::string, int64_t> StoredVersions(int node);
  // Waits until the host keys (keys without "/") of every one of `nodes` are exactly `hosts`.
  ::testing::AssertionResult WaitForHostKeys(const std::vector<int>& nodes,
                                             const std::set<std::string>& hosts,
                                             std::chrono::milliseconds deadline);

  const std::string& name() const { return name_; }
  // The fleet's files: node<I>/hivrel, node<I>/log.
  const std::string& dir() const { return dir_; }
  std::string NodeName(int node) const;
  // The host names of `nodes`.
  std::set<std::string> NodeNames(const std::vector<int>& nodes) const;
  std::string NodeIp(int node) const;
  std::string NodeDir(int node) const;
  // Network namespaces are named "hivrel-<fleet>-hub" and "hivrel-<fleet>-n<I>".
  std::string NamespaceOf(int node) const;

 private:
  ProcessResult script(std::vector<std::string> args, const EnvVars& env = {});
  // Waits until `list` gives `want` for every one of `nodes`.
  ::testing::AssertionResult waitForAll(const std::vector<int>& nodes,
                                        const std::set<std::string>& want,
                                        const std::function<std::set<std::string>(int node)>& list,
                                        std::chrono::milliseconds deadline);

  std::string name_;
  std::string dir_;
};

}  // namespace hivrel::testing
