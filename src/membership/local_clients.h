// The one-shot commands that talk to the local daemon: `hivrel -get <regex>` prints the
// reports of the matching hosts, `hivrel -put <file>` uploads a report file as this host's
// own. Each returns the process's exit status.
#pragma once

#include <string>

#include "report/report.h"
#include "wire/buffered_io.h"

namespace hivrel {

class Network;
class Settings;
struct WireContext;

struct LocalClientDeps {
  Network& net;
  WireContext& wire;
  Settings& settings;
};

// The -get command: report texts to `out`.
int GetBlob(const LocalClientDeps& deps, const std::string& pattern, const ByteSink& out);
// The -put command.
int PutPageFile(const LocalClientDeps& deps, const std::string& path);
int PutReport(const LocalClientDeps& deps, Report report);
// Lines about an address get the address's reverse name as their host, when it has one.
void resolvePutSubjects(Network& net, Report& report);

}  // namespace hivrel
