// The pool's marker reads on any output of a shell, as a pooled script's standard output is
// read: up to the start marker, then up to the done marker. Neither read fails on a closed
// stream, what each keeps stays within its limit and is a run of the stream's own bytes, and
// a marker is reported found only when the stream holds it. The first byte is the done read's
// limit.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "monitor/pool_shell.h"
#include "platform/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  // The whole input waits in the pipe before the reads begin.
  if (size < 1 || size > 60000) return 0;
  size_t limit = data[0];
  std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  FUZZ_CHECK(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()));
  close(fds[1]);

  ShellStream stream{.fd = fds[0], .pending = {}, .eof = false};
  static SystemClock clock;
  Deadline far = Deadline::In(clock, std::chrono::minutes(1));
  const std::string start_marker = "__P2PSTART_7__";
  const std::string done_marker = "__P2PDONE_7_";
  MarkerRead start = readUntilMarker(stream, start_marker, kStartMarkerLimit, far);
  MarkerRead done = readUntilMarker(stream, done_marker, limit, far);
  close(fds[0]);

  for (const MarkerRead* r : {&start, &done}) {
    FUZZ_CHECK(!r->expired);
    FUZZ_CHECK(r->number >= -1);
    FUZZ_CHECK(out.find(r->bytes) != std::string_view::npos);
  }
  FUZZ_CHECK(start.bytes.size() <= kStartMarkerLimit);
  FUZZ_CHECK(done.bytes.size() <= limit);
  FUZZ_CHECK(!start.found || out.find(start_marker) != std::string_view::npos);
  FUZZ_CHECK(!done.found || out.find(done_marker) != std::string_view::npos);
  FUZZ_CHECK(start.found || stream.eof);
  FUZZ_CHECK(done.found || stream.eof);
  return 0;
}
