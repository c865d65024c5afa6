/*
 * Runs the dashboard's state-changing operations after the request filter's checks have passed.
 * Each handler gives serveOp a mask of the body members it uses and a lambda that calls one
 * operation. serveOp reads the body with readBody, decodes it with decodeOpBody, runs the lambda
 * on the dashboard's ops context, and then logs and answers. Every refusal is written into the
 * response before returning, and readBody marks the connection to close whenever it leaves body
 * bytes unread.
 */
#include "web/http/op_frame.h"

#include <rapidjson/document.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/socket.h"
#include "web/http/dashboard.h"
#include "web/http/http_server.h"
#include "web/http/web_service.h"
#include "web/ops/ops.h"
#include "web/reply/reply.h"

namespace hivrel {
namespace {

using Value = rapidjson::Value;

// A text member: a string, or null for the empty text.
bool readText(const Value& v, std::string& out) {
  // The text is cleared rather than left as it was, which matters when a member repeats:
  // {"host":"a","host":null} ends with an empty host.
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  // Numbers, booleans, arrays and objects fail here, and decodeOpBody then drops the whole record.
  if (!v.IsString()) return false;
  out.assign(v.GetString(), v.GetStringLength());
  return true;
}

// A list of texts: an array of strings (null items are empty texts), or null for none.
bool readTexts(const Value& v, std::vector<std::string>& out) {
  // The list is cleared first, so a repeated "hosts" member replaces the earlier list instead of
  // extending it.
  out.clear();
  if (v.IsNull()) return true;
  if (!v.IsArray()) return false;
  out.reserve(v.Size());
  for (const Value& item : v.GetArray()) {
    // emplace_back adds an empty text that readText fills in place. A bad item leaves a
    // half-filled list, which the caller discards along with the record.
    if (!readText(item, out.emplace_back())) return false;
  }
  return true;
}

// The body of an operation request, or nothing once the refusal is written.
std::optional<std::string> readBody(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
  std::string encoding = req.get_header_value("Transfer-Encoding");
  // A request without a length or chunks has no body.
  if (!req.has_header("Content-Length") && encoding.empty()) return std::string();
  // The framing is compared after lowercasing, so "Chunked" is read. "gzip, chunked" or a
  // multipart form is refused before any byte of its body is read.
  if ((!encoding.empty() && ToLowerAscii(encoding) != "chunked") || req.is_multipart_form_data()) {
    // Not JSON, or framed in a way the server does not read: the body stays unread.
    closeAfterReply(res);
    refuse(res, 400, "invalid JSON body");
    return std::nullopt;
  }
  std::string body;
  bool over = false;
  bool read = reader([&](const char* data, size_t n) {
    // The check uses the room left, not size plus n, so it cannot overflow. body.size() never
    // passes kMaxOpBody, so the subtraction cannot wrap. Example: with 4 MiB less 10 bytes held, a
    // 16-byte piece sets over.
    if (n > kMaxOpBody - body.size()) {
      over = true;
      // Returning false stops the reader, which then reports failure, and the rest of the body
      // stays on the wire.
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (read) return body;
  closeAfterReply(res);  // the rest of the body is not read
  // The library itself refuses a declared length above the limit with 413.
  if (over || res.status == 413) {
    refuse(res, 413, "request body too large");
  } else {
    // A read that failed for any other reason, such as a body cut short, gets the broken-body
    // reply.
    refuse(res, 400, "invalid JSON body");
  }
  return std::nullopt;
}

}  // namespace

std::optional<OpBody> decodeOpBody(std::string_view body, unsigned members) {
  rapidjson::Document doc;
  // Iterative: a deeply nested body must not exhaust the stack.
  doc.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(body.data(),
                                                                                body.size());
  // An empty text is a parse error too, so a request that carried no body ends in serveOp's 400.
  if (doc.HasParseError()) return std::nullopt;
  OpBody out;
  // A literal null body gives the record with every member empty, and the operation judges the
  // empty texts.
  if (doc.IsNull()) return out;
  if (!doc.IsObject()) return std::nullopt;
  // Members in order, so a repeated member's last value counts.
  const rapidjson::Document& members_read = doc;
  for (const auto& m : members_read.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    bool ok = true;
    // A member counts only when its bit is in members; any other member is skipped before its type
    // is looked at. With kOpHost | kOpTest, {"comment":5} decodes but {"host":5} does not.
    if (name == "host" && (members & kOpHost)) {
      ok = readText(m.value, out.host);
    } else if (name == "test" && (members & kOpTest)) {
      ok = readText(m.value, out.test);
    } else if (name == "comment" && (members & kOpComment)) {
      ok = readText(m.value, out.comment);
    } else if (name == "hosts" && (members & kOpHosts)) {
      ok = readTexts(m.value, out.hosts);
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

std::string clientAddress(const httplib::Request& req) {
  return JoinHostPort(req.remote_addr, std::to_string(req.remote_port));
}

// The method is checked before the origin and the Host, so a GET gets 405 with no log line; only
// the two 403 refusals are logged.
bool opChecks(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    refuse(res, 405, "POST required");
    return false;
  }
  if (!sameOrigin(req)) {
    msgLine({"rejected op ", req.path, " from ", clientAddress(req), ": cross-site"});
    refuse(res, 403, "cross-site request rejected");
    return false;
  }
  if (!validOpHost(req.get_header_value("Host"))) {
    msgLine({"rejected op ", req.path, " from ", clientAddress(req), ": non-loopback host"});
    refuse(res, 403, "loopback host required");
    return false;
  }
  return true;
}

void serveOp(Dashboard& d, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& body, unsigned members, const Operation& op) {
  TraceScope trace;
  std::optional<std::string> text = readBody(req, res, body);
  if (!text) return;
  std::optional<OpBody> record = decodeOpBody(*text, members);
  if (!record) {
    refuse(res, 400, "invalid JSON body");
    return;
  }
  // The operation's own error text becomes the body of the 400 reply.
  if (Result<void> done = op(d.ops, *record); !done) {
    refuse(res, 400, done.error().message());
    return;
  }
  msgLine({"op ", req.path, " from ", clientAddress(req)});
  writeReply(writeJSON([](JsonWriter& w) {
               w.StartObject();
               w.Key("ok");
               w.Bool(true);
               w.EndObject();
             }),
             res);
}

void ackHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& body) {
  // The mask names exactly the members this lambda reads, so a "hosts" list sent to this path is
  // ignored.
  serveOp(d, req, res, body, kOpHost | kOpTest | kOpComment,
          [](OpContext& d, const OpBody& b) { return AckTest(d, b.host, b.test, b.comment); });
}

void unackHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHost | kOpTest,
          [](OpContext& d, const OpBody& b) { return UnackTest(d, b.host, b.test); });
}

void removeHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHost | kOpComment,
          [](OpContext& d, const OpBody& b) { return RemoveHost(d, b.host, b.comment); });
}

void removeHostsHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHosts | kOpComment,
          [](OpContext& d, const OpBody& b) { return RemoveHosts(d, b.hosts, b.comment); });
}

void unremoveHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHost,
          [](OpContext& d, const OpBody& b) { return UnremoveHost(d, b.host); });
}

void ackHostHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHost | kOpComment,
          [](OpContext& d, const OpBody& b) { return AckHost(d, b.host, b.comment); });
}

void ackHostsHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHosts | kOpTest | kOpComment,
          [](OpContext& d, const OpBody& b) { return AckHosts(d, b.hosts, b.test, b.comment); });
}

void unackHostsHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& body) {
  serveOp(d, req, res, body, kOpHosts | kOpTest,
          [](OpContext& d, const OpBody& b) { return UnackHosts(d, b.hosts, b.test); });
}

}  // namespace hivrel
