// The two upgrade loops: the fleet check (newer builds of this executable in the store) and the
// local check (the executable file replaced on disk).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/path.h"
#include "platform/files.h"
#include "store/key_grammar.h"
#include "upkeep/bin_upgrade.h"
#include "upkeep/binsign.h"

namespace hivrel {
namespace {

using std::chrono::seconds;

constexpr seconds kCheckPeriod{30};
// After a failed upgrade both loops leave the executable alone this long.
constexpr seconds kFailureHold{600};
// How often the local check looks for versioned files left to start.
constexpr seconds kVersionedScanPeriod{600};
constexpr int kProbeAttempts = 100;

std::string versionedName(const std::string& canonical, int64_t version) {
  return canonical + "." + std::to_string(version);
}

}  // namespace

bool BinUpgrader::dirWritable() {
  const std::string prefix = JoinPath(deps_.settings.ExeDir(), ".wt");
  Result<TempFile> probe = CreateTempFile(prefix, deps_.random, kProbeAttempts);
  if (probe) {
    probe->fd = UniqueFd();
    unlink(probe->path.c_str());
    return true;
  }
  msgLine({"Binary directory not writable", ":", probe.error()});
  return false;
}

void BinUpgrader::InstallNewer(const FileStamp& running_file) {
  if (deps_.state.FailedWithin(kFailureHold)) return;
  const Settings& settings = deps_.settings;
  const std::string& canonical = settings.CanonicalName();
  const int64_t running = settings.VersionNum();
  std::string key(kBinPrefix);
  key.append(canonical);
  const LoadedEntry entry = deps_.store.LoadCanonical(key);
  if (!entry.found || entry.version <= running) return;
  const int64_t v = entry.version;

  const std::vector<int64_t> versions = versionedBinFiles(settings.ExeDir(), canonical);
  if (!versions.empty() && versions.back() >= v) return;
  const std::string canonical_path = JoinPath(settings.ExeDir(), canonical);
  // Installed builds carry their version as modification time; the running copy may carry any
  // time (copied within that second, or with its time kept) and is never one of them.
  if (Result<struct stat> st = FileStatus(canonical_path);
      st && st->st_mtime == v && FileStamp::Of(*st) != running_file) {
    return;
  }
  if (entry.zblob.empty()) return;

  const std::string content = deps_.codec.Decompress(entry.zblob.Bytes());
  if (content.empty()) {
    msgLine({"Decompression failed or empty for", settings.ExePath()});
    return;
  }
  const std::optional<std::string_view> exe = binsign::Verify(deps_.bin_key, v, content);
  if (!exe) {
    msgLine({"Binary signature verification failed for", settings.ExePath(), "from version", v});
    return;
  }

  const std::string path = JoinPath(settings.ExeDir(), versionedName(canonical, v));
  msgLine({"Downloading", path, "from version", running, "to version", v});
  const std::string tmp = path + ".tmp." + randSuffix(&deps_.random, deps_.clock);
  if (!writeViaTmp(tmp, BytesReader(*exe), v, deps_.random)) {
    msgLine({"Could not write", path});
    deps_.state.markUpgradeFailed();
    return;
  }
  if (Result<void> moved = RenameFile(tmp, path); !moved) {
    msgLine({"Could not rename", tmp, ":", moved.error()});
    unlink(tmp.c_str());
    deps_.state.markUpgradeFailed();
    return;
  }
  if (Result<void> moved = RenameFile(path, canonical_path); !moved) {
    msgLine({"Could not move", path, "to", canonical_path, ":", moved.error()});
    deps_.start_task("binary restart",
                     [this, path](std::stop_token stop) { tryExec(path, false, stop); });
  }
  // Moved: the local check sees the replaced canonical file and restarts into it.
}

void BinUpgrader::MonitorBin(std::stop_token stop) {
  const Settings& settings = deps_.settings;
  const std::string& exe = settings.ExePath();
  if (exe.empty()) return;

  RunningBinary running;
  for (;;) {
    Result<struct stat> st = FileStatus(exe);
    if (!st) {
      msgLine({"Could not stat", exe, ":", st.error()});
    } else if (!S_ISREG(st->st_mode)) {
      msgLine({"Not executable", exe});
    } else if (Result<uint32_t> crc = hashfile(exe); !crc) {
      msgLine({"Could not hash", exe, ":", crc.error()});
    } else {
      running = RunningBinary{.file = FileStamp::Of(*st), .crc = *crc};
      break;
    }
    if (!deps_.clock.SleepFor(kCheckPeriod, stop)) return;
  }
  msgLine({"Monitoring binary at", exe});
  pruneVersionedBins(settings.ExeDir(), settings.CanonicalName(), settings.VersionNum(),
                     deps_.clock.UnixSeconds());

  const bool fleet = !deps_.bin_key.empty();
  bool writable = false;
  if (fleet) {
    writable = dirWritable();
    msgLine({"Binary update", ":", writable});
    UploadBinKey(exe, settings.CanonicalName());
  } else {
    msgLine({"Fleet upgrades off: no binary key (set HIVREL_BIN_KEY_FILE)"});
  }
  deps_.start_task("binary check",
                   [this, running](std::stop_token st) { fastBinCheck(running, st); });
  if (!fleet) return;

  const int64_t interval = settings.env().upgrade_interval;
  for (;;) {
    scanBins();
    if (writable) InstallNewer(running.file);
    const seconds pause(interval + deps_.random.Uniform(std::max<int64_t>(interval / 5, 1)));
    if (!deps_.clock.SleepFor(pause, stop)) return;
  }
}

void BinUpgrader::fastBinCheck(RunningBinary running, std::stop_token stop) {
  const Settings& settings = deps_.settings;
  const std::string& canonical = settings.CanonicalName();
  const std::string canonical_path = JoinPath(settings.ExeDir(), canonical);
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  do {
    if (deps_.state.FailedWithin(kFailureHold)) continue;
    const auto now = deps_.clock.Now();
    if (!last_scan || now - *last_scan >= kVersionedScanPeriod) {
      last_scan = now;
      const std::vector<int64_t> versions = versionedBinFiles(settings.ExeDir(), canonical);
      if (!versions.empty() && versions.back() > settings.VersionNum()) {
        tryExec(JoinPath(settings.ExeDir(), versionedName(canonical, versions.back())), true, stop);
        continue;
      }
    }
    Result<struct stat> st = FileStatus(canonical_path);
    if (!st) {
      msgLine({"Could not stat", canonical_path, ":", st.error()});
      continue;
    }
    // Not by modification time alone: an installed build carries its own, often older one, and
    // a copy made within the same second, or with its time kept, carries the running one's.
    const FileStamp file = FileStamp::Of(*st);
    if (file == running.file) continue;
    Result<uint32_t> crc = hashfile(canonical_path);
    if (!crc) {
      msgLine({"Could not hash", canonical_path, ":", crc.error()});
    } else if (*crc != running.crc) {
      tryExec(canonical_path, false, stop);
    } else {
      // The same bytes copied in again: not hashed again until the file changes.
      running.file = file;
    }
  } while (deps_.clock.SleepFor(kCheckPeriod, stop));
}

}  // namespace hivrel
