// The frame every state-changing request of the dashboard goes through, and the handlers of the
// eight operations (dictionary generation reads no body: the request filter answers it). The
// checks that need no body (POST, same origin, loopback host) run in the request filter, before
// the body is read; a handler here runs only after they passed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/result.h"

namespace hivrel {

class Dashboard;
struct OpContext;

inline constexpr size_t kMaxOpBody = 4 * 1024 * 1024;

// The members an operation's body may carry; missing ones stay empty.
struct OpBody {
  std::string host, test, comment;
  std::vector<std::string> hosts;
  bool operator==(const OpBody&) const = default;
};
enum OpMember : unsigned { kOpHost = 1, kOpTest = 2, kOpComment = 4, kOpHosts = 8 };

// The first JSON value of `body` as a body record (null gives the empty record); members not
// in `members` are ignored whatever they hold, bytes after the value are not read. Nothing
// when the value is missing or broken, is not an object, or a member has the wrong type.
std::optional<OpBody> decodeOpBody(std::string_view body, unsigned members);

// The frame's first steps: the method must be POST (405), the request must come from the
// dashboard's own page (403, logged) and name the loopback interface as Host (403, logged).
// False once the refusal is written.
bool opChecks(const httplib::Request& req, httplib::Response& res);

using Operation = std::function<Result<void>(OpContext&, const OpBody&)>;
// The rest of the frame: reads the body (at most kMaxOpBody bytes, else 413), decodes it (400
// "invalid JSON body"), runs `op` (400 with its error), then logs the operation and replies
// {"ok":true}.
void serveOp(Dashboard& d, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& body, unsigned members, const Operation& op);

using OpHandler = void (*)(Dashboard&, const httplib::Request&, httplib::Response&,
                           const httplib::ContentReader&);
void ackHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& body);
void unackHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& body);
void removeHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& body);
void removeHostsHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& body);
void unremoveHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& body);
void ackHostHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& body);
void ackHostsHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& body);
void unackHostsHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& body);

// The client's address as "ip:port" (an IPv6 address in brackets), for log lines.
std::string clientAddress(const httplib::Request& req);

}  // namespace hivrel
