#include "upkeep/bin_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/socket.h"

namespace hivrel {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Attempts at a free temporary name before giving up; a clash needs another writer using the
// same directory at the same moment.
constexpr int kTmpNameAttempts = 100;

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the reader into `fd`, forces it to disk and closes it; the error text on failure.
std::optional<std::string> copyInto(UniqueFd fd, const ByteReader& reader) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    Result<size_t> n = reader(buf.data(), buf.size());
    if (!n) return n.error().message();
    if (*n == 0) break;
    if (!writeAll(fd.get(), buf.data(), *n)) return errnoText(errno);
  }
  if (fsync(fd.get()) != 0) return errnoText(errno);
  if (close(fd.release()) != 0) return errnoText(errno);
  return std::nullopt;
}

// The names of the entries of `dir` ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  return names;
}

// The N of `name` == canonical + "." + N.
std::optional<int64_t> versionOf(std::string_view name, std::string_view canonical) {
  if (name.size() <= canonical.size() + 1 || !name.starts_with(canonical) ||
      name[canonical.size()] != '.') {
    return std::nullopt;
  }
  return ParseInt64(name.substr(canonical.size() + 1));
}

// Whether `name` matches prefix + ".*.tmp.*" with '*' standing for any text.
bool matchesTmp(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '.') {
    return false;
  }
  return name.substr(prefix.size() + 1).find(".tmp.") != std::string_view::npos;
}

void removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    msgLine({"Could not remove", path, ":", errnoText(errno)});
  }
}

}  // namespace

ByteReader BytesReader(std::string_view bytes) {
  return [bytes](char* buf, size_t size) mutable -> Result<size_t> {
    const size_t n = std::min(size, bytes.size());
    std::memcpy(buf, bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

bool writeViaTmp(const std::string& dest, const ByteReader& reader, int64_t mtime, Random& random) {
  mode_t mode = kNewExecutableMode;
  struct stat st;
  if (stat(dest.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    msgLine({"Could not stat", dest, ":", errnoText(errno)});
    return false;
  }

  // Built by appending: g++ 12 warns falsely about "." + text + "." at -O3.
  std::string hidden_name(1, '.');
  hidden_name.append(BaseOf(dest)).push_back('.');
  const std::string prefix = JoinPath(DirOf(dest), hidden_name);
  std::string tmp;
  UniqueFd fd;
  int err = EEXIST;
  for (int i = 0; i < kTmpNameAttempts && err == EEXIST; ++i) {
    tmp = prefix + std::to_string(random.Uniform(int64_t{1} << 32));
    fd = UniqueFd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    err = fd.valid() ? 0 : errno;
  }
  if (err != 0) {
    msgLine({"Could not create temp file", ":", errnoText(err)});
    return false;
  }

  if (std::optional<std::string> failure = copyInto(std::move(fd), reader)) {
    msgLine({"Could not copy contents of", dest, "to", tmp, ":", *failure});
    removeFile(tmp);
    return false;
  }
  if (!mv(tmp, dest, mode, mtime)) {
    removeFile(tmp);
    return false;
  }
  return true;
}

bool mv(const std::string& src, const std::string& dst, mode_t mode, int64_t mtime) {
  if (chmod(src.c_str(), mode) != 0) {
    msgLine({"Could not chmod", src, "to", dst});
    return false;
  }
  const timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
  if (utimensat(AT_FDCWD, src.c_str(), times, 0) != 0) {
    msgLine({"Could not set mtime of", src});
    return false;
  }
  if (rename(src.c_str(), dst.c_str()) != 0) {
    msgLine({"Could not move", src, "to", dst});
    return false;
  }
  return true;
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error(errnoText(errno), ErrorKind::kIo);
  }
}

Result<void> ReadChunks(int fd, const std::function<void(std::string_view)>& chunk) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    Result<size_t> n = ReadSome(fd, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    chunk(std::string_view(buf.data(), *n));
  }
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
  return dev == other.dev && ino == other.ino && size == other.size &&
         same(mtime, other.mtime) && same(ctime, other.ctime);
}

Result<uint32_t> hashfile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(errnoText(errno), ErrorKind::kIo);
  uLong crc = crc32(0L, Z_NULL, 0);
  Result<void> read = ReadChunks(fd.get(), [&crc](std::string_view bytes) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  });
  if (!read) return read.error();
  return static_cast<uint32_t>(crc);
}

std::string randSuffix(Random* random, Clock& clock) {
  if (random != nullptr) return Hex8(static_cast<uint32_t>(random->Uniform(int64_t{1} << 32)));
  const uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
  const uint64_t mixed = (static_cast<uint64_t>(getpid()) << 16) ^ nanos ^ (nanos >> 32);
  return Hex8(static_cast<uint32_t>(mixed));
}

std::vector<int64_t> versionedBinFiles(const std::string& dir, std::string_view canonical) {
  std::vector<int64_t> versions;
  for (const std::string& name : listDir(dir)) {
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
      if (*n < running_version) removeFile(path);
      continue;
    }
    if (!matchesTmp(name, canonical) && !matchesTmp(name, hidden)) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || now - st.st_mtime > kStaleTmpSeconds) removeFile(path);
  }
}

void UpgradeState::markUpgradeFailed() {
  MutexLock lock(mu_);
  failed_ = true;
  failed_at_ = clock_.Now();
}

bool UpgradeState::FailedWithin(std::chrono::seconds seconds) {
  const auto now = clock_.Now();
  MutexLock lock(mu_);
  if (failed_ && now - failed_at_ >= seconds) failed_ = false;
  return failed_;
}

}  // namespace hivrel
