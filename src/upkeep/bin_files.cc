/*
 * Writes, recognises and prunes an upgrade's executables in one directory. writeViaTmp pulls a
 * ByteReader (BytesReader wraps a string) into a fresh hidden file through copyInto, then mv gives
 * that file its mode and time and renames it over the destination; a failure at either step
 * removes the file. versionOf and matchesTmp parse names for versionedBinFiles, isOwnBinName and
 * pruneVersionedBins. FileStamp and hashfile tell files apart by metadata and by CRC-32, and
 * UpgradeState keeps one failure time under its mutex, forgetting it once its window has passed.
 */
#include "upkeep/bin_files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"

namespace hivrel {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Attempts at a free temporary name before giving up; a clash needs another writer using the
// same directory at the same moment.
constexpr int kTmpNameAttempts = 100;

// Copies the reader into `fd`, forces it to disk and closes it; the error text on failure.
std::optional<std::string> copyInto(UniqueFd fd, const ByteReader& reader) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    // The reader fills at most the buffer and returns 0 at the end, which ends the copy; a reader
    // error stops it with that error's message.
    Result<size_t> n = reader(buf.data(), buf.size());
    if (!n) return n.error().message();
    if (*n == 0) break;
    if (Result<void> w = WriteWhole(fd.get(), std::string_view(buf.data(), *n)); !w) {
      return w.error().message();
    }
  }
  if (Result<void> r = SyncAndClose(std::move(fd)); !r) return r.error().message();
  return std::nullopt;
}

// The names of the entries of `dir` ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  return ListDirectory(dir).value_or(std::vector<std::string>());
}

// The N of `name` == canonical + "." + N.
std::optional<int64_t> versionOf(std::string_view name, std::string_view canonical) {
  // E.g. canonical "hivrel": "hivrel.5" gives 5, "hivrel." is too short, "hivrelx.6" lacks the
  // dot, and "hivrel.5.tmp.x" fails to parse.
  if (name.size() <= canonical.size() + 1 || !name.starts_with(canonical) ||
      name[canonical.size()] != '.') {
    return std::nullopt;
  }
  return ParseInt64(name.substr(canonical.size() + 1));
}

// Whether `name` matches prefix + ".*.tmp.*" with '*' standing for any text.
bool matchesTmp(std::string_view name, std::string_view prefix) {
  // E.g. prefix "hivrel": "hivrel.1001.tmp.0abcdef1" leaves "1001.tmp.0abcdef1", which holds
  // ".tmp.", while "hivrel.tmp.0abcdef1" leaves "tmp.0abcdef1", which does not.
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '.') {
    return false;
  }
  return name.substr(prefix.size() + 1).find(".tmp.") != std::string_view::npos;
}

void removeFile(const std::string& path) {
  // A file already gone is the outcome removal wants, so ENOENT is not logged.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    msgLine({"Could not remove", path, ":", errnoText(errno)});
  }
}

}  // namespace

