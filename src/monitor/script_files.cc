// What the script machinery reads from script files and gives their processes: the "#!" line,
// the content hash of the prelude, the environment.
#include "base/path.h"
#include "base/text.h"
#include "monitor/scripts.h"
#include "platform/files.h"

namespace hivrel {
namespace {

// Only this many bytes are read for the "#!" line; a longer first line is cut here.
constexpr size_t kShebangLimit = 4096;
// FNV-1a 64-bit offset basis and prime; an empty file hashes to the basis itself.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

}  // namespace

// Empty on an open or read failure, with no "#!" or with no interpreter. After env, flags and
// NAME=value fields are skipped: "#!/usr/bin/env -S VAR=x python3 -u" gives python3 with ["-u"],
// and nothing left after them gives empty.
Shebang shebangInterp(const std::string& path) {
  Result<UniqueFd> fd = OpenForReading(path);
  if (!fd) return {};
  std::string head(kShebangLimit, '\0');
  Result<size_t> got = ReadFull(fd->get(), head);
  if (!got) return {};
  std::string_view line(head.data(), *got);
  // Without a line feed, find gives npos and every byte read is kept, so a one-line file still
  // parses.
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("#!")) return {};
  std::vector<std::string_view> fields = Fields(TrimSpace(line.substr(2)));
  if (fields.empty()) return {};
  size_t at = 0;
  if (BaseOf(fields[0]) == "env") {
    at = 1;
    while (at < fields.size() &&
           (fields[at].starts_with('-') || fields[at].find('=') != std::string_view::npos)) {
      ++at;
    }
    if (at == fields.size()) return {};
  }
  Shebang sb{.interp = std::string(fields[at]), .args = {}};
  for (size_t i = at + 1; i < fields.size(); ++i) sb.args.emplace_back(fields[i]);
  return sb;
}

uint64_t hashFileContent(const std::string& path) {
  Result<UniqueFd> fd = OpenForReading(path);
  if (!fd) return 0;
  uint64_t hash = kFnvOffset;
  Result<void> read = ReadChunks(fd->get(), [&](std::string_view piece) {
    for (char c : piece) {
      hash ^= static_cast<unsigned char>(c);
      hash *= kFnvPrime;
    }
  });
  // A read that fails partway yields 0, the same as a missing file, never a partial hash.
  return read ? hash : 0;
}

std::vector<std::string> scriptEnv(const ScriptContext& ctx, const std::string& dir) {
  // Inherited HIVREL_ variables are all dropped, so only the four below reach the script.
  std::vector<std::string> env = EnvironmentWithout("HIVREL_");
  env.push_back("HIVREL_BIN=" + ctx.settings.ExePath());
  env.push_back("HIVREL_HOST=" + ctx.settings.MyID());
  env.push_back("HIVREL_VERSION=" + ctx.settings.Version());
  env.push_back("HIVREL_SCRIPTS=" + dir);
  return env;
}

}  // namespace hivrel
