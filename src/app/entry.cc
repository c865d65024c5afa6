/*
 * Turns the argument vector and environment into an exit status. RunHivrel reads the environment
 * settings first, so the debug switch is set before any later step logs. It then builds Settings
 * and parses the flags, and settles flag errors, help, unknown words and -version before any key
 * or network work. runMain dispatches the status and test tools, prints the version line, loads
 * the key material, and then runs a client mode or starts a Node and waits on it. Refused input or
 * a refused start gives status 2; help and version give 0.
 */
#include "app/entry.h"

#include <unistd.h>

#include <span>

#include "app/client_mode.h"
#include "app/node.h"
#include "app/output.h"
#include "app/status_tool.h"
#include "app/test_tool.h"
#include "base/log.h"
#include "config/env_table.h"
#include "config/flags.h"
#include "config/key_file.h"
#include "config/network_definition.h"
#include "config/settings.h"
#include "config/usage.h"
#include "net/hostname.h"
#include "net/network.h"
#include "platform/clock.h"

namespace hivrel {
namespace {

// The two words the command line knows besides its flags; any other word is refused.
constexpr std::string_view kStatusCommand = "status";
constexpr std::string_view kTestCommand = "test";
// The first piece of the version line; the build version follows.
constexpr std::string_view kVersionPiece = "hivrel version ";

// Write failures on either stream are ignored; the tool's own status is passed through unchanged.
int finishTool(int status, const std::string& out, const std::string& err) {
  (void)WriteAll(STDOUT_FILENO, out);
  (void)WriteAll(STDERR_FILENO, err);
  return status;
}

// The daemon's main routine, from tool dispatch to the end of the node's life.
int runMain(Settings& settings, const CommandLine& cl, const EnvLookup& lookup,
            const std::vector<std::string>& argv) {
  TraceScope trace;
  std::span<const std::string> args = cl.args;
  std::string out, err;
  if (!args.empty() && args[0] == kStatusCommand) {
    // The tool gets only the words after the command, and its output is held in buffers until the
    // end.
    int status = runStatus(args.subspan(1), out, err);
    return finishTool(status, out, err);
  }
  if (!args.empty() && args[0] == kTestCommand) {
    SystemClock clock;
    SystemResolver resolver;
    SystemRandom random;
    Network net(clock, resolver, random);
    ScriptRunner scripts(
        settings, [&net](const std::string& ip) { return net.LookupName(ip); }, clock);
    int status = runTestScript(args.subspan(1), scripts.context(), out, err);
    // A failed write to standard output turns the status into 3, unless it is 3 already, and adds
    // the reason to standard error; standard output has been written here, so finishTool gets an
    // empty string for it.
    if (Result<void> written = WriteAll(STDOUT_FILENO, out); !written && status != 3) {
      err += "hivrel test: " + written.error().message() + "\n";
      status = 3;
    }
    return finishTool(status, "", err);
  }

  msgLine({kVersionPiece, settings.Version()});

  // Keys load before client mode and before any node, so a bad key file refuses both with status
  // 2.
  Result<KeyMaterial> keys =
      LoadKeyMaterial(settings.env().network_key_file, settings.env().bin_key_file);
  if (!keys) {
    msgLine({"Refusing to start:", keys.error()});
    return 2;
  }

  SystemClock clock;
  SystemResolver resolver;
  SystemRandom random;
  std::unique_ptr<HostMetrics> metrics = LinuxHostMetrics();
  ExecRestarter restarter(argv);
  Env env{clock, resolver, random, ListInterfaces, *metrics, lookup, &restarter};
  // Either -put or -get makes this a client run, and no node starts.
  if (!cl.put.empty() || !cl.get.empty()) return RunClientMode(settings, cl, *keys, env);

  NetworkDefinition network =
      ResolveNetworkDefinition(settings.env().seeder, settings.env().seeder_addr,
                               BuildDefaultSeeder(), BuildDefaultSeederAddr(), settings.MyID());
  Node node(settings, cl, std::move(network), std::move(*keys), env);
  // Start returns a status only when start-up ends the node; otherwise Wait blocks for the node's
  // whole life.
  if (std::optional<int> exit_status = node.Start()) return *exit_status;
  return node.Wait();
}

}  // namespace

int RunHivrel(const std::vector<std::string>& argv, const EnvLookup& env,
              std::string_view version) {
  EnvSettings env_settings = ReadEnvSettings(env);
  SetDebugEnabled(env_settings.debug);
  InstallDebugToggle();

  // An empty argv leaves the program name empty, and usage text then falls back to "hivrel".
  std::string program = argv.empty() ? std::string() : argv[0];
  std::string my_id = Hostname();
  Settings settings(std::move(env_settings), std::string(version),
                    ExeFactsFrom(OsExecutablePath(), program, ResolveSymlinks), std::move(my_id));

  std::span<const std::string> rest(argv);
  // Drops the program path so that only the flags and words reach the parser.
  if (!rest.empty()) rest = rest.subspan(1);
  Result<CommandLine> cl = ParseCommandLine(rest);
  std::string usage_program = program.empty() ? "hivrel" : program;
  if (!cl) {
    (void)WriteAll(STDERR_FILENO, cl.error().message() + "\n" + UsageText(usage_program));
    return 2;
  }
  if (cl->help) {
    (void)WriteAll(STDERR_FILENO, UsageText(usage_program));
    return 0;
  }
  // A mistyped word must not start a node on the network: it is refused like a flag error.
  if (!cl->args.empty() && cl->args[0] != kStatusCommand && cl->args[0] != kTestCommand) {
    (void)WriteAll(STDERR_FILENO, "command provided but not defined: " + cl->args[0] + "\n" +
                                      UsageText(usage_program));
    return 2;
  }
  // Unknown words are refused before this test, so "hivrel foo -version" exits with 2 and not the
  // version.
  if (cl->version) {
    (void)WriteAll(STDOUT_FILENO, FormatLogLine({kVersionPiece, settings.Version()}));
    return 0;
  }
  return runMain(settings, *cl, env, argv);
}

}  // namespace hivrel
