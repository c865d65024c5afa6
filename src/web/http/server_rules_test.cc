// The rules of the dashboard's requests that need no server: where a request comes from, which
// Host names the loopback interface, the page's script digests, and the operation bodies.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/http/op_frame.h"
#include "web/http/web_service.h"
#include "web/views/page.h"

namespace hivrel {
namespace {

// Builds a request carrying only the listed headers; any header not listed reads back as empty
// text, which sameOrigin treats as absent.
httplib::Request withHeaders(std::initializer_list<std::pair<const char*, std::string>> headers) {
  httplib::Request req;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  return req;
}

// In the escaped case, urlHost hands "local%68ost:5580" to decodeHost, which sees the high digit 6
// below 8 in an escape other than "%25", so the Origin does not parse and the request is refused
// even though it would decode to the Host.
TEST(SameOriginTest, FetchSiteDecidesAloneElseOriginAndRefererMustNameTheHost) {
  // Each case carries its reason, which SCOPED_TRACE prints beside a failing expectation, so a
  // broken row is found without counting entries.
  struct Case {
    const char* why;
    httplib::Request req;
    bool same;
  } cases[] = {
      {"same-site is not same-origin, even with a matching Origin",
       withHeaders({{"Sec-Fetch-Site", "same-site"},
                    {"Origin", "http://localhost:5580"},
                    {"Host", "localhost:5580"}}),
       false},
      {"same-origin wins whatever Origin says",
       withHeaders({{"Sec-Fetch-Site", "same-origin"},
                    {"Origin", "http://evil.example"},
                    {"Host", "localhost:5580"}}),
       true},
      {"the value is case-sensitive",
       withHeaders({{"Sec-Fetch-Site", "Same-Origin"}, {"Host", "localhost:5580"}}), false},
      {"cross-site", withHeaders({{"Sec-Fetch-Site", "cross-site"}}), false},
      {"none (typed into the address bar)", withHeaders({{"Sec-Fetch-Site", "none"}}), false},
      {"Origin matches in any letter case",
       withHeaders({{"Origin", "http://localhost:5580"}, {"Host", "LOCALHOST:5580"}}), true},
      {"Origin with another port",
       withHeaders({{"Origin", "http://localhost:8080"}, {"Host", "localhost:5580"}}), false},
      {"Origin of another site",
       withHeaders({{"Origin", "http://evil.example"}, {"Host", "localhost:5580"}}), false},
      {"Origin that is no URL", withHeaders({{"Origin", "http://[::1"}, {"Host", "[::1]:5580"}}),
       false},
      {"Origin with a bad port", withHeaders({{"Origin", "http://h:x1"}, {"Host", "h:x1"}}), false},
      {"opaque Origin", withHeaders({{"Origin", "null"}, {"Host", "localhost:5580"}}), false},
      {"IPv6 Origin", withHeaders({{"Origin", "http://[::1]:5580"}, {"Host", "[::1]:5580"}}), true},
      {"user part is not the host",
       withHeaders({{"Origin", "http://me@localhost:5580"}, {"Host", "localhost:5580"}}), true},
      {"escaped ASCII in a host does not parse",
       withHeaders({{"Origin", "http://local%68ost:5580"}, {"Host", "localhost:5580"}}), false},
      {"Referer of the page itself",
       withHeaders({{"Referer", "http://127.0.0.1:5580/?q=x#top"}, {"Host", "127.0.0.1:5580"}}),
       true},
      {"Referer of another page",
       withHeaders({{"Referer", "https://evil.example/x"}, {"Host", "127.0.0.1:5580"}}), false},
      {"a good Origin does not excuse a bad Referer",
       withHeaders({{"Origin", "http://127.0.0.1:5580"},
                    {"Referer", "http://evil.example/"},
                    {"Host", "127.0.0.1:5580"}}),
       false},
      {"no header at all (a command-line client)", withHeaders({{"Host", "localhost:5580"}}), true},
  };
  // Cases without Sec-Fetch-Site fall through to the Origin and Referer checks, and every present
  // one of those must match the lowercased Host.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sameOrigin(c.req), c.same);
  }
}

// For "::1", splitHost finds the last colon, but the text before it still holds a colon, so it
// gives nothing; validOpHost then falls back to the whole header, which reads as a loopback
// literal. "localhost:" splits to "localhost" with an empty port.
TEST(ValidOpHostTest, LocalhostAndLoopbackAddressesOnly) {
  struct Case {
    std::string host;
    // The NUL case is built with an explicit length so the byte and what follows it stay in the
    // string; validOpHost refuses any name holding a NUL rather than let the address parser stop
    // at it.
    bool valid;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:5580", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.2:5580", true},
      {"[::1]:5580", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:5580", true},
      {"", false},
      {"dashboard.example.com:5580", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com:5580", false},
      {"192.168.1.5:5580", false},
      {"[::2]:5580", false},
      {"0.0.0.0:5580", false},
      {"[fe80::1%lo]:5580", false},
      {std::string("127.0.0.1\0.example.com", 21), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validOpHost(c.host), c.valid);
  }
}

// A block with a src attribute yields no digest, while an empty inline block yields the digest
// held in `empty`. Style blocks are passed over when script blocks are asked for.
TEST(PagePolicyTest, DigestsOfInlineBlocksOnly) {
  // Digests computed with `openssl dgst -sha256 -binary | base64`.
  const std::string a = "ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=";
  const std::string b = "cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc=";
  const std::string empty = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  struct Case {
    const char* text;
    std::vector<std::string> digests;
  } cases[] = {
      {"<p>no scripts</p>", {}},
      {"<script>a</script>", {a}},
      {"<script src=\"/x.js\"></script><script type=\"module\">b()</script>", {b}},
      {"<script>a</script><style>a</style><script></script>", {a, empty}},
      {"<script>a</script><script>b()", {a}},  // an unterminated block ends the scan
      {"<script", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hashBlocks(c.text, "script"), c.digests);
  }
  // The tag is a parameter, so the same scan finds style blocks and gives the digest that `a`
  // holds.
  EXPECT_EQ(hashBlocks("<style>a</style>", "style"), std::vector<std::string>{a});
}

// The expected header is assembled from the digests of the page's own texts, so a change to either
// script changes the policy without editing this test.
TEST(PagePolicyTest, PolicyNamesThePagesTwoScriptBlocksByTheirDigests) {
  // The theme snippet in the template's head, then the main script.
  PageTexts page = embeddedPage();
  std::vector<std::string> head = hashBlocks(page.html, "script");
  std::vector<std::string> main = hashBlocks(page.script, "script");
  // These stop the test before head[0] and main[0] are read if either text holds other than
  // exactly one block.
  ASSERT_EQ(head.size(), 1u);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(cspHeader(), "default-src 'self'; script-src 'self' 'sha256-" + head[0] + "' 'sha256-" +
                             main[0] +
                             "'; style-src 'self' 'unsafe-inline'; object-src 'none'; "
                             "base-uri 'none'; frame-ancestors 'none'");
  // Equal addresses show that cspHeader hands back a reference to one stored string rather than
  // building a new one on each call.
  EXPECT_EQ(&cspHeader(), &cspHeader());
}

// Members not given stay empty, matching what decodeOpBody leaves for members it does not read.
OpBody record(std::string host, std::string test = "", std::string comment = "",
              std::vector<std::string> hosts = {}) {
  return OpBody{std::move(host), std::move(test), std::move(comment), std::move(hosts)};
}

// Only the members whose flags are passed are read: an unrequested member is ignored even with a
// wrong type, a requested one of the wrong type fails the whole body, null reads as empty, and a
// repeated key keeps its last value.
TEST(OpBodyTest, FirstJsonValueIntoTheOperationsMembers) {
  // The flags for host, test and comment, used by most cases here.
  const unsigned ack = kOpHost | kOpTest | kOpComment;
  struct Case {
    const char* body;
    unsigned members;
    std::optional<OpBody> want;
  } cases[] = {
      {R"({"host":"web01","test":"disk","comment":"T-1"})", ack, record("web01", "disk", "T-1")},
      {R"({"host":"web01","extra":{"x":[1,2]},"test":null})", ack, record("web01")},
      {R"({"host":"a","host":"b"})", ack, record("b")},
      {R"({"host":"web01"} trailing bytes are not read)", ack, record("web01")},
      {R"({"hosts":["a",null,"c"],"comment":"x"})", kOpHosts | kOpComment,
       record("", "", "x", {"a", "", "c"})},
      {R"({"host":"web01","comment":5})", kOpHost, record("web01")},  // not its member
      {"null", ack, OpBody{}},
      {"  {}", ack, OpBody{}},
      {R"({"host":"a\u0000b"})", kOpHost, record(std::string("a\0b", 3))},
      {"", ack, std::nullopt},
      {"   ", ack, std::nullopt},
      {"{", ack, std::nullopt},
      {R"({"host":"web01")", ack, std::nullopt},
      {"[]", ack, std::nullopt},
      {R"("web01")", ack, std::nullopt},
      {R"({"host":5})", ack, std::nullopt},
      {R"({"hosts":"web01"})", kOpHosts, std::nullopt},
      {R"({"hosts":["a",1]})", kOpHosts, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decodeOpBody(c.body, c.members), c.want);
  }
}

// A million unclosed brackets are refused; once closed, the same depth decodes to host "a", so the
// refusal comes from the unclosed text and not from a depth bound.
TEST(OpBodyTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep = R"({"host":"a","x":)" + std::string(1'000'000, '[');
  EXPECT_EQ(decodeOpBody(deep, kOpHost), std::nullopt);
  // Closing every bracket and then the object makes the body well formed, so only the depth
  // remains unusual.
  deep += std::string(1'000'000, ']') + "}";
  EXPECT_EQ(decodeOpBody(deep, kOpHost), record("a"));
}

}  // namespace
}  // namespace hivrel
