/*
 * Checks the log's line format, trace lines, debug switch and SIGUSR1 toggle, and that lines
 * written concurrently reach the captured output whole.
 */
#include "base/log.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace hivrel {
namespace {

TEST(LogTest, PiecesJoinWithOneSpace) {
  EXPECT_EQ(FormatLogLine({"a", "b", 3}), "a b 3\n");
  // Pieces are joined by one space even when a piece already ends in one, hence the two spaces
  // after the colon.
  EXPECT_EQ(FormatLogLine({"I am known as: ", "web01"}), "I am known as:  web01\n");
  // A newline inside a piece is kept and the line's own newline is still added; no pieces at all
  // gives a bare newline.
  EXPECT_EQ(FormatLogLine({"ends\n"}), "ends\n\n");
  EXPECT_EQ(FormatLogLine({}), "\n");
  // The largest uint64_t takes the unsigned kind and prints in full rather than as a negative
  // number.
  EXPECT_EQ(FormatLogLine({-5, uint64_t{18446744073709551615u}, true, 0.5}),
            "-5 18446744073709551615 true 0.5\n");
  EXPECT_EQ(FormatLogLine({"failed:", Error("no route")}), "failed: no route\n");
}

TEST(LogTest, ErrLogsThenExitsOne) {
  // EXPECT_EXIT runs Err in a child process; the anchored pattern requires this line to be all it
  // wrote.
  EXPECT_EXIT(Err({"fatal:", 7}), ::testing::ExitedWithCode(1), "^fatal: 7\n$");
}

TEST(LogTest, QualifiedNameFromSignature) {
  struct Case {
    const char* signature;
    const char* want;
  } cases[] = {
      {"int main(int, char**)", "main"},
      {"void hivrel::Node::Run()", "hivrel::Node::Run"},
      {"hivrel::Node::Node(const hivrel::Env&)", "hivrel::Node::Node"},
      {"hivrel::Result<std::pair<int, int> > hivrel::{anonymous}::split(std::string_view)",
       "hivrel::{anonymous}::split"},
      {"hivrel::Node::Start()::<lambda(std::stop_token)>", "hivrel::Node::Start"},
      {"bool hivrel::Peer::operator()(int) const", "hivrel::Peer::operator()"},
      {"", ""},
  };
  // A lambda's signature resolves to its enclosing function, and an empty signature gives an empty
  // name.
  for (const Case& c : cases) EXPECT_EQ(QualifiedName(c.signature), c.want) << c.signature;
}

TEST(LogTest, TraceLineBytes) {
  std::source_location here = std::source_location::current();
  std::string want_tail =
      std::string(" : hivrel::{anonymous}::LogTest_TraceLineBytes_Test::TestBody") + "        " +
      here.file_name() + " " + std::to_string(here.line()) + "\x1b[0m\n";
  EXPECT_EQ(TraceLine(" IN", {}, here), "\x1b[31m IN " + want_tail);
  EXPECT_EQ(TraceLine("OUT", {"x", 2}, here), "\x1b[31mOUT x 2 " + want_tail);
}

void traced() { TraceScope trace; }

TEST(LogTest, TracingWritesOnlyWhileOn) {
  testing::LogCapture capture;
  // With tracing off the first call writes nothing, so exactly the second call's IN and OUT lines
  // must appear.
  SetDebugEnabled(false);
  traced();
  SetDebugEnabled(true);
  traced();
  SetDebugEnabled(false);
  std::string out = capture.Finish();
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_TRUE(out.starts_with("\x1b[31m IN  : hivrel::{anonymous}::traced        ")) << out;
  EXPECT_NE(out.find("\n\x1b[31mOUT  : hivrel::{anonymous}::traced        "), std::string::npos);
}

TEST(LogTest, DebugSwitchIsExact) {
  // Only the exact value turns tracing on: a trailing space, other case, empty text or a null
  // pointer all leave it off.
  EXPECT_TRUE(DebugSwitchFromEnv("qvt417"));
  for (const char* off : {"qvt417 ", "QVT417", "", "1"})
    EXPECT_FALSE(DebugSwitchFromEnv(off)) << off;
  EXPECT_FALSE(DebugSwitchFromEnv(nullptr));
}

TEST(LogTest, Sigusr1TogglesTracing) {
  InstallDebugToggle();
  SetDebugEnabled(false);
  // raise does not return until the handler has run, so the switch is already flipped at the next
  // check.
  raise(SIGUSR1);
  EXPECT_TRUE(DebugEnabled());
  raise(SIGUSR1);
  EXPECT_FALSE(DebugEnabled());
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  testing::LogCapture capture;
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes 200 copies of its own letter and then the index, so a whole line has
      // 200 identical bytes followed by the joining space.
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) msgLine({payload, i});
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.Finish();
  size_t lines = 0;
  for (size_t start = 0; start < out.size(); ++lines) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + start, end - start);
    ASSERT_GT(line.size(), 201u);
    EXPECT_EQ(line.find_first_not_of(line[0]), 200u) << "mixed line";
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace hivrel
