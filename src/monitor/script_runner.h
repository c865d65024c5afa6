// The node's script machinery, built once by the Node (and by the `test` tool): it owns what
// runs keep between them, the shell pool with its prelude memo, the log of unresolved
// addresses and the reaper of killed children, and hands them to every run through the
// context it builds. The node runs the reaper on its task group; whatever is still handed to
// it when the runner goes is waited for then.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "config/settings.h"
#include "monitor/pool_shell.h"
#include "monitor/scripts.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace hivrel {

class ScriptRunner {
 public:
  ScriptRunner(const Settings& settings,
               std::function<std::string(const std::string& ip)> lookup_name, Clock& clock)
      : pool_(clock), ctx_{settings, std::move(lookup_name), clock, reaper_, pool_, unresolved_} {}
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // What the watch cycle and the `test` tool run scripts with.
  const ScriptContext& context() const { return ctx_; }
  // Waits for killed children until `stop`: the reaper task.
  void RunReaper(std::stop_token stop) { reaper_.Run(stop); }

 private:
  ChildReaper reaper_;  // first: the pool hands it the shells it retires, also as it goes
  ShellPool pool_;
  UnresolvedLog unresolved_;
  ScriptContext ctx_;
};

}  // namespace hivrel
