// Fleet upgrades through the store. Every node publishes its own executable (and newer-labelled
// copies of its versioned files beside it) under "bin/" + name, signed with the binary key;
// a node that sees a newer signed build of itself writes it next to itself and restarts into
// it. A second, local check restarts the node when its executable is replaced by hand on disk.
//
// The store path (publishing and installing) runs only with a binary key (HIVREL_BIN_KEY_FILE):
// without one, anyone holding an executable of the fleet could mint a build every node runs.
// The local check works either way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/restarter.h"
#include "report/codec.h"
#include "store/store.h"
#include "upkeep/bin_files.h"

namespace hivrel {

// Starts `task` on a task of its own (the node's task group), named by `label`.
using TaskStarter =
    std::function<void(std::string label, std::function<void(std::stop_token)> task)>;

struct BinUpgradeDeps {
  Store& store;
  Codec& codec;
  const Settings& settings;  // ExePath, ExeDir, CanonicalName, VersionNum, upgrade_interval
  Clock& clock;
  Random& random;
  Restarter& restarter;
  UpgradeState& state;
  TaskStarter start_task;
  std::string bin_key;  // empty: the store path is off
};

// What the local check compares the canonical file with: the running executable at start.
struct RunningBinary {
  FileStamp file;
  uint32_t crc = 0;
};

class BinUpgrader {
 public:
  explicit BinUpgrader(BinUpgradeDeps deps) : deps_(std::move(deps)) {}

  // Publishes the executable at `path` under "bin/" + `name` with the running build's version,
  // unless an equal or newer verified copy is already held.
  void UploadBinKey(const std::string& path, const std::string& name) EXCLUDES(memo_mu_);
  // Republishes under the running version each of this executable's files in `dir` (the
  // canonical name, or it followed by "." and a version) whose store entry is older: regular
  // files with an execute bit only, symbolic links not followed.
  void RefreshBinBlobs(const std::string& dir);
  // Publishes the own executable, then its versioned files that peers list older.
  void scanBins();
  // Logs, pauses 0 to 29 s, then restarts into `path`; returns only when that failed (the file
  // is then deleted when `remove_on_failure`, and the failure recorded) or stop was requested.
  void tryExec(const std::string& path, bool remove_on_failure, std::stop_token stop);
  // The upgrade task: settles the running executable, then checks the store for newer builds
  // of itself every HIVREL_UPGRADE_INTERVAL seconds (600 by default) plus up to a fifth more.
  void MonitorBin(std::stop_token stop);
  // One turn of the upgrade task's install step: unless an upgrade failed within 600 s, writes
  // a newer signed build of this executable from the store beside it and moves it over the
  // canonical file (or restarts into it directly when that move fails). `running` is the
  // running executable's file as the task found it at start: that file is never an installed
  // build, whatever its modification time.
  void InstallNewer(const FileStamp& running);
  // The local check, every 30 s: restarts into the canonical file once it is another file than
  // `running` with other bytes.
  void fastBinCheck(RunningBinary running, std::stop_token stop);

 private:
  struct Memo {
    std::string path;
    int64_t version = 0;
  };

  // Whether the memo says `path` was published under `key` at `version`.
  bool memoSays(const std::string& key, const std::string& path, int64_t version)
      EXCLUDES(memo_mu_);
  void remember(const std::string& key, const std::string& path, int64_t version)
      EXCLUDES(memo_mu_);
  // Whether a temporary file can be created in the executable's directory.
  bool dirWritable();

  BinUpgradeDeps deps_;
  Mutex memo_mu_;
  std::unordered_map<std::string, Memo> memo_ GUARDED_BY(memo_mu_);
};

}  // namespace hivrel
