// The acknowledgement index of a rebuild and the effective statuses it gives a subject's tests.
#include <utility>
#include <vector>

#include "base/text.h"
#include "report/codec.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "web/status/ack_line.h"
#include "web/status/status_cache.h"

namespace hivrel {
namespace {

// The host and test of an "ack/" key; false when either is empty or the key is no ack key.
bool splitAckKey(std::string_view key, std::string_view& host, std::string_view& test) {
  if (!key.starts_with(kAckPrefix)) return false;
  std::string_view rest = key.substr(kAckPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  host = rest.substr(0, slash);
  test = rest.substr(slash + 1);
  return !host.empty() && !test.empty();
}

}  // namespace

std::string ackKey(std::string_view subject, std::string_view test) {
  std::string key;
  key.reserve(subject.size() + 1 + test.size());
  key.append(subject).push_back('\x1f');
  key.append(test);
  return key;
}

bool hasAckRecords(Store& store) {
  bool found = false;
  store.forEachWithPrefix(kAckPrefix, [&](std::string_view, int64_t, const Zblob& zblob) {
    found = !zblob.empty();
    return !found;
  });
  return found;
}

AckIndex buildAckIndex(Store& store, Codec& codec) {
  // The visits run after the store's lock is released, so decoding here holds up no writer.
  AckIndex index;
  store.forEachWithPrefix(kAckPrefix, [&](std::string_view key, int64_t, const Zblob& zblob) {
    std::string_view host, test;
    if (zblob.empty() || !splitAckKey(key, host, test)) return true;
    std::optional<AckLine> ack = DecodeAckLine(codec.DecompressWeb(zblob.Bytes()));
    if (!ack || ack->Deleted) return true;
    std::string_view comment = TrimSpace(ack->Comment);
    if (!comment.empty()) index[ackKey(host, test)] = std::string(comment);
    return true;
  });
  return index;
}

void rederiveSubject(std::string_view subject, hostStat& h, const AckIndex& index) {
  h.oks = h.warns = h.crits = 0;
  h.critLines.clear();
  for (testStat& t : h.tests) {
    t.status = t.raw;
    t.ack.clear();
    if (t.raw != 0 && !index.empty()) {
      auto it = index.find(ackKey(subject, t.test));
      if (it != index.end()) {
        t.status = 0;
        t.ack = it->second;
      }
    }
    switch (t.status) {
      case 0:
        ++h.oks;
        break;
      case 1:
        ++h.warns;
        break;
      case 2:
        ++h.crits;
        h.critLines.push_back({std::string(subject), t.test, t.value, t.reporter});
        break;
      default:
        break;
    }
  }
}

}  // namespace hivrel
