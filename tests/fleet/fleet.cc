/*
 * Runs the fleet script with the fleet's name, directory and executable added to the environment,
 * and derives each node's name, address, directory and namespace from the fleet's name alone. Each
 * Fleet names itself from the test process id and a per-process counter. Before it is used, it
 * takes down the namespaces of test fleets whose process no longer exists. Node commands go
 * through the script's exec subcommand, with Hivrel and Probe putting the node's executable copy
 * or the sync probe in front. Parsers turn `-get` output into host sets and the probe's dump into
 * key versions, which waitForAll polls through WaitUntil.
 */
#include "fleet.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "testing/text.h"

namespace hivrel::testing {
namespace {

const std::string kScript = HIVREL_FLEET_SCRIPT;
const std::string kBinary = HIVREL_BINARY;
const std::string kSyncProbe = HIVREL_SYNC_PROBE;

// Test fleets are named "ft<pid>n<k>", so a later test can tell a fleet whose process died.
constexpr std::string_view kTestPrefix = "ft";

// A fleet's files are found from its name alone; "ft1234n0" gives /tmp/hivrel-fleet-ft1234n0.
std::string fleetDir(const std::string& name) { return "/tmp/hivrel-fleet-" + name; }

// The four fleet keys are assigned after copying `env`, so they override same-named caller
// entries; `args` is a copy, so putting the script path in front leaves the caller's vector alone.
ProcessResult runScript(const std::string& name, std::vector<std::string> args,
                        const EnvVars& env) {
  EnvVars all = env;
  all["FLEET_NAME"] = name;
  all["FLEET_DIR"] = fleetDir(name);
  all["FLEET_BIN"] = kBinary;
  args.insert(args.begin(), kScript);
  return RunProcess(args, all);
}

// The pid in a test fleet's name, when it has the test form.
std::optional<pid_t> testFleetPid(std::string_view name) {
  // "ft1234n0" loses its prefix to "1234n0", finds 'n' at 4 and gives pid 1234; "ftn0", "ft12" and
  // "ftx1n0" give nothing.
  if (!name.starts_with(kTestPrefix)) return std::nullopt;
  name.remove_prefix(kTestPrefix.size());
  size_t digits = name.find('n');
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  for (char c : name.substr(0, digits)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Takes down the test fleets of processes that are gone: a test that crashed never ran its
// destructor.
void downOrphans() {
  // Fleets are found through their namespaces rather than their directories, so a fleet whose
  // files are gone is still taken down; only the "-hub" namespace is used, so each fleet is
  // handled once.
  for (const std::string& ns : LinesOf(RunProcess({"ip", "netns", "list"}).out)) {
    // "hivrel-<fleet>-hub (id: 3)"
    std::string_view name(ns);
    if (!name.starts_with("hivrel-")) continue;
    // Drops "hivrel-", which is 7 characters.
    name.remove_prefix(7);
    size_t end = name.find("-hub");
    if (end == std::string_view::npos) continue;
    name = name.substr(0, end);
    std::optional<pid_t> pid = testFleetPid(name);
    // A fleet is kept unless its name has the test form and kill reports ESRCH; a live pid, or any
    // other error such as EPERM, keeps it, and so does a fleet named outside the test form.
    if (!pid || kill(*pid, 0) == 0 || errno != ESRCH) continue;
    runScript(std::string(name), {"down"}, {});
  }
}

}  // namespace

bool FleetAvailable() {
  // Evaluated once per process. The && chain stops at the first failing command, so any missing
  // tool or a failing `ip netns list` gives a nonzero status.
  static const bool ok = geteuid() == 0 && RunProcess({"sh", "-c",
                                                       "command -v ip && command -v unshare && "
                                                       "ip netns list"})
                                                   .exit_status == 0;
  return ok;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search restarts one character past the last match, so "aaa" holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds pause) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    // When a full pause would pass the deadline, it checks once more instead of sleeping. A false
    // first answer with a deadline shorter than the pause still gets a second call.
    if (std::chrono::steady_clock::now() + pause > end) return condition();
    std::this_thread::sleep_for(pause);
  }
}

Fleet::Fleet() {
  // Counts the fleets this process made, so a second fleet in one test becomes "ft1234n1" beside
  // "ft1234n0".
  static int made = 0;
  name_ = std::string(kTestPrefix) + std::to_string(getpid()) + "n" + std::to_string(made++);
  dir_ = fleetDir(name_);
  downOrphans();
}

Fleet::~Fleet() {
  // A failed down becomes a test failure, since the destructor cannot assert.
  ProcessResult down = Down();
  if (down.exit_status != 0) ADD_FAILURE() << "fleet " << name_ << " down failed: " << down.err;
}

ProcessResult Fleet::script(std::vector<std::string> args, const EnvVars& env) {
  return runScript(name_, std::move(args), env);
}

ProcessResult Fleet::Up(int size, const std::vector<int>& held, const EnvVars& env) {
  std::vector<std::string> args = {"up", std::to_string(size)};
  // Held nodes go as one comma-separated list, so {3, 4} gives "--hold 3,4"; with none, the flag
  // is left out.
  if (!held.empty()) {
    std::string list;
    for (int node : held) {
      if (!list.empty()) list += ',';
      list += std::to_string(node);
    }
    args.insert(args.end(), {"--hold", list});
  }
  return script(args, env);
}

ProcessResult Fleet::Start(int node, const EnvVars& env) {
  return script({"start", std::to_string(node)}, env);
}

ProcessResult Fleet::Stop(int node) { return script({"stop", std::to_string(node)}); }

ProcessResult Fleet::Down() { return script({"down"}); }

ProcessResult Fleet::Exec(int node, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"exec", std::to_string(node)};
  args.insert(args.end(), argv.begin(), argv.end());
  return script(args);
}

