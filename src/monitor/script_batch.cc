// The batch of one watch cycle and the `test` tool's single run. Scripts of the scripts
// directory run directly or through the shell pool; executables in its "nagios" folder run
// directly as plugins, graded by exit code. Every run of a batch shares one deadline and one
// semaphore of 32 tokens; their records reach the report through one queue, which is closed
// once every producer has ended, so no record is lost.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "monitor/pool_shell.h"
#include "monitor/scripts.h"
#include "monitor/shell_pool.h"

namespace hivrel {
namespace {

constexpr size_t kBatchQueue = 64;
// More than one run can produce: 100 counted lines and two failure lines.
constexpr size_t kTestQueue = 108;
constexpr std::string_view kPluginDir = "nagios";

struct DirectTask {
  std::string script;
  std::string name;
  bool plugin = false;
};

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether two paths name one directory, however each is spelt: relative to the working
// directory as the daemon takes them, through links, or absolute.
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The names in `dir` that may run, in byte order: regular files after following links, not
// hidden, not backups. Empty when the directory cannot be read.
std::optional<std::vector<std::string>> runnableNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with('.') || isBackup(name)) continue;
    if (isRegularFile(JoinPath(dir, name))) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

uint8_t pluginStatus(const ExitStatus& exit) {
  if (exit.signal == 0 && exit.code >= 0 && exit.code <= 2) return static_cast<uint8_t>(exit.code);
  return 1;  // UNKNOWN and every other end
}

// The first output line up to its first "|": the performance data after it is dropped.
std::string pluginValue(std::string_view out) {
  std::string_view first = out.substr(0, out.find('\n'));
  std::string_view value = TrimSpace(first.substr(0, first.find('|')));
  return value.empty() ? "no output" : std::string(value);
}

void runPlugin(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
               const std::string& plugin, const std::string& name, LineQueue& queue) {
  RunOutcome run = runOnce(deadline, ctx, dir, plugin, {});
  if (!run.exit) {
    // Timed out, not started or not watched: the failure line a script gets. A plugin's
    // output is no script lines, so none are read from it.
    run.out.clear();
    foldRunResult(ctx, name, run, queue);
    return;
  }
  queue.Push(ScriptLine{.status = pluginStatus(*run.exit),
                        .host = ctx.settings.MyID(),
                        .test = scriptBase(name),
                        .value = pluginValue(run.out),
                        .err = {}});
}

void runDirect(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
               const DirectTask& task, LineQueue& queue) {
  if (task.plugin) {
    runPlugin(deadline, ctx, dir, task.script, task.name, queue);
  } else {
    runScript(deadline, ctx, dir, task.script, task.name, queue);
  }
}

// Hands the shell tasks to the pool; after a pool failure the pool is discarded and what it
// left undone runs directly, one script after another.
void runShellTasks(Deadline deadline, int pool_size, Semaphore& sem,
                   const std::vector<ShellTask>& tasks, LineQueue& queue, const PoolKey& key,
                   const ScriptContext& ctx, const std::string& dir) {
  ShellBatchResult result = runShellTasksOrdered(deadline, pool_size, sem, tasks, queue, key, ctx);
  if (result.failure.empty()) return;
  ctx.pool.Invalidate();
  queue.Push(ScriptLine::Failure("common", "common.sh: " + result.failure));
  for (const ShellTask& task : tasks) {
    if (result.finished.contains(task.script)) continue;
    sem.Acquire();
    runScript(deadline, ctx, dir, task.script, task.name, queue);
    sem.Release();
  }
}

std::string statusWord(uint8_t status) {
  switch (status) {
    case 0:
      return "OK";
    case 1:
      return "WARN";
    default:
      return "CRIT";
  }
}

}  // namespace

void ScriptStatus(Report& report, const ScriptContext& ctx) {
  std::string dir = ctx.settings.ScriptsDir();
  std::optional<std::vector<std::string>> names = runnableNames(dir);
  if (!names) return;
  Deadline deadline =
      Deadline::In(ctx.clock, std::chrono::seconds(ctx.settings.env().scripts_timeout));
  Semaphore sem(kScriptConcurrency);
  LineQueue queue(kBatchQueue);

  int pool_size = poolSize(ctx.settings);
  std::optional<PoolKey> key;
  if (pool_size > 0) key = poolPreludeKey(ctx, dir);

  std::vector<DirectTask> direct;
  std::vector<ShellTask> shell;
  for (const std::string& name : *names) {
    if (name == "common.sh") continue;
    std::string script = JoinPath(dir, name);
    if (key && poolEligible(script, key->interp)) {
      shell.push_back(ShellTask{script, name});
    } else {
      direct.push_back(DirectTask{script, name});
    }
  }
  std::string plugin_dir = JoinPath(dir, kPluginDir);
  for (const std::string& name : runnableNames(plugin_dir).value_or(std::vector<std::string>{})) {
    direct.push_back(DirectTask{JoinPath(plugin_dir, name), name, true});
  }

  // Direct tasks go to at most 32 runners, each taking a token per run, in name order.
  std::vector<std::jthread> producers;
  std::atomic<size_t> next{0};
  size_t runners = std::min<size_t>(direct.size(), kScriptConcurrency);
  for (size_t i = 0; i < runners; ++i) {
    producers.emplace_back([&] {
      for (size_t t; (t = next.fetch_add(1)) < direct.size();) {
        sem.Acquire();
        runDirect(deadline, ctx, dir, direct[t], queue);
        sem.Release();
      }
    });
  }
  if (!shell.empty()) {
    producers.emplace_back(
        [&] { runShellTasks(deadline, pool_size, sem, shell, queue, *key, ctx, dir); });
  }
  std::jthread closer([&] {
    for (std::jthread& p : producers) p.join();
    queue.Close();
  });

  while (std::optional<ScriptLine> line = queue.Pop()) {
    if (!line->err.empty()) {
      report.Add(ctx.settings, 1, line->test, line->err);
    } else {
      report.Append(line->host, line->status, line->test, line->value);
    }
  }
}

Result<TestOutput> TestScript(const ScriptContext& ctx, const std::string& dir,
                              const std::string& script) {
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) {
    return Error("stat " + script + ": " + std::strerror(errno), ErrorKind::kIo);
  }
  if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + script);

  Deadline deadline =
      Deadline::In(ctx.clock, std::chrono::seconds(ctx.settings.env().scripts_timeout));
  LineQueue queue(kTestQueue);
  std::string name = BaseOf(script);
  std::string scripts_dir = ctx.settings.ScriptsDir();
  if (sameDirectory(DirOf(script), JoinPath(scripts_dir, kPluginDir))) {
    runPlugin(deadline, ctx, scripts_dir, script, name, queue);
  } else if (!testViaPool(deadline, ctx, dir, script, name, queue)) {
    runScript(deadline, ctx, dir, script, name, queue);
  }
  queue.Close();

  TestOutput output;
  std::string own = ctx.settings.MyID();
  while (std::optional<ScriptLine> line = queue.Pop()) {
    bool failure = !line->err.empty();
    uint8_t status = failure ? 1 : line->status;
    output.worst = std::max<int>(output.worst, status);
    output.text += own + "\t" + (failure ? own : line->host) + "\t" + statusWord(status) + "\t" +
                   line->test + "\t" + (failure ? line->err : line->value) + "\n";
  }
  return output;
}

}  // namespace hivrel
