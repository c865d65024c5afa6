// The operations behind the dashboard's POST endpoints: acknowledging failing lines (and
// withdrawing them) and removing hosts fleet-wide. Acknowledgements are ordinary store entries
// under "ack/" keys and removals are removal records, so both spread with the gossip. Every
// operation ends by making the next view request rebuild the status cache. Beside them, the
// dictionary generation an operator may ask for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/reply/reply.h"
#include "web/status/status_cache.h"
#include "web/status/web_deps.h"

namespace hivrel {

class DictBuilder;
class Store;

// What the operations write to and consult.
struct OpContext {
  WebDeps& deps;
  StatusCache& cache;  // knows subjects named only in other hosts' reports; rebuilt after each
};

// After trimming: 1 to 200 bytes, none of "/", tab, line feed, carriage return.
bool validSubject(std::string_view name);
// At most 4096 bytes, no line feed or carriage return.
bool validComment(std::string_view comment);

Result<void> AckTest(OpContext& d, std::string host, std::string test, std::string comment);
Result<void> UnackTest(OpContext& d, std::string host, std::string test);
Result<void> AckHost(OpContext& d, std::string host, std::string comment);
Result<void> AckHosts(OpContext& d, const std::vector<std::string>& hosts, std::string test,
                      std::string comment);
Result<void> UnackHosts(OpContext& d, const std::vector<std::string>& hosts, std::string test);
Result<void> RemoveHost(OpContext& d, std::string host, std::string comment);
Result<void> RemoveHosts(OpContext& d, const std::vector<std::string>& hosts, std::string comment);
Result<void> UnremoveHost(OpContext& d, std::string host);

// Trains a new compression dictionary now. Replies the dictionary's ID with the store's
// coverage, or 500 with the generator's error.
Reply DictGenerate(DictBuilder& dict, Store& store);

}  // namespace hivrel
