// The one-shot commands that talk to the local daemon: `hivrel -get <regex>` prints the
// reports of the matching hosts, `hivrel -put <file>` uploads a report file as this host's
// own. Each returns the process's exit status. They need no store: a codec, the network helpers
// and the wire's pools are all a command holds.
#pragma once

#include <cstdint>
#include <string>

#include "report/report.h"
#include "wire/buffered_io.h"

namespace hivrel {

class Network;
class Settings;
struct WireContext;

// The largest -put file; the daemon refuses any blob larger than this.
inline constexpr uint64_t kMaxPutFileBytes = 104'857'600;

struct LocalClientDeps {
  Network& net;
  WireContext& wire;
  Settings& settings;
  uint16_t get_port = 5581;
  uint16_t put_port = 5582;
};

// The -get command: report texts to `out`.
int GetBlob(const LocalClientDeps& deps, const std::string& pattern, const ByteSink& out);
// The -put command. An empty file is a no-op; a file the daemon could not take is refused here.
int PutPageFile(const LocalClientDeps& deps, const std::string& path);
int PutReport(const LocalClientDeps& deps, Report report);
// Lines about an address get the address's reverse name as their host, when it has one.
void resolvePutSubjects(Network& net, Report& report);

}  // namespace hivrel
