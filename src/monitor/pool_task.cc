// One script on a pool shell: the shell sources it in a subshell between a start and a done
// marker on both output streams; the done marker carries the subshell's exit status.
//
// Marker reads scan the byte stream rather than whole lines: a marker is taken wherever it
// appears in a line, and what precedes it on that line is the stream's unterminated last
// output (a script's final "printf 'oops' >&2"). Only the marker's own length has to be held
// back between reads, so a script printing a long line without line feed costs no memory.
// Both streams are read in one poll loop, so a script filling one pipe never stalls the other.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "monitor/pool_shell.h"

namespace hivrel {
namespace {

// Bytes after a marker that are waited for to complete its line; the shell prints the line
// whole, so more means something else wrote into it.
constexpr size_t kMarkerTail = 64;
constexpr size_t kReadChunk = 16384;

struct MarkerScan {
  ShellStream& stream;
  std::string_view marker;
  size_t limit;
  // When set, everything up to and including the line carrying it is dropped first.
  std::string_view skip_past;
  MarkerRead result;
  bool finished = false;
};

int markerNumber(std::string_view rest) {
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  if (rest.ends_with("__")) rest.remove_suffix(2);
  // An exit status: digits only, so -1 stays the one answer for "no number".
  int n = -1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || n < 0) return -1;
  return n;
}

void keep(MarkerScan& scan, std::string_view bytes) {
  std::string& out = scan.result.bytes;
  out.append(bytes.substr(0, scan.limit - std::min(scan.limit, out.size())));
}

// Takes what it can from the stream's pending bytes; true once the scan has finished.
bool advance(MarkerScan& scan) {
  std::string& pending = scan.stream.pending;
  while (true) {
    bool skipping = !scan.skip_past.empty();
    std::string_view want = skipping ? scan.skip_past : scan.marker;
    size_t at = pending.find(want);
    if (at == std::string::npos) {
      // All but a marker's possible beginning is output (or dropped while skipping).
      size_t hold = scan.stream.eof ? 0 : std::min(pending.size(), want.size() - 1);
      if (!skipping) keep(scan, std::string_view(pending).substr(0, pending.size() - hold));
      pending.erase(0, pending.size() - hold);
      return scan.stream.eof;
    }
    if (!skipping) keep(scan, std::string_view(pending).substr(0, at));
    pending.erase(0, at);
    size_t line_end = pending.find('\n', want.size());
    if (line_end == std::string::npos) {
      if (!scan.stream.eof && pending.size() < want.size() + kMarkerTail) return false;
      line_end = pending.size();
    } else {
      ++line_end;
    }
    if (skipping) {
      scan.skip_past = {};
    } else {
      scan.result.found = true;
      scan.result.number =
          markerNumber(std::string_view(pending).substr(want.size(), line_end - want.size()));
    }
    pending.erase(0, line_end);
    if (!skipping) return true;
  }
}

void fill(ShellStream& stream) {
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(stream.fd, buf, sizeof buf);
    if (n > 0) {
      stream.pending.append(buf, static_cast<size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    stream.eof = true;  // the end, or a read error, which ends the stream just as well
    return;
  }
}

// Runs every scan until each has its marker, its stream's end, or the deadline.
void scanUntilMarkers(std::span<MarkerScan> scans, Deadline deadline) {
  while (true) {
    std::vector<pollfd> fds;
    std::vector<MarkerScan*> waiting;
    for (MarkerScan& scan : scans) {
      if (scan.finished) continue;
      scan.finished = advance(scan);
      if (scan.finished) continue;
      fds.push_back(pollfd{.fd = scan.stream.fd, .events = POLLIN, .revents = 0});
      waiting.push_back(&scan);
    }
    if (waiting.empty()) return;
    if (deadline.Passed()) {
      for (MarkerScan* scan : waiting) scan->result.expired = true;
      return;
    }
    int ready = PollUntil(fds, deadline);
    if (ready < 0 && errno != EINTR) {
      for (MarkerScan* scan : waiting) scan->stream.eof = true;
      continue;
    }
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) fill(waiting[i]->stream);
    }
  }
}

}  // namespace

Result<void> writeToShell(int fd, std::string_view text) {
  // SIGPIPE is held back on this thread for the write and, when the shell has gone, taken
  // before it is let through again.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int err = 0;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE) {
    timespec now{};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err != 0) return Error(std::string("write to shell: ") + std::strerror(err), ErrorKind::kIo);
  return {};
}

MarkerRead readUntilMarker(ShellStream& stream, std::string_view marker, size_t limit,
                           Deadline deadline) {
  MarkerScan scan{
      .stream = stream, .marker = marker, .limit = limit, .skip_past = {}, .result = {}};
  scanUntilMarkers(std::span(&scan, 1), deadline);
  return scan.result;
}

RunOutcome runPoolTask(Deadline deadline, const ScriptContext& ctx, PoolShell& shell,
                       const std::string& script) {
  std::string n = std::to_string(ctx.pool.NextTask());
  std::string start = "__P2PSTART_" + n + "__";
  std::string done = "__P2PDONE_" + n + "_";
  RunOutcome run;
  run.started = true;

  // The subshell reads /dev/null as a directly run script does: the shell's own input carries
  // the pool's commands and is not the script's to read.
  std::string path = shellQuote(WinToWSL(script).value_or(script));
  std::string done_echo = "echo " + done + "${rc}__";
  Result<void> wrote =
      writeToShell(shell.proc.stdin_fd.get(), "echo " + start + "; echo " + start + " >&2\n( . " +
                                                  path + " ) </dev/null; rc=$?; " + done_echo +
                                                  "; " + done_echo + " >&2\n");
  if (!wrote) {
    shell.broken = true;
    run.error = wrote.error();
    return run;
  }

  auto expire = [&] {
    shell.broken = true;
    shell.proc.KillGroup();
    run.error = DeadlineError();
    return run;
  };
  MarkerRead lead = readUntilMarker(shell.out, start, kStartMarkerLimit, deadline);
  if (lead.expired) return expire();
  if (!lead.found) {
    // The shell ended before the script began: nothing ran, and the shell is gone.
    shell.broken = true;
    run.error = Error("pool shell ended before the script started");
    return run;
  }

  MarkerScan scans[] = {
      {.stream = shell.out, .marker = done, .limit = kStdoutCapture, .skip_past = {}, .result = {}},
      {.stream = shell.err,
       .marker = done,
       .limit = kStderrCapture,
       .skip_past = start,
       .result = {}},
  };
  scanUntilMarkers(scans, deadline);
  if (scans[0].result.expired || scans[1].result.expired) return expire();
  // Output that ends without its marker means the shell is gone; what it printed still counts.
  if (!scans[0].result.found) shell.broken = true;
  ++shell.uses;
  run.out = std::move(scans[0].result.bytes);
  run.err = std::move(scans[1].result.bytes);
  if (scans[0].result.number > 0) {
    run.error = Error("exit status " + std::to_string(scans[0].result.number));
  }
  return run;
}

void foldPoolResult(const ScriptContext& ctx, std::string_view name, const RunOutcome& run,
                    LineQueue& queue) {
  foldRunResult(ctx, name, run, queue);
}

}  // namespace hivrel
