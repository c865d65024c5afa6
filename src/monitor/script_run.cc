// Running one script directly: the command and its environment, run to its end or the
// batch's deadline by RunWithDeadline, whose kill and reap hand a child stuck past its
// SIGKILL to the runner's reaper; a file the kernel refuses may still run through its shell.
#include "monitor/scripts.h"
#include "monitor/shell_pool.h"

namespace hivrel {
namespace {

// After the process has ended, how long its output streams may stay open (a background
// child still holding them) before reading stops.
constexpr std::chrono::milliseconds kOutputWait{2000};

}  // namespace

RunOutcome runCmdOnce(Deadline deadline, const ScriptContext& ctx, const ProcessCommand& command) {
  return RunWithDeadline(command, RunLimits{.deadline = deadline,
                                            .out_cap = kStdoutCapture,
                                            .err_cap = kStderrCapture,
                                            .output_wait = kOutputWait,
                                            .reaper = &ctx.reaper});
}

RunOutcome runOnce(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                   const std::string& script, const std::vector<std::string>& args) {
  ProcessCommand command;
  command.argv.push_back(script);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = scriptEnv(ctx, dir);
  return runCmdOnce(deadline, ctx, command);
}

void runScript(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
               const std::string& script, const std::string& name, LineQueue& queue) {
  RunOutcome run = runOnce(deadline, ctx, dir, script, {});
  // The kernel refused the file (no "#!", no execute bit): its shell may still run it.
  if (run.error && !run.started && run.out.empty() && !deadline.Passed() && WSLAvailable()) {
    run = runFallbackOnce(deadline, ctx, dir, script);
  }
  foldRunResult(ctx, name, run, queue);
}

}  // namespace hivrel
