/*
 * Checks host, status word, test and comment in that order and ignores any arguments after the
 * fourth. The first bad one yields a one-line message and exit status 1. Otherwise it prints the
 * upper-cased status, then host, test and comment, separated by tabs.
 */
#include "app/status_tool.h"

#include "base/text.h"
#include "report/report_field.h"

namespace hivrel {

int runStatus(std::span<const std::string> args, std::string& out, std::string& err) {
  if (args.size() < 4) {
    err = "usage: hivrel status <host> ok|warn|crit <test> <comment>\n";
    return 1;
  }
  std::optional<std::string> host = cleanReportHost(args[0]);
  if (!host) {
    err = "hivrel status: bad host name " + Quote(args[0]) + " (1-200 chars, no /\\t\\n\\r)\n";
    return 1;
  }
  // Outer whitespace is trimmed and case is ignored, so " ok\n" becomes OK, while "o k" still
  // fails.
  std::string status = ToUpperAscii(TrimSpace(args[1]));
  if (status != "OK" && status != "WARN" && status != "CRIT") {
    err = "hivrel status: unknown status " + Quote(args[1]) + " (want ok, warn or crit)\n";
    return 1;
  }
  std::string test = cleanReportField(args[2]);
  if (test.empty()) {
    err = "hivrel status: empty test name\n";
    return 1;
  }
  std::string comment = cleanReportField(args[3]);
  if (comment.empty()) {
    err = "hivrel status: empty comment\n";
    return 1;
  }
  out = status + "\t" + *host + "\t" + test + "\t" + comment + "\n";
  return 0;
}

}  // namespace hivrel
