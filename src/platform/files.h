// Files: whole reads with a bound, directory listings, file status, and the steps of replacing a
// file through a temporary one beside it (create, write, sync, set mode and time, rename). Every
// failure carries the system's own text (strerror) as its message, of kind kMissing when the
// path does not exist and kIo otherwise, so callers can put it in their own lines.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace hivrel {

class Random;

// Opens `path` for reading, close-on-exec and never as a controlling terminal; `extra_flags`
// adds to that (O_NONBLOCK, so that a FIFO without a writer does not hold the caller up).
Result<UniqueFd> OpenForReading(const std::string& path, int extra_flags = 0);
// One read of up to `n` bytes, resumed after a signal; 0 at the end of the file.
Result<size_t> ReadSome(int fd, char* buf, size_t n);
// Reads until `buf` is full or the file ends: the bytes read, fewer than its size only at the
// end.
Result<size_t> ReadFull(int fd, std::span<char> buf);
// Reads to the end, handing over each piece as it arrives (at most `chunk_size` bytes).
Result<void> ReadChunks(int fd, const std::function<void(std::string_view)>& chunk,
                        size_t chunk_size = 32 * 1024);
// The rest of `fd`, at most `limit` bytes; a longer file is an error of kind kInvalidInput
// ("larger than N bytes"), found without reading more than 64 KiB past the limit.
Result<std::string> ReadAtMost(int fd, size_t limit);
// The whole file at `path`, at most `limit` bytes, as ReadAtMost.
Result<std::string> ReadFileAtMost(const std::string& path, size_t limit);
// Writes all of `bytes`, resuming short writes.
Result<void> WriteWhole(int fd, std::string_view bytes);

// The names of the entries of `dir`, "." and ".." left out, in the directory's order.
Result<std::vector<std::string>> ListDirectory(const std::string& dir);
// The status of `path`; of a symbolic link itself unless `follow_links`.
Result<struct stat> FileStatus(const std::string& path, bool follow_links = true);

// A file created for this caller alone: the name was free and is now taken (mode 0600).
struct TempFile {
  std::string path;
  UniqueFd fd;
};
// Creates `prefix` followed by a random number, drawing another number while the name is taken,
// at most `attempts` times.
Result<TempFile> CreateTempFile(const std::string& prefix, Random& random, int attempts = 100);
// Forces the written contents to disk and closes the file.
Result<void> SyncAndClose(UniqueFd fd);
Result<void> ChangeMode(const std::string& path, mode_t mode);
// Sets the access and modification times to `unix_seconds`.
Result<void> SetModifiedTime(const std::string& path, int64_t unix_seconds);
// Renames `from` to `to` in one step, replacing a file already at `to`.
Result<void> RenameFile(const std::string& from, const std::string& to);

}  // namespace hivrel
