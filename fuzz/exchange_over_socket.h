// Runs one exchange over a connected local socket pair whose other end has sent the fuzzer's
// bytes and then closed its sending side, so the exchange meets exactly what a hostile peer
// could send, through the same Peer, deadlines and buffers as on the network.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "config/key_file.h"
#include "config/settings.h"
#include "platform/socket.h"
#include "report/codec.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "wire/peer.h"

namespace hivrel {

// What the exchanges need around them, made once per fuzzing process; the log goes nowhere.
struct FuzzWorld {
  FuzzWorld() { SetLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC)); }
  testing::FakeClock clock;
  testing::FakeRandom random;
  Settings settings{EnvSettings{}, "1", ExeFacts{}, "web01"};
  Codec codec{NetworkKey({}), settings};
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext wire{codec, budget, blobs, sets, clock};
};

struct FedSocket {
  TcpConnection conn;  // the exchange's end; invalid when the bytes did not fit the buffers
  UniqueFd feeder;     // the other end, kept open so the exchange's own writes are taken
};

inline FedSocket FeedSocket(std::string_view bytes) {
  FedSocket out;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return out;
  out.conn.fd.reset(fds[0]);
  out.conn.remote = {"127.0.0.1", 40000};
  out.feeder.reset(fds[1]);
  int size = 4 << 20;
  setsockopt(out.feeder.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  while (!bytes.empty()) {
    ssize_t n = send(out.feeder.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      out.conn.fd.reset();
      return out;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  shutdown(out.feeder.get(), SHUT_WR);
  return out;
}

}  // namespace hivrel