ByteReader BytesReader(std::string_view bytes) {
  // The view is captured by value in a mutable lambda, so each call consumes from the reader's own
  // copy; once it is empty, every call returns 0.
  return [bytes](char* buf, size_t size) mutable -> Result<size_t> {
    const size_t n = std::min(size, bytes.size());
    std::memcpy(buf, bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

bool writeViaTmp(const std::string& dest, const ByteReader& reader, int64_t mtime, Random& random) {
  mode_t mode = kNewExecutableMode;
  if (Result<struct stat> st = FileStatus(dest)) {
    // All permission bits, setuid, setgid and sticky included, carry over from the file being
    // replaced.
    mode = st->st_mode & 07777;
  } else if (st.error().kind() != ErrorKind::kMissing) {
    msgLine({"Could not stat", dest, ":", st.error()});
    return false;
  }

  // Built by appending: g++ 12 warns falsely about "." + text + "." at -O3.
  std::string hidden_name(1, '.');
  hidden_name.append(BaseOf(dest)).push_back('.');
  Result<TempFile> tmp =
      CreateTempFile(JoinPath(DirOf(dest), hidden_name), random, kTmpNameAttempts);
  if (!tmp) {
    msgLine({"Could not create temp file", ":", tmp.error()});
    return false;
  }

  if (std::optional<std::string> failure = copyInto(std::move(tmp->fd), reader)) {
    msgLine({"Could not copy contents of", dest, "to", tmp->path, ":", *failure});
    removeFile(tmp->path);
    return false;
  }
  // mv sets mode and time before renaming, so the file carries both from the moment it takes the
  // name `dest`.
  if (!mv(tmp->path, dest, mode, mtime)) {
    removeFile(tmp->path);
    return false;
  }
  return true;
}

bool mv(const std::string& src, const std::string& dst, mode_t mode, int64_t mtime) {
  // Each failing step is logged and ends the chain, leaving the later steps undone.
  if (!ChangeMode(src, mode)) {
    msgLine({"Could not chmod", src, "to", dst});
    return false;
  }
  if (!SetModifiedTime(src, mtime)) {
    msgLine({"Could not set mtime of", src});
    return false;
  }
  if (!RenameFile(src, dst)) {
    msgLine({"Could not move", src, "to", dst});
    return false;
  }
  return true;
}

FileStamp FileStamp::Of(const struct stat& st) {
  return FileStamp{.dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .mtime = st.st_mtim,
                   .ctime = st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
         same(ctime, other.ctime);
}

Result<uint32_t> hashfile(const std::string& path) {
  Result<UniqueFd> fd = OpenForReading(path);
  if (!fd) return fd.error();
  // crc32 with a null buffer returns the starting value, so an empty file hashes to 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  Result<void> read = ReadChunks(
      fd->get(),
      [&crc](std::string_view bytes) {
        // Chunks are at most kCopyBufferSize bytes, so the size fits in uInt.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()),
                    static_cast<uInt>(bytes.size()));
      },
      kCopyBufferSize);
  if (!read) return read.error();
  return static_cast<uint32_t>(crc);
}

std::string randSuffix(Random* random, Clock& clock) {
  // The source is asked for a value below 2^32, so any 32-bit pattern can come out as the eight
  // digits.
  if (random != nullptr) return Hex8(static_cast<uint32_t>(random->Uniform(int64_t{1} << 32)));
  const uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
  // Folding the high half of the nanosecond count into its low half lets changes in either reach
  // the 32 bits kept; the shifted process id is mixed in as well.
  const uint64_t mixed = (static_cast<uint64_t>(getpid()) << 16) ^ nanos ^ (nanos >> 32);
  return Hex8(static_cast<uint32_t>(mixed));
}

std::vector<int64_t> versionedBinFiles(const std::string& dir, std::string_view canonical) {
  std::vector<int64_t> versions;
  for (const std::string& name : listDir(dir)) {
    // Names that are not the canonical name plus a version are skipped; two names with the same
    // number, such as ".5" and ".05", both appear.
    if (std::optional<int64_t> n = versionOf(name, canonical)) versions.push_back(*n);
  }
  std::sort(versions.begin(), versions.end());
  return versions;
}

bool isOwnBinName(std::string_view name, std::string_view canonical) {
  return name == canonical || versionOf(name, canonical).has_value();
}

void pruneVersionedBins(const std::string& dir, std::string_view canonical, int64_t running_version,
                        int64_t now) {
  std::string hidden(1, '.');
  hidden.append(canonical);
  for (const std::string& name : listDir(dir)) {
    const std::string path = JoinPath(dir, name);
    if (std::optional<int64_t> n = versionOf(name, canonical)) {
      // Versions below the running one go whatever their age, while the running and newer ones
      // stay; versioned names never reach the temporary-name check.
      if (*n < running_version) removeFile(path);
      continue;
    }
    // Two temporary forms: downloads under `canonical` and their writers' files under "." +
    // `canonical`.
    if (!matchesTmp(name, canonical) && !matchesTmp(name, hidden)) continue;
    Result<struct stat> st = FileStatus(path, false);
    // Strictly older than kStaleTmpSeconds: a file exactly an hour old stays, while one whose
    // status cannot be read is removed.
    if (!st || now - st->st_mtime > kStaleTmpSeconds) removeFile(path);
  }
}

void UpgradeState::markUpgradeFailed() {
  MutexLock lock(mu_);
  failed_ = true;
  failed_at_ = clock_.Now();
}

bool UpgradeState::FailedWithin(std::chrono::seconds seconds) {
  // The clock is read before locking, so only the flag and its time are touched under the mutex.
  const auto now = clock_.Now();
  MutexLock lock(mu_);
  // A failure at least `seconds` old is cleared for good, so a later call with a longer window
  // sees none.
  if (failed_ && now - failed_at_ >= seconds) failed_ = false;
  return failed_;
}

}  // namespace hivrel