ProcessResult Fleet::Hivrel(int node, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NodeDir(node) + "/hivrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(node, argv);
}

ProcessResult Fleet::Probe(int node, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSyncProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(node, argv);
}

void Fleet::InNamespace(int node, const std::function<void()>& fn) {
  // setns moves only the calling thread, so a helper thread joins the namespace and the test
  // thread stays where it was. A failed ASSERT returns from this lambda only, skipping `fn`.
  std::thread t([&] {
    int ns = open(("/run/netns/" + NamespaceOf(node)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0) << "no namespace " << NamespaceOf(node);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    fn();
  });
  t.join();
}

std::optional<pid_t> Fleet::Pid(int node) {
  ProcessResult r = script({"pid", std::to_string(node)});
  // A nonzero status, such as a node that is not running, gives empty; output that is not a number
  // makes stol throw.
  if (r.exit_status != 0) return std::nullopt;
  return static_cast<pid_t>(std::stol(r.out));
}

std::string Fleet::Log(int node) const { return ReadFile(NodeDir(node) + "/log"); }

std::set<std::string> Fleet::ListedHosts(int node) {
  ProcessResult get = Hivrel(node, {"-get", "."});
  std::set<std::string> hosts;
  if (get.exit_status != 0) return hosts;
  for (const std::string& line : LinesOf(get.out)) {
    // The host is the text before the first tab; a line without a tab counts whole.
    if (!line.empty()) hosts.insert(line.substr(0, line.find('\t')));
  }
  return hosts;
}

::testing::AssertionResult Fleet::WaitForHosts(const std::vector<int>& nodes,
                                               const std::set<std::string>& hosts,
                                               std::chrono::milliseconds deadline) {
  return waitForAll(
      nodes, hosts, [this](int node) { return ListedHosts(node); }, deadline);
}

std::map<std::string, int64_t> Fleet::StoredVersions(int node) {
  ProcessResult dump = Probe(node, {"dump", "127.0.0.1"});
  std::map<std::string, int64_t> versions;
  if (dump.exit_status != 0) return versions;
  for (const std::string& line : LinesOf(dump.out)) {
    std::istringstream fields(line);
    std::string key;
    int64_t version = 0;
    std::getline(fields, key, '\t');
    // A line with no number after its key keeps version 0; a repeated key keeps its last version.
    fields >> version;
    versions[key] = version;
  }
  return versions;
}

::testing::AssertionResult Fleet::WaitForHostKeys(const std::vector<int>& nodes,
                                                  const std::set<std::string>& hosts,
                                                  std::chrono::milliseconds deadline) {
  auto host_keys = [this](int node) {
    std::set<std::string> keys;
    for (const auto& [key, version] : StoredVersions(node)) {
      // Keys such as "rm/<host>" and "dict/<id>" are control entries and are left out.
      if (key.find('/') == std::string::npos) keys.insert(key);
    }
    return keys;
  };
  return waitForAll(nodes, hosts, host_keys, deadline);
}

::testing::AssertionResult Fleet::waitForAll(
    const std::vector<int>& nodes, const std::set<std::string>& want,
    const std::function<std::set<std::string>(int node)>& list,
    std::chrono::milliseconds deadline) {
  std::map<int, std::set<std::string>> listed;
  bool all = WaitUntil(
      [&] {
        bool match = true;
        for (int node : nodes) {
          // Every node is listed on each round, even after a mismatch, so the failure message
          // shows each node's latest set.
          listed[node] = list(node);
          match = match && listed[node] == want;
        }
        return match;
      },
      deadline, std::chrono::milliseconds(200));
  if (all) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "after " << deadline.count() << " ms:";
  for (const auto& [node, seen] : listed) {
    failure << "\n  node " << node << " lists";
    for (const std::string& host : seen) failure << " " << host;
  }
  return failure;
}

std::string Fleet::NodeName(int node) const { return name_ + "-node" + std::to_string(node); }

std::string Fleet::NodeIp(int node) const { return "10.77.0." + std::to_string(node); }

std::string Fleet::NodeDir(int node) const { return dir_ + "/node" + std::to_string(node); }

std::string Fleet::NamespaceOf(int node) const {
  return "hivrel-" + name_ + "-n" + std::to_string(node);
}

std::set<std::string> Fleet::NodeNames(const std::vector<int>& nodes) const {
  std::set<std::string> out;
  for (int node : nodes) out.insert(NodeName(node));
  return out;
}

}  // namespace hivrel::testing
