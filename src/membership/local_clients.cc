/*
 * Runs the one-shot get and put commands against the local daemon over loopback. GetBlob checks
 * the host pattern, dials the get port once and hands the connection to GetHosts under a 300 s
 * deadline. PutPageFile reads a file and passes its parsed report to PutReport. PutReport rewrites
 * address subjects to reverse names through resolvePutSubjects, checks the text size, dials the
 * put port up to three times and uploads the compressed text. A failure found here prints a reason
 * and returns 1; otherwise the result of the exchange is returned.
 */
#include "membership/local_clients.h"

#include <re2/re2.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "config/settings.h"
#include "net/hostname.h"
#include "net/network.h"
#include "platform/files.h"
#include "report/codec.h"
#include "report/report_field.h"
#include "report/zstd_frame.h"
#include "wire/encoding.h"
#include "wire/local_exchange.h"
#include "wire/peer.h"

namespace hivrel {
namespace {

// A 100 ms pause follows each failed dial, the last included, so a put gives up after about 300 ms
// of refusals.
constexpr int kPutDialRounds = 3;
constexpr std::chrono::milliseconds kPutDialPause{100};

// Tells an unreachable daemon apart from a service that was turned off on purpose, naming the flag
// and the environment variable given for that case.
void unreachable(uint16_t port, std::string_view service, std::string_view flag,
                 std::string_view variable) {
  msgLine({"Could not reach the local daemon on localhost:", port,
           std::string(" (is hivrel running?) - if the ") + std::string(service) +
               " service is intentionally disabled, restart the daemon with " + std::string(flag) +
               " (or " + std::string(variable) + "=1)"});
}

}  // namespace

int GetBlob(const LocalClientDeps& d, const std::string& pattern, const ByteSink& out) {
  TraceScope trace;
  RE2::Options options;
  // The regex is compiled only to reject a bad pattern before dialing. With RE2's own logging off,
  // its error text reaches the user once, through msgLine.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) {
    msgLine({"Invalid host regex: ", re.error()});
    return 1;
  }
  // A single dial with no retry, unlike the put path, and a stop token that is never requested.
  Result<DialResult> dialled = d.net.Dial(std::stop_token(), "localhost", d.get_port);
  if (!dialled) {
    unreachable(d.get_port, "get", "-get-server", "HIVREL_GET_SERVER");
    return 1;
  }
  Peer peer(d.settings.MyID(), dialled->conn, d.wire);
  peer.SetDeadline(std::chrono::seconds(300));
  return GetHosts(peer, pattern, out);
}

int PutPageFile(const LocalClientDeps& d, const std::string& path) {
  TraceScope trace;
  Result<std::string> content = ReadFileAtMost(path, kMaxPutFileBytes);
  if (!content) {
    msgLine({"Can not read file ", path, content.error()});
    return 1;
  }
  if (content->empty()) return 0;  // nothing to say, so nothing is sent
  return PutReport(d, Report::parse({*content}));
}

int PutReport(const LocalClientDeps& d, Report report) {
  TraceScope trace;
  // Subjects are resolved before the size check, because a reverse name can make a line longer or
  // shorter than the address it replaces.
  resolvePutSubjects(d.net, report);
  std::string text = report.Blob();
  // The daemon decodes no report larger than this; sending one would only be refused there.
  if (text.size() > kMaxDecodedSize) {
    msgLine({"Report too large:", text.size(), "bytes of report text, the limit is",
             kMaxDecodedSize, "bytes"});
    return 1;
  }
  std::optional<DialResult> dialled;
  // The loop ends at the first successful dial. For example, round 0 fails, pauses 100 ms, and
  // round 1 succeeds.
  for (int round = 0; round < kPutDialRounds && !dialled; ++round) {
    Result<DialResult> r = d.net.Dial(std::stop_token(), "localhost", d.put_port);
    if (r) {
      dialled = std::move(*r);
    } else {
      std::this_thread::sleep_for(kPutDialPause);
    }
  }
  if (!dialled) {
    unreachable(d.put_port, "put", "-put-server", "HIVREL_PUT_SERVER");
    return 1;
  }
  Peer peer(d.settings.MyID(), dialled->conn, d.wire);
  // The limit above bounds the decoded text, not the compressed bytes that are sent.
  Zblob blob = d.wire.codec.CompressReport(text);
  return Upload(peer, blob.Bytes());
}

void resolvePutSubjects(Network& net, Report& report) {
  std::set<std::string> kept;
  // An index loop is used because SetHost rewrites line i in place.
  for (size_t i = 0; i < report.page().size(); ++i) {
    const std::string host = report.page()[i].Host;
    // A zone suffix is cut off for the lookup: fe80::1%eth0 is looked up as fe80::1, while the
    // full host stays on the line and in the log.
    std::string ip = host.substr(0, host.find('%'));
    // Named subjects are left as they are; only address literals are looked up.
    if (!isIPLiteral(ip)) continue;
    std::string name = net.LookupName(ip);
    // A reverse name replaces the address only if it is a usable identity, within the report host
    // length and free of slashes. An address that comes back as a name is kept.
    if (UsableIdentity(name) && name.size() <= maxReportHostLength &&
        name.find('/') == std::string::npos) {
      report.SetHost(i, name);
    } else if (kept.insert(host).second) {
      msgLine({"put foreign subject kept as IP (no PTR for ", host, ")"});
    }
  }
}

}  // namespace hivrel
