/*
 * Builds the help text as one string: a heading with the program name as given, the about
 * paragraph, one entry per daemon flag from the flag table, the fixed command descriptions, the
 * documented environment variables and the debug entry. Flag entries go through appendFlag in an
 * indented two-line form. Environment and debug entries go through WrapEntry, which pads a name
 * column and wraps the help. Nothing is cached, so every call rebuilds the text from the tables.
 */
#include "config/usage.h"

#include "config/env_table.h"
#include "config/flags.h"

namespace hivrel {
namespace {

constexpr std::string_view kAbout =
    "Hivrel is a peer-to-peer monitoring package\n\nEverything in distributed\n\nThere must be at "
    "least 1 seeder in the network - which acts as the first port of call for all clients and "
    "defines the names in the network.";

// Wrapped lines stay within 70 columns unless a single word is longer than that. Continuation
// lines start at column 25, environment help at column 27 and the debug help at column 26.
constexpr size_t kWrapWidth = 70;
constexpr size_t kContinuationIndent = 25;
constexpr size_t kEnvColumn = 27;
constexpr size_t kDebugColumn = 26;

constexpr std::string_view kTestHostsDebugHelp =
    "seed N synthetic hosts (fake-<hostname>-1..fake-<hostname>-N) with generated reports for "
    "fleet-scale testing. Seeded hosts are dashboard-visible but never dialed by sync; each "
    "test's status mirrors the local host's report.";

// Copies s and swaps each occurrence of from for to. Once find returns npos, substr(pos, npos)
// copies the rest and the function returns. With from "\n" and to "\n    \t", "a\nb" becomes "a\n
// \tb".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = s.find(from, pos);
    out.append(s.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

// Only the first pair of back quotes names the value: the help "listen on `addr`" gives the head
// "-name addr" and the text "listen on addr". Without such a pair, string and int64 fields get
// "string" or "int", and any other field kind gets no word.
void appendFlag(std::string& out, const FlagDef& def) {
  std::string help(def.help);
  std::string word;
  size_t open = help.find('`');
  size_t close = open == std::string::npos ? open : help.find('`', open + 1);
  if (close != std::string::npos) {
    // The back-quoted word names the value; the quotes themselves are dropped.
    word = help.substr(open + 1, close - open - 1);
    help = help.substr(0, open) + word + help.substr(close + 1);
  } else if (std::holds_alternative<std::string CommandLine::*>(def.field)) {
    word = "string";
  } else if (std::holds_alternative<int64_t CommandLine::*>(def.field)) {
    word = "int";
  }
  out.append("  -").append(def.name);
  if (!word.empty()) out.append(" ").append(word);
  out.append("\n    \t").append(replaceAll(help, "\n", "\n    \t"));
  std::string shown_default = ShownDefault(def);
  // An empty ShownDefault result leaves the default bracket out.
  if (!shown_default.empty()) out.append(" (default ").append(shown_default).append(")");
  out.push_back('\n');
}

}  // namespace

std::string WrapEntry(std::string_view lead, size_t column, std::string_view text, size_t indent,
                      size_t width) {
  std::string out;
  std::string line(lead);
  // A lead shorter than column is padded up to it; a lead that already reaches it gets one space,
  // so "  LONGNAME" with column 6 becomes "  LONGNAME ".
  line.append(line.size() < column ? column - line.size() : 1, ' ');
  bool line_has_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    // A run of spaces produces empty words, which are skipped, so the output keeps single spaces
    // only.
    if (word.empty()) continue;
    // A word moves to a new line only when the line already holds a word, so a word longer than
    // width stands alone on its line. With width 12, "  AB  one" is 9 long, and adding " two"
    // would make 13, so the line breaks.
    if (line_has_word && line.size() + 1 + word.size() > width) {
      out.append(line).push_back('\n');
      line.assign(indent, ' ');
      line_has_word = false;
    }
    if (line_has_word) line.push_back(' ');
    line.append(word);
    line_has_word = true;
  }
  out.append(line).push_back('\n');
  return out;
}

std::string UsageText(std::string_view program) {
  std::string p(program);
  std::string out = "Usage of " + p + ":\n\n" + std::string(kAbout) + "\n\n";
  for (const FlagDef& def : DaemonFlags()) appendFlag(out, def);

  out.append("\nCommands:\n\n");
  out.append("  " + p + " status <host> ok|warn|crit <test> <comment>\n");
  out.append(
      "        Print one report-format line and exit without starting the\n"
      "        daemon. Used by user scripts to report a check for a host;\n"
      "        all fields are required.\n");
  out.append("  " + p + " test <script>\n");
  out.append(
      "        Run one user script in the same environment the daemon uses\n"
      "        (env, common.sh prelude, timeout, parsing) and print its\n"
      "        report lines as BLOBHOST HOST STATUS TEST VALUE TSV on\n"
      "        stdout: the blob hostent that would hold each line, then\n"
      "        the subject host it refers to. A bare name\n"
      "        is looked up in the scripts directory, a path with a slash\n"
      "        runs directly. Exit 0 = all OK, 1 = any WARN, 2 = any CRIT,\n"
      "        3 = harness failure.\n");

  out.append("\nEnvironment:\n\n");
  for (const EnvVarRow& row : EnvVarTable()) {
    if (row.help.empty()) continue;
    out.append(WrapEntry("  " + std::string(row.name), kEnvColumn, EnvVarHelp(row),
                         kContinuationIndent, kWrapWidth));
  }
  out.append("\nSet for user scripts: HIVREL_BIN, HIVREL_HOST,\nHIVREL_VERSION, HIVREL_SCRIPTS.\n");
  out.append("\nDebug:\n\n");
  out.append(WrapEntry("  -test_hosts=N", kDebugColumn, kTestHostsDebugHelp, kContinuationIndent,
                       kWrapWidth));
  return out;
}

}  // namespace hivrel
