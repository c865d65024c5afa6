// Process-wide settings: the node's identity, the build version, the mode switches, the sync
// pacing and the facts of the running executable. EnvSettings is what the environment says,
// read once at start (env_table.h: one row per variable) before the command line; start-up
// then lets flags force some switches on. Every value that changes after start is an atomic
// load or store, so any task reads settings without a lock; MyID is replaced as a whole text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hivrel {

// What the environment says, read once at start and constant afterwards. The initialisers are
// the settings' defaults, written only here: an unset or unusable value keeps them, and the
// usage text shows them from here.
struct EnvSettings {
  bool minimal = false;       // HIVREL_MINIMAL
  bool external = false;      // HIVREL_EXTERNAL
  bool web_server = false;    // HIVREL_WEB_SERVER
  bool get_server = false;    // HIVREL_GET_SERVER
  bool put_server = true;     // HIVREL_PUT_SERVER
  bool dict_rebuild = false;  // HIVREL_DICT_REBUILD
  bool dict = true;           // HIVREL_DICT: compress reports with the shared dictionary
  double sync_target = 60;
  int64_t seeder_wait = 600;
  int64_t rereg_interval = 60;
  int64_t rm_skew = 600;
  int64_t mem_max_pct = 5;
  bool host_id = true;
  bool net_gate = true;
  bool rtt_inbound = true;
  bool rtt_synth = true;
  int64_t rtt_ttl = 600;
  int64_t rtt_fail_ttl = 120;
  int64_t test_hosts_refresh = 60;
  int64_t upgrade_interval = 600;  // HIVREL_UPGRADE_INTERVAL: seconds between upgrade checks
  std::string scripts;             // trimmed; empty means ExeDir/scripts
  int64_t scripts_timeout = 15;
  std::optional<std::string> scripts_pool;  // parsed by the shell pool
  int64_t scripts_reuse = 200;
  std::string wsl_distro;
  std::string seeder;            // HIVREL_SEEDER, trimmed
  std::string seeder_addr;       // HIVREL_SEEDER_ADDR, trimmed
  std::string network_key_file;  // HIVREL_NETWORK_KEY_FILE, trimmed
  std::string bin_key_file;      // HIVREL_BIN_KEY_FILE, trimmed
  bool debug = false;            // DEBUG
};

struct ExeFacts {
  std::string path;       // ExePath
  std::string name;       // ExeName: last element of path
  std::string dir;        // ExeDir: directory of path, cleaned
  std::string canonical;  // CanonicalName: CanonicalBase(name)
};

// The executable's name without upgrade decorations: a trailing ".<integer>", then a
// trailing ".new". "hivrel.exe.1794394319" and "hivrel.exe.new" give "hivrel.exe".
std::string CanonicalBase(std::string_view name);

// ExePath from the OS answer, else the invoked program path, else "hivrel"; a long-path
// prefix is dropped and symbolic links are resolved with `resolve` (empty on failure).
ExeFacts ExeFactsFrom(std::string os_path, std::string argv0,
                      std::string (*resolve)(const std::string&));

// max(2, int(2 * target / log2(max(n, 2))) + 1).
int32_t ComputeSyncWait(double sync_target, int64_t num_hosts);

class Settings {
 public:
  // Logs "Warning: Version not an integer:" when `version` is not a decimal integer.
  Settings(EnvSettings env, std::string version, ExeFacts exe, std::string my_id);

  const EnvSettings& env() const { return env_; }

  std::string MyID() const { return *my_id_.load(); }
  void SetMyID(std::string id) { my_id_.store(std::make_shared<const std::string>(std::move(id))); }

  const std::string& Version() const { return version_; }
  int64_t VersionNum() const { return version_num_; }

  double SyncTarget() const { return env_.sync_target; }
  int32_t SyncWait() const { return sync_wait_.load(); }
  // Recomputes SyncWait from the number of known hosts.
  void SetSyncWait(int64_t num_hosts) {
    sync_wait_.store(ComputeSyncWait(env_.sync_target, num_hosts));
  }

  bool MinimalMemory() const { return minimal_memory_.load(); }
  void SetMinimalMemory(bool on) { minimal_memory_.store(on); }
  bool ExternalMode() const { return external_mode_.load(); }
  void SetExternalMode(bool on) { external_mode_.store(on); }
  bool WebServer() const { return web_server_.load(); }
  void SetWebServer(bool on) { web_server_.store(on); }
  bool GetServer() const { return get_server_.load(); }
  void SetGetServer(bool on) { get_server_.store(on); }
  bool PutServer() const { return put_server_.load(); }
  void SetPutServer(bool on) { put_server_.store(on); }
  bool DictForceRebuild() const { return dict_force_rebuild_.load(); }
  void SetDictForceRebuild(bool on) { dict_force_rebuild_.store(on); }
  bool Seeder() const { return seeder_.load(); }
  void SetSeeder(bool on) { seeder_.store(on); }

  const std::string& ExePath() const { return exe_.path; }
  const std::string& ExeName() const { return exe_.name; }
  const std::string& ExeDir() const { return exe_.dir; }
  const std::string& CanonicalName() const { return exe_.canonical; }

  // HIVREL_SCRIPTS, or "scripts" inside ExeDir when that is empty.
  std::string ScriptsDir() const;

 private:
  const EnvSettings env_;
  const std::string version_;
  const int64_t version_num_;
  const ExeFacts exe_;
  std::atomic<std::shared_ptr<const std::string>> my_id_;
  std::atomic<int32_t> sync_wait_{0};
  std::atomic<bool> minimal_memory_;
  std::atomic<bool> external_mode_;
  std::atomic<bool> web_server_;
  std::atomic<bool> get_server_;
  std::atomic<bool> put_server_;
  std::atomic<bool> dict_force_rebuild_;
  std::atomic<bool> seeder_{false};
};

}  // namespace hivrel
