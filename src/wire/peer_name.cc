// The name handshake on the name port: the responder (the seeder) tells the requester the name
// it has for it and the address it sees; the requester sends nothing.
#include "base/log.h"
#include "base/text.h"
#include "store/store.h"
#include "wire/peer.h"

namespace hivrel {

// The name line and the address line are written, then the end marker and a flush on every path.
// The result reports an invalid address or a failed write, but not a failed flush.
Result<void> Peer::sendName(const NameLookup& lookup, const NameRecord* record) {
  TraceScope trace;
  Result<void> result;
  const std::string& ip = conn_.remote.ip;
  if (ip.empty() || !isIPLiteral(ip)) {
    result = Error("invalid remote IP " + Quote(ip));
  } else {
    std::string name = lookup(ip);
    result = writer_.Write(name + "\n" + ip + "\n");
    // Only a real name is recorded; a name equal to the address, or any IP literal, is passed
    // over.
    if (result && record != nullptr && name != ip && !isIPLiteral(name)) (*record)(ip, name);
  }
  endAndFlush();
  return result;
}

Peer::NameAnswer Peer::GetName(Store& store) {
  TraceScope trace;
  Result<std::string> line = readLine(reader_);
  if (!line) {
    DebugLine({"Could not read name from ", RemoteAddr()});
    return {};
  }
  std::vector<std::string_view> fields = Fields(*line);
  // A blank first line gives an empty answer.
  if (fields.empty()) return {};
  if (fields.size() > 1) {
    std::string list = "[";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) list += ' ';
      list += fields[i];
    }
    DebugLine({"Unknown data ", QuoteCut(list + "]")});
    return {};
  }
  std::string name(fields[0]);
  if (name.size() > maxKeyLength || name.find('/') != std::string::npos) {
    DebugLine({"Invalid name from ", RemoteAddr(), ": ", QuoteCut(name)});
    return {};
  }
  NameAnswer answer{name, ""};
  // The address line is optional. A short limit keeps a responder that sends only the name from
  // holding the requester, and the full name deadline is restored afterwards.
  SetReadDeadline(kNameSecondLineLimit);
  if (Result<std::string> second = readLine(reader_); second) {
    std::vector<std::string_view> observed = Fields(*second);
    if (!observed.empty()) answer.observed = std::string(observed[0]);
  }
  SetReadDeadline(kNameDeadline);
  // IP literals are never added to the store; any other accepted name is.
  if (!isIPLiteral(name)) store.Add(name);
  return answer;
}

}  // namespace hivrel
