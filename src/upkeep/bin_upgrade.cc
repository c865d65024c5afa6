// Publishing executables into the store, and the restart into another executable.
#include "upkeep/bin_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "store/key_grammar.h"
#include "upkeep/binsign.h"

namespace hivrel {
namespace {

// A fleet restarting after one upgrade spreads over this many seconds.
constexpr int64_t kRestartSpreadSeconds = 30;

std::string errnoText(int err) { return std::strerror(err); }

// Reads from the descriptor's current offset to its end, one buffer at a time, and leaves the
// offset at the end; the caller must rewind before reading the file again.
Result<Sha256Digest> sha256Of(int fd) {
  Sha256Stream hasher;
  Result<void> read = ReadChunks(
      fd, [&hasher](std::string_view bytes) { hasher.Update(bytes); }, kCopyBufferSize);
  if (!read) return read.error();
  return hasher.Final();
}

}  // namespace

// True only when the same path and the same version were recorded under `key`, so publishing that
// key from another file or at another version misses.
bool BinUpgrader::memoSays(const std::string& key, const std::string& path, int64_t version) {
  MutexLock lock(memo_mu_);
  auto it = memo_.find(key);
  return it != memo_.end() && it->second.path == path && it->second.version == version;
}

// Overwrites any earlier memo for `key`, so only the latest publication counts.
void BinUpgrader::remember(const std::string& key, const std::string& path, int64_t version) {
  MutexLock lock(memo_mu_);
  memo_[key] = Memo{path, version};
}

void BinUpgrader::UploadBinKey(const std::string& path, const std::string& name) {
  // Signing with no key would publish a build no node accepts.
  if (deps_.bin_key.empty()) return;
  // Type check, hashing and compression all use this one descriptor, so they see one file even if
  // another is renamed over `path` meanwhile.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    msgLine({"Could not open", path, ":", errnoText(errno)});
    return;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    msgLine({"Could not stat", path, ":", errnoText(errno)});
    return;
  }
  // Directories and other non-regular files are skipped without a log line.
  if (!S_ISREG(st.st_mode)) return;

  std::string key(kBinPrefix);
  key.append(name);
  const int64_t version = deps_.settings.VersionNum();
  const LoadedEntry held = deps_.store.LoadCanonical(key);
  // An entry counts as current at the running version or newer, and only if it holds data. For
  // example, running 1700000000 with 1700000500 held leaves the newer build alone.
  const bool held_current = held.found && held.version >= version && !held.zblob.empty();
  // The memo skips even decompression, so this upgrader does not notice a held copy that was later
  // replaced by one that fails verification.
  if (held_current && memoSays(key, path, version)) return;
  if (held_current) {
    const std::string content = deps_.codec.Decompress(held.zblob.Bytes());
    // Verified against the entry's own version, so a copy signed for another version fails and is
    // republished below.
    if (binsign::Verify(deps_.bin_key, held.version, content)) {
      remember(key, path, version);
      return;
    }
  }

  // The digest of the whole file goes into the signature argument, so it must be known before the
  // bytes are streamed.
  Result<Sha256Digest> digest = sha256Of(fd.get());
  if (!digest) {
    msgLine({"Could not hash", path, ":", digest.error()});
    return;
  }
  // Hashing left the offset at the end; without the rewind the compressor would read nothing.
  if (lseek(fd.get(), 0, SEEK_SET) != 0) {
    msgLine({"Could not rewind", path, ":", errnoText(errno)});
    return;
  }
  const int raw = fd.get();
  Result<Zblob> blob =
      deps_.codec.StreamCompressUpload([raw](char* buf, size_t n) { return ReadSome(raw, buf, n); },
                                       binsign::macHash(deps_.bin_key, version, *digest));
  if (!blob) {
    msgLine({"Could not compress", path, ":", blob.error()});
    return;
  }
  deps_.store.StoreAlways(key, version, std::move(*blob));
  remember(key, path, version);
}

void BinUpgrader::RefreshBinBlobs(const std::string& dir) {
  const int64_t version = deps_.settings.VersionNum();
  const std::string& canonical = deps_.settings.CanonicalName();
  std::vector<std::string> older;
  deps_.store.forEach(false, [&](std::string_view key, int64_t held, const Zblob&) {
    // Entries at or above the running version are skipped; for example, 1700000010 held against a
    // running 1700000000 is left alone.
    if (!key.starts_with(kBinPrefix) || held >= version) return true;
    // Peers choose the names: only this executable's own files are this node's to publish,
    // never another file that happens to sit beside it (a key, a configuration).
    const std::string_view name = key.substr(kBinPrefix.size());
    if (isOwnBinName(name, canonical)) older.emplace_back(name);
    return true;
  });
  // Publishing happens after the walk, so UploadBinKey's store reads and writes run outside
  // forEach.
  for (const std::string& name : older) {
    const std::string path = JoinPath(dir, name);
    // Symbolic links are not followed, and any one of the three execute bits qualifies the file.
    Result<struct stat> st = FileStatus(path, false);
    if (st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0) {
      UploadBinKey(path, name);
    }
  }
}

void BinUpgrader::scanBins() {
  const Settings& settings = deps_.settings;
  if (settings.ExePath().empty()) return;
  UploadBinKey(settings.ExePath(), settings.CanonicalName());
  RefreshBinBlobs(settings.ExeDir());
}

void BinUpgrader::tryExec(const std::string& path, bool remove_on_failure, std::stop_token stop) {
  msgLine({LocalTimeText(deps_.clock.UnixSeconds()), "Restarting", path});
  // A stop during this pause returns without recording a failure.
  const std::chrono::seconds pause(deps_.random.Uniform(kRestartSpreadSeconds));
  if (!deps_.clock.SleepFor(pause, stop)) return;
  const Error failure = deps_.restarter.Exec(path, deps_.restarter.StartArgs());
  msgLine({"Exec failed", path, ":", failure});
  // An already missing file is not reported.
  if (remove_on_failure && unlink(path.c_str()) != 0 && errno != ENOENT) {
    msgLine({"Could not remove", path, ":", errnoText(errno)});
  }
  // Starts the 600 s hold that both loops check.
  deps_.state.markUpgradeFailed();
}

}  // namespace hivrel
