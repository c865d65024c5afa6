// The upgrade's file primitives in the executable's directory: versioned executables
// (C + "." + N), downloads being assembled (C + "." + N + ".tmp." + suffix) and the temporary
// files that write them ("." + name + "." + digits). Every file-system failure is logged here
// with its path and the error, and the operation reports false or an empty result.
//
// UpgradeState is the process-wide record of the last failed upgrade, shared by the fleet
// check and the local check; its one mutex guards only the flag and its time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "report/codec.h"

namespace hivrel {

inline constexpr size_t kCopyBufferSize = 32 * 1024;
inline constexpr mode_t kNewExecutableMode = 0755;
// Downloads and temporary files older than this are left over from a failed run.
inline constexpr int64_t kStaleTmpSeconds = 3600;

// Reads `bytes` (which must outlive the reader) from the start.
ByteReader BytesReader(std::string_view bytes);

// Writes the reader's bytes to `dest` through a temporary file in the same directory, then
// gives it the mode of the existing `dest` (0755 when there is none), the modification time
// `mtime` (Unix seconds) and moves it over `dest`. No temporary file is left on failure.
// `random` names the temporary file.
bool writeViaTmp(const std::string& dest, const ByteReader& reader, int64_t mtime, Random& random);

// Sets the mode and both times of `src`, then renames it to `dst`; true only if all three
// succeed.
bool mv(const std::string& src, const std::string& dst, mode_t mode, int64_t mtime);

// What tells one file at a path from another: a copy renamed over it (another inode), bytes
// written in place (size, change time) or a new modification time, to the nanosecond. A file
// replaced within one second, or with its modification time kept, still differs.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

// The CRC-32 (IEEE) of the file's contents.
Result<uint32_t> hashfile(const std::string& path);

// Eight lowercase hexadecimal characters from 32 random bits; without a random source, the
// process id mixed with the clock.
std::string randSuffix(Random* random, Clock& clock);

// The versions N, ascending, of the files in `dir` named `canonical` + "." + N where N is a
// signed decimal 64-bit integer. Empty when the directory cannot be read.
std::vector<int64_t> versionedBinFiles(const std::string& dir, std::string_view canonical);
// Whether `name` is `canonical` itself or a versioned file of it (canonical + "." + N).
bool isOwnBinName(std::string_view name, std::string_view canonical);

// Deletes the versioned files below `running_version` and the downloads and their temporary
// files (canonical + ".*.tmp.*", "." + canonical + ".*.tmp.*") last modified more than an hour
// before `now` (Unix seconds) or whose information cannot be read.
void pruneVersionedBins(const std::string& dir, std::string_view canonical, int64_t running_version,
                        int64_t now);

class UpgradeState {
 public:
  explicit UpgradeState(Clock& clock) : clock_(clock) {}

  // Records that an upgrade failed now.
  void markUpgradeFailed() EXCLUDES(mu_);
  // Whether an upgrade failed less than `seconds` ago; an older failure is forgotten.
  bool FailedWithin(std::chrono::seconds seconds) EXCLUDES(mu_);

 private:
  Clock& clock_;
  Mutex mu_;
  bool failed_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point failed_at_ GUARDED_BY(mu_);
};

}  // namespace hivrel
