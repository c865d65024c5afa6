// Acknowledgements and removals. Each operation checks its input in a fixed order and refuses
// with the first rule broken, before anything is written; list operations stop at the first
// refused item and keep what the items before it did.
#include "web/ops/ops.h"

#include "base/log.h"
#include "base/text.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "report/codec.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "upkeep/dict_auto_build.h"
#include "web/status/ack_line.h"

namespace hivrel {
namespace {

constexpr size_t kMaxSubject = 200;
constexpr size_t kMaxComment = 4096;
constexpr size_t kMaxListHosts = 65536;

Error refusal(const char* text) { return Error(text, ErrorKind::kInvalidInput); }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The comment checks of the operations that acknowledge, on a trimmed comment.
Result<void> checkAckComment(const std::string& comment) {
  if (comment.empty()) return refusal("empty acknowledgement");
  if (!validComment(comment)) return refusal("invalid comment");
  return {};
}

// The checks of acknowledging one test, on trimmed input, up to the "ack/" key grammar;
// whether the host is known comes after them.
Result<void> checkAck(const std::string& host, const std::string& test,
                      const std::string& comment) {
  if (!validSubject(host)) return refusal("invalid host name");
  if (!validSubject(test)) return refusal("invalid test name");
  if (Result<void> ok = checkAckComment(comment); !ok) return ok;
  if (test.size() > maxAckTestLength || host.size() > maxCtrlHostLength) {
    return refusal("host or test name too long");
  }
  return {};
}

Result<void> checkList(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return refusal("empty host list");
  if (hosts.size() > kMaxListHosts) return refusal("too many hosts");
  return {};
}

// Stores the record under "ack/" + host + "/" + test as this node's own entry. The store
// refuses a new control key only when the control-record cap is reached; the operator is told
// instead of being shown a success that no node will ever see.
Result<void> storeAck(OpContext& d, const std::string& host, const std::string& test,
                      const std::string& comment, bool deleted) {
  WebDeps& deps = d.deps;
  AckLine record{host, test, deps.settings.MyID(), deps.clock.UnixSeconds(), comment, deleted};
  std::string key = std::string(kAckPrefix) + host + "/" + test;
  Zblob blob = deps.codec.Compress(EncodeAckLine(record));
  if (deps.store.StoreMonotonic(key, std::move(blob)) == 0) {
    return Error("acknowledgement not stored", ErrorKind::kRefused);
  }
  d.cache.invalidateSnapshot();
  return {};
}

}  // namespace

bool validSubject(std::string_view name) {
  std::string_view t = TrimSpace(name);
  return !t.empty() && t.size() <= kMaxSubject && t.find_first_of("/\t\n\r") == t.npos;
}

bool validComment(std::string_view comment) {
  return comment.size() <= kMaxComment && comment.find_first_of("\n\r") == comment.npos;
}

Result<void> AckTest(OpContext& d, std::string host, std::string test, std::string comment) {
  host = trimmed(host);
  test = trimmed(test);
  comment = trimmed(comment);
  if (Result<void> ok = checkAck(host, test, comment); !ok) return ok;
  // A subject named only in other hosts' reports has no entry of its own, but the status
  // cache knows it.
  if (!d.deps.store.LoadCanonical(host).found && !d.cache.hostStatFor(host)) {
    return refusal("unknown host");
  }
  return storeAck(d, host, test, comment, false);
}

Result<void> UnackTest(OpContext& d, std::string host, std::string test) {
  host = trimmed(host);
  test = trimmed(test);
  if (!validSubject(host)) return refusal("invalid host name");
  if (!validSubject(test)) return refusal("invalid test name");
  if (test.size() > maxAckTestLength) return refusal("host or test name too long");
  return storeAck(d, host, test, "", true);
}

Result<void> AckHost(OpContext& d, std::string host, std::string comment) {
  host = trimmed(host);
  comment = trimmed(comment);
  if (!validSubject(host)) return refusal("invalid host name");
  if (Result<void> ok = checkAckComment(comment); !ok) return ok;
  std::optional<hostStat> subject = d.cache.hostStatFor(host);
  if (!subject) return refusal("unknown host");
  // The cached statuses of the last refresh decide what is failing. The subject was just
  // found in the cache, so each test goes straight to its checks and the write.
  bool acked = false;
  for (const testStat& t : subject->tests) {
    if (t.raw == 0 || !t.ack.empty()) continue;
    std::string test = trimmed(t.test);
    if (Result<void> ok = checkAck(host, test, comment); !ok) return ok;
    if (Result<void> ok = storeAck(d, host, test, comment, false); !ok) return ok;
    acked = true;
  }
  if (!acked) return refusal("no failing tests to acknowledge");
  return {};
}

Result<void> AckHosts(OpContext& d, const std::vector<std::string>& hosts, std::string test,
                      std::string comment) {
  test = trimmed(test);
  comment = trimmed(comment);
  if (!validSubject(test)) return refusal("invalid test name");
  if (Result<void> ok = checkAckComment(comment); !ok) return ok;
  if (Result<void> ok = checkList(hosts); !ok) return ok;
  for (const std::string& host : hosts) {
    if (Result<void> ok = AckTest(d, host, test, comment); !ok) return ok;
  }
  return {};
}

Result<void> UnackHosts(OpContext& d, const std::vector<std::string>& hosts, std::string test) {
  test = trimmed(test);
  if (!validSubject(test)) return refusal("invalid test name");
  if (Result<void> ok = checkList(hosts); !ok) return ok;
  for (const std::string& host : hosts) {
    if (Result<void> ok = UnackTest(d, host, test); !ok) return ok;
  }
  return {};
}

Result<void> RemoveHost(OpContext& d, std::string host, std::string comment) {
  host = trimmed(host);
  if (!validSubject(host)) return refusal("invalid host name");
  std::string self = d.deps.settings.MyID();
  if (host == self) return refusal("refusing to remove the local host");
  comment = trimmed(comment);
  if (!validComment(comment)) return refusal("invalid comment");
  Store& store = d.deps.store;
  store.RemoveRecord(host, self, comment);
  // Without its removal record the host would come back with the next sync: its entry is
  // dropped only when the removal stands.
  if (!store.RemovedVersion(host)) return Error("removal not stored", ErrorKind::kRefused);
  store.Remove(host);
  d.cache.invalidateSnapshot();
  return {};
}

Result<void> RemoveHosts(OpContext& d, const std::vector<std::string>& hosts, std::string comment) {
  if (Result<void> ok = checkList(hosts); !ok) return ok;
  comment = trimmed(comment);
  for (const std::string& host : hosts) {
    if (Result<void> ok = RemoveHost(d, host, comment); !ok) return ok;
  }
  return {};
}

Result<void> UnremoveHost(OpContext& d, std::string host) {
  host = trimmed(host);
  if (!validSubject(host)) return refusal("invalid host name");
  d.deps.store.UnremoveRecord(host);
  d.cache.invalidateSnapshot();
  return {};
}

Reply DictGenerate(DictBuilder& dict, Store& store) {
  TraceScope trace;
  Result<std::string> id = dict.GenerateDict();
  if (!id) return refuse(500, id.error().message());
  std::pair<int64_t, int64_t> coverage = store.DictCoverage(600);  // (fresh, total)
  return writeJSON([&](JsonWriter& w) {
    w.StartObject();
    w.Key("ok");
    w.Bool(true);
    w.Key("dict");
    jsonString(w, *id);
    w.Key("covered");
    w.Int64(coverage.first);
    w.Key("total");
    w.Int64(coverage.second);
    w.EndObject();
  });
}

}  // namespace hivrel
