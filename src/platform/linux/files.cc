/*
 * Wraps POSIX file operations so that they return Result, turning errno into an Error through
 * systemError. ENOENT becomes kMissing, so callers can tell an absent file from other I/O
 * failures. The read helpers build on ReadSome, which retries interrupted reads.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace hivrel {
namespace {

Error systemError(int err) {
  return Error(std::strerror(err), err == ENOENT ? ErrorKind::kMissing : ErrorKind::kIo);
}

Error lastError() { return systemError(errno); }

}  // namespace

Result<UniqueFd> OpenForReading(const std::string& path, int extra_flags) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extra_flags));
  if (!fd.valid()) return lastError();
  return fd;
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return lastError();
  }
}

Result<size_t> ReadFull(int fd, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = ReadSome(fd, buf.data() + got, buf.size() - got);
    if (!n) return n.error();
    // At end of file before buf is full, the count returned is smaller than buf.size().
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<void> ReadChunks(int fd, const std::function<void(std::string_view)>& chunk,
                        size_t chunk_size) {
  std::vector<char> buf(chunk_size);
  for (;;) {
    Result<size_t> n = ReadSome(fd, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    // The view points into buf, which the next read overwrites, so it is valid only during the
    // call.
    chunk(std::string_view(buf.data(), *n));
  }
}

Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string content;
  char buf[65536];
  for (;;) {
    Result<size_t> n = ReadSome(fd, buf, sizeof buf);
    if (!n) return n.error();  // a directory: EISDIR
    if (*n == 0) return content;
    // Checked before appending: with limit 100, 90 bytes held and 20 read, 110 > 100 fails, while
    // exactly 100 bytes is accepted.
    if (content.size() + *n > limit) {
      return Error("larger than " + std::to_string(limit) + " bytes", ErrorKind::kInvalidInput);
    }
    content.append(buf, *n);
  }
}

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  Result<UniqueFd> fd = OpenForReading(path);
  if (!fd) return fd.error();
  return ReadAtMost(fd->get(), limit);
}

Result<void> WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return lastError();
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return lastError();
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // Entries come in readdir order, unsorted.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  return names;
}

Result<struct stat> FileStatus(const std::string& path, bool follow_links) {
  struct stat st;
  if ((follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return lastError();
  return st;
}

Result<TempFile> CreateTempFile(const std::string& prefix, Random& random, int attempts) {
  int err = EEXIST;
  // Only a name collision (EEXIST) earns another try, and any other error ends the loop. With
  // attempts of 0 or less, the EEXIST error is returned without any open.
  for (int i = 0; i < attempts && err == EEXIST; ++i) {
    std::string path = prefix + std::to_string(random.Uniform(int64_t{1} << 32));
    // O_EXCL makes open fail if the name exists, so an existing file is never reused; 0600 leaves
    // it to the owner alone.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return TempFile{.path = std::move(path), .fd = std::move(fd)};
    err = errno;
  }
  return systemError(err);
}

Result<void> SyncAndClose(UniqueFd fd) {
  // fsync comes first, so the data has reached the disk before the close is reported.
  if (fsync(fd.get()) != 0) return lastError();
  // release() hands the descriptor to close, leaving fd empty.
  if (close(fd.release()) != 0) return lastError();
  return {};
}

Result<void> ChangeMode(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) return lastError();
  return {};
}

Result<void> SetModifiedTime(const std::string& path, int64_t unix_seconds) {
  // Access and modification times are both set to the same whole second; flags of 0 follow a
  // symlink to its target.
  const timespec times[2] = {{.tv_sec = unix_seconds, .tv_nsec = 0},
                             {.tv_sec = unix_seconds, .tv_nsec = 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return lastError();
  return {};
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

}  // namespace hivrel
