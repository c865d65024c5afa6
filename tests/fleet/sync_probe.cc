// sync_probe: a peer that speaks the sync protocol to one node, as the initiator of a session,
// for the fleet tests. Run it inside a node (scripts/fleet.sh exec I sync_probe ...), so the
// target's inbound gate sees a known address or loopback.
//
//   sync_probe dump ADDR                 lists the target's whole store: one line per entry,
//                                        "key<TAB>version<TAB>dictionary ID of its frame"
//   sync_probe honest ADDR HOST...       offers a report for each HOST, signed as the fleet's
//   sync_probe other-key ADDR HOST...    a whole session under another network key, offering
//                                        a report for each HOST
//   sync_probe forged ADDR HOST...       frames under the fleet key, reports signed with another
//   sync_probe flipped ADDR HOST...      reports under the fleet key with one bit flipped
//   sync_probe garbage ADDR KIND         a valid list, then an entry stream of garbage: KIND is
//                                        "length" (above the entry limit), "key" (an empty key
//                                        with a body), "varint" (a varint that never ends)
//   sync_probe redict ADDR HOST TEST     publishes HOST's report again with a line TEST, newer
//                                        than any before, compressed with the newest dictionary
//                                        the target holds
//   sync_probe feed ADDR FILE            reads report lines "host<TAB>status<TAB>test<TAB>value"
//                                        from FILE and offers one report per host (its lines in
//                                        file order), signed as the fleet's: fills a dashboard
//   sync_probe mutual ADDR HOST ROUNDS   listens on the sync port, offers a report for HOST so
//                                        the target dials HOST (this node's address), then for
//                                        each of ROUNDS sessions the target opens: takes it as a
//                                        slow responder, dials the target back meanwhile (which
//                                        must close that session unserved) and closes the held
//                                        one 11 s after accepting it
//   sync_probe bin ADDR NAME VERSION FILE KEYFILE
//                                        offers "bin/NAME" at VERSION: FILE's bytes as a node
//                                        publishes its executable, with the binary signature
//                                        under the key in KEYFILE (another key than the fleet's
//                                        makes a build the nodes must refuse)
//   sync_probe name ADDR                 asks the name service at ADDR for this address's name
//                                        and prints "name<TAB>observed address"
//   sync_probe announced ADDR KEY        a session that lists only KEY (at version 1) and
//                                        prints the host names the target announces back
//   sync_probe hold ADDR KIND COUNT SECONDS
//                                        opens COUNT sessions that stall: KIND "frame" sends
//                                        only the length of a largest version list, "entry"
//                                        (under the fleet key) runs up to the header of a
//                                        largest entry the target asked for. Once all are
//                                        open it prints "held COUNT" and leaves them to a
//                                        child process, which opens again, once a second, any
//                                        the target closes, and ends after SECONDS
//
// The fleet key is the built-in one, as the fleet's nodes have no key file. Exit status 0 when
// the session ran to its end, 1 when it failed (the target broke it off), 2 for a bad command
// line.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "config/key_file.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"
#include "platform/socket.h"
#include "report/codec.h"
#include "report/zstd_frame.h"
#include "store/address_book.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "testing/fake_random.h"
#include "upkeep/binsign.h"
#include "wire/peer.h"
#include "wire/sync_session.h"

namespace hivrel {
namespace {

constexpr uint16_t kSyncPort = 5584;
constexpr uint16_t kNamePort = 5583;
const std::string kOtherKey(64, 'e');

// What a session needs on this side: a codec for the frames, and a throwaway store (with its
// own codec, which signs the reports it offers) that the session reads its entries from. An
// empty key is the fleet's.
struct Side {
  Side(const std::string& frame_key = "", const std::string& report_key = "")
      : frame_codec(frame_key.empty() ? NetworkKey({}) : frame_key, settings),
        report_codec(report_key.empty() ? NetworkKey({}) : report_key, settings),
        store(clock, random, report_codec, addresses,
              StoreOptions{.host_count_changed = [](int64_t) {},
                           .own_name = [] { return std::string("sync-probe"); }}) {}

  Settings settings{EnvSettings{}, "1", ExeFacts{}, "sync-probe"};
  SystemClock clock;
  testing::FakeRandom random;
  Codec frame_codec;
  Codec report_codec;
  AddressBook addresses;
  Store store;
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext wire{frame_codec, budget, blobs, sets, clock};
  SessionRules rules{.minimal = false, .own_bin_key = "bin/sync-probe", .rtt_inbound = true};
};

struct RawEntry {
  std::string key;
  int64_t version = 0;
  std::string body;
};

std::optional<TcpConnection> connect(const std::string& addr) {
  Result<TcpConnection> conn = ConnectTcp(addr, kSyncPort, std::chrono::seconds(5));
  if (!conn) {
    std::cerr << "sync_probe: " << conn.error().message() << "\n";
    return std::nullopt;
  }
  return std::move(*conn);
}

// Steps 1 to 3 as the initiator, offering what `side.store` holds.
bool offer(Peer& peer, Side& side) {
  return SendVersionHosts(peer, side.store) == 0 && RequestedHosts(peer) == 0 &&
         SendHostEntries(peer, side.store, side.rules) == 0;
}

// The responder's stream read as it is, without checking or storing anything.
std::optional<std::vector<RawEntry>> readRaw(Peer& peer, Side& side) {
  std::vector<RawEntry> entries;
  for (;;) {
    Result<EntryHeader> header = peer.readEntryHeader();
    if (!header) return std::nullopt;
    if (header->is_end) return entries;
    BlobBox box = side.blobs.getBlobBox(0);
    if (!ReadGrowing(peer.reader(), header->length, side.blobs, box, nullptr)) return std::nullopt;
    entries.push_back({header->key, header->version, std::string(box.view())});
  }
}

// Everything the target holds: an initiator that lists nothing is sent the whole store.
std::optional<std::vector<RawEntry>> fetchStore(const std::string& addr) {
  Side side;
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return std::nullopt;
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(std::chrono::seconds(30));
  if (!offer(peer, side)) return std::nullopt;
  return readRaw(peer, side);
}

std::string frameDictText(const std::string& body) {
  if (body.size() <= kTagSize) return "-";
  Result<uint32_t> id = FrameDictID(std::string_view(body).substr(0, body.size() - kTagSize));
  if (!id) return "?";
  char text[9];
  std::snprintf(text, sizeof text, "%08x", *id);
  return text;
}

int dump(const std::string& addr) {
  std::optional<std::vector<RawEntry>> entries = fetchStore(addr);
  if (!entries) return 1;
  for (const RawEntry& e : *entries) {
    std::cout << e.key << "\t" << e.version << "\t" << frameDictText(e.body) << "\n";
  }
  return 0;
}

// A flipped bit in the middle of the frame: the tag no longer matches.
Zblob flipped(const Zblob& z) {
  std::string bytes(z.Bytes());
  bytes[bytes.size() / 3] ^= 0x10;
  return Zblob(bytes);
}

// Offers a report for each host, which the target asks for.
int offerReports(const std::string& mode, const std::string& addr,
                 const std::vector<std::string>& hosts) {
  Side side(mode == "other-key" ? kOtherKey : "",
            mode == "honest" || mode == "flipped" ? "" : kOtherKey);
  for (const std::string& host : hosts) {
    Zblob report = side.report_codec.CompressReport(host + "\t0\tUptime\t1 day\n");
    side.store.StoreIfNewer(host, side.clock.UnixSeconds(),
                            mode == "flipped" ? flipped(report) : report);
  }
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return 1;
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(std::chrono::seconds(30));
  return offer(peer, side) && readRaw(peer, side) ? 0 : 1;
}

int garbage(const std::string& addr, const std::string& kind) {
  std::string bytes;
  if (kind == "length") {
    bytes = "\xff\xff\xff\xff\x0f\x01\x04host";  // 4 GiB body
  } else if (kind == "key") {
    bytes = std::string("\x05\x01\x00", 3) + "abcde";
  } else if (kind == "varint") {
    bytes = std::string(12, '\xff');
  } else {
    return 2;
  }
  Side side;
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return 1;
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(std::chrono::seconds(30));
  if (SendVersionHosts(peer, side.store) != 0 || RequestedHosts(peer) != 0) return 1;
  if (!peer.writer().Write(bytes) || !peer.writer().Flush()) return 1;
  return readRaw(peer, side) ? 0 : 1;
}

int redict(const std::string& addr, const std::string& host, const std::string& test) {
  std::optional<std::vector<RawEntry>> entries = fetchStore(addr);
  if (!entries) return 1;
  Side side;
  const RawEntry* dict = nullptr;
  const RawEntry* report = nullptr;
  for (const RawEntry& e : *entries) {
    if (e.key.starts_with("dict/") && (dict == nullptr || e.version > dict->version)) dict = &e;
    if (e.key == host) report = &e;
  }
  if (dict == nullptr || report == nullptr) {
    std::cerr << "sync_probe: the target holds no dictionary or no report for " << host << "\n";
    return 1;
  }
  if (Result<void> r = side.frame_codec.RegisterDictBlob(dict->key, dict->body, dict->version);
      !r) {
    std::cerr << "sync_probe: " << r.error().message() << "\n";
    return 1;
  }
  Result<std::string> text = side.frame_codec.ProbeErr(report->body);
  if (!text) {
    std::cerr << "sync_probe: " << text.error().message() << "\n";
    return 1;
  }
  Zblob again = side.frame_codec.CompressReport(*text + host + "\t0\t" + test + "\tok\n");
  if (frameDictText(std::string(again.Bytes())) != dict->key.substr(5)) {
    std::cerr << "sync_probe: the report was not compressed with " << dict->key << "\n";
    return 1;
  }
  // Newer than anything the host published before this run, wherever it has got to.
  Side push;
  push.store.StoreIfNewer(host, std::max(report->version, push.clock.UnixSeconds()) + 1, again);
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return 1;
  Peer peer("sync-probe", *conn, push.wire);
  peer.SetDeadline(std::chrono::seconds(30));
  return offer(peer, push) && readRaw(peer, push) ? 0 : 1;
}

// One session carries the whole fleet: the entry budget of a session is well above the largest
// fleet the dashboard tests fill.
int feed(const std::string& addr, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "sync_probe: cannot read " << file << "\n";
    return 1;
  }
  std::vector<std::string> order;
  std::map<std::string, std::string> reports;
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (line.empty() || tab == 0 || tab == std::string::npos) continue;
    std::string host = line.substr(0, tab);
    auto [it, added] = reports.try_emplace(host);
    if (added) order.push_back(host);
    it->second += line + "\n";
  }
  if (order.size() > sessionEntryBudget) {
    std::cerr << "sync_probe: " << order.size() << " hosts do not fit one session\n";
    return 1;
  }
  Side side;
  int64_t version = side.clock.UnixSeconds();
  for (const std::string& host : order) {
    side.store.StoreIfNewer(host, version, side.report_codec.CompressReport(reports[host]));
  }
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return 1;
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(std::chrono::seconds(60));
  return offer(peer, side) && readRaw(peer, side) ? 0 : 1;
}

// Offers "bin/" + `name` at the version: the file's bytes with their binary signature under
// the key in `key_file`, compressed and tagged as a node publishes its executable.
int offerBin(const std::string& addr, const std::string& name, const std::string& version_text,
             const std::string& file, const std::string& key_file) {
  int64_t version = 0;
  const char* text_end = version_text.data() + version_text.size();
  auto [end, ec] = std::from_chars(version_text.data(), text_end, version);
  if (ec != std::errc() || end != text_end) {
    std::cerr << "sync_probe: bad version " << version_text << "\n";
    return 2;
  }
  Result<std::string> bin_key = ReadKeyFile(key_file, "binary key");
  if (!bin_key) {
    std::cerr << "sync_probe: " << bin_key.error().message() << "\n";
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  if (!in || !(bytes << in.rdbuf())) {
    std::cerr << "sync_probe: cannot read " << file << "\n";
    return 1;
  }
  std::string exe = bytes.str();
  Side side;
  size_t sent = 0;
  ByteReader reader = [&](char* buf, size_t n) -> Result<size_t> {
    n = std::min(n, exe.size() - sent);
    std::copy_n(exe.data() + sent, n, buf);
    sent += n;
    return n;
  };
  std::string signature = binsign::macHash(*bin_key, version, Sha256(exe));
  Result<Zblob> blob = side.report_codec.StreamCompressUpload(reader, signature);
  if (!blob) {
    std::cerr << "sync_probe: " << blob.error().message() << "\n";
    return 1;
  }
  side.store.StoreAlways(std::string(kBinPrefix) + name, version, std::move(*blob));
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return 1;
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(std::chrono::seconds(60));
  return offer(peer, side) && readRaw(peer, side) ? 0 : 1;
}

int usage();

// Between the 10 s after which the target counts a failed session against the host, and the
// 15 s for which it puts a failure down to the session it skipped.
constexpr std::chrono::seconds kMutualHold{11};
constexpr std::chrono::seconds kMutualDialWait{60};

// The target dials this node while this node dials it: each round, the target must skip our
// session, whose address its own outbound session holds, and then take the failure of its own
// session for the mutual dial, not for an unreachable host. A target that removes this host
// dials it no more, and the rounds run out of time.
int mutual(const std::string& addr, const std::string& host, const std::string& rounds_text) {
  int rounds = 0;
  const char* text_end = rounds_text.data() + rounds_text.size();
  auto [end, ec] = std::from_chars(rounds_text.data(), text_end, rounds);
  if (ec != std::errc() || end != text_end || rounds < 1) return usage();
  Result<TcpListener> listener = ListenTcp("", kSyncPort);
  if (!listener) {
    std::cerr << "sync_probe: " << listener.error().message() << "\n";
    return 1;
  }
  if (offerReports("honest", addr, {host}) != 0) return 1;
  SystemClock clock;
  for (int round = 1; round <= rounds; ++round) {
    if (!AwaitReadable(listener->fd.get(), {clock, clock.Now() + kMutualDialWait})) {
      std::cerr << "sync_probe: round " << round << ": the target did not dial\n";
      return 1;
    }
    Result<TcpConnection> held = listener->Accept();
    if (!held) return 1;
    const auto accepted = clock.Now();
    Side side;
    Peer peer("sync-probe", *held, side.wire);
    peer.SetDeadline(std::chrono::seconds(30));
    // The target's version list shows its session under way, so its outbound mark is set.
    if (ReadVersionHosts(peer, side.store, side.rules) != 0 || RequestHosts(peer) != 0) {
      std::cerr << "sync_probe: round " << round << ": the target's session broke off\n";
      return 1;
    }
    std::optional<TcpConnection> back = connect(addr);
    if (!back) return 1;
    char byte;
    Result<size_t> read =
        ReadWithin(back->fd.get(), &byte, 1, {clock, clock.Now() + std::chrono::seconds(5)});
    if (!read || *read != 0) {
      std::cerr << "sync_probe: round " << round << ": the target did not skip our session\n";
      return 1;
    }
    clock.SleepFor(
        std::chrono::duration_cast<std::chrono::milliseconds>(accepted + kMutualHold - clock.Now()),
        {});
    held->fd.reset();
    std::cout << "round " << round << ": skipped\n" << std::flush;
  }
  return 0;
}

int askName(const std::string& addr) {
  Side side;
  Result<TcpConnection> conn = ConnectTcp(addr, kNamePort, std::chrono::seconds(5));
  if (!conn) {
    std::cerr << "sync_probe: " << conn.error().message() << "\n";
    return 1;
  }
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(kNameDeadline);
  Peer::NameAnswer answer = peer.GetName(side.store);
  if (answer.name.empty()) return 1;
  std::cout << answer.name << "\t" << answer.observed << "\n";
  return 0;
}

int announced(const std::string& addr, const std::string& key) {
  Side side;
  side.store.StoreIfNewer(key, 1, side.report_codec.CompressReport(key + "\t0\tUptime\t1 s\n"));
  std::optional<TcpConnection> conn = connect(addr);
  if (!conn) return 1;
  Peer peer("sync-probe", *conn, side.wire);
  peer.SetDeadline(std::chrono::seconds(30));
  if (!offer(peer, side)) return 1;
  std::optional<std::vector<RawEntry>> entries = readRaw(peer, side);
  if (!entries) return 1;
  for (const RawEntry& e : *entries) {
    if (e.version == 0 && e.body.size() == 1) std::cout << e.key << "\n";
  }
  return 0;
}

// One stalled session of `hold`: its connection and, for an entry, the session around it.
struct Stall {
  std::unique_ptr<Side> side;
  std::optional<TcpConnection> conn;
  std::unique_ptr<Peer> peer;
};

// Opens one stalled session; false when it could not be brought to its stall.
bool stall(Stall& s, const std::string& addr, const std::string& kind, int index) {
  // The session goes before what it uses.
  s.peer.reset();
  s.conn.reset();
  s.side.reset();
  s.conn = connect(addr);
  if (!s.conn) return false;
  if (kind == "frame") {
    std::string length;
    appendUvarint(length, maxFrameSize);
    return ::send(s.conn->fd.get(), length.data(), length.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(length.size());
  }
  // A key the target lacks, so it asks for it; the entry's header announces the largest blob.
  s.side = std::make_unique<Side>();
  const std::string key = "stall-" + std::to_string(getpid()) + "-" + std::to_string(index);
  int64_t version = s.side->clock.UnixSeconds();
  s.side->store.StoreIfNewer(key, version,
                             s.side->report_codec.CompressReport(key + "\t0\tUptime\t1 s\n"));
  s.peer = std::make_unique<Peer>("sync-probe", *s.conn, s.side->wire);
  s.peer->SetDeadline(std::chrono::seconds(30));
  if (SendVersionHosts(*s.peer, s.side->store) != 0 || RequestedHosts(*s.peer) != 0 ||
      !s.peer->sendhosts().contains(key)) {
    return false;
  }
  return writeEntryHeader(s.peer->writer(), maxEntrySize, version, key) && s.peer->writer().Flush();
}

// Whether the target has closed (or reset) a stalled connection.
bool closedByTarget(const Stall& s) {
  pollfd p{s.conn->fd.get(), POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char b;
  return recv(s.conn->fd.get(), &b, 1, MSG_DONTWAIT) <= 0;
}

int hold(const std::string& addr, const std::string& kind, const std::string& count_text,
         const std::string& seconds_text) {
  int count = std::atoi(count_text.c_str()), seconds = std::atoi(seconds_text.c_str());
  if ((kind != "frame" && kind != "entry") || count <= 0 || seconds <= 0) return 2;
  std::vector<Stall> stalls(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!stall(stalls[i], addr, kind, i)) {
      std::cerr << "sync_probe: session " << i << " did not reach its stall\n";
      return 1;
    }
  }
  std::cout << "held " << count << std::endl;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  // The child keeps the sessions; its output goes nowhere, so whoever ran the probe is done.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < count; ++i) {
      if (!stalls[i].conn || closedByTarget(stalls[i])) (void)stall(stalls[i], addr, kind, i);
    }
  }
  _exit(0);
}

int usage() {
  std::cerr << "usage: sync_probe dump|honest|other-key|forged|flipped|garbage|redict|feed|"
               "mutual|bin|name|announced|hold ADDR ...\n";
  return 2;
}

}  // namespace
}  // namespace hivrel

int main(int argc, char** argv) {
  using namespace hivrel;
  if (argc < 3) return usage();
  std::string mode = argv[1], addr = argv[2];
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (mode == "dump" && rest.empty()) return dump(addr);
  if ((mode == "honest" || mode == "other-key" || mode == "forged" || mode == "flipped") &&
      !rest.empty()) {
    return offerReports(mode, addr, rest);
  }
  if (mode == "garbage" && rest.size() == 1) return garbage(addr, rest[0]);
  if (mode == "redict" && rest.size() == 2) return redict(addr, rest[0], rest[1]);
  if (mode == "feed" && rest.size() == 1) return feed(addr, rest[0]);
  if (mode == "mutual" && rest.size() == 2) return mutual(addr, rest[0], rest[1]);
  if (mode == "bin" && rest.size() == 4) return offerBin(addr, rest[0], rest[1], rest[2], rest[3]);
  if (mode == "name" && rest.empty()) return askName(addr);
  if (mode == "announced" && rest.size() == 1) return announced(addr, rest[0]);
  if (mode == "hold" && rest.size() == 3) return hold(addr, rest[0], rest[1], rest[2]);
  return usage();
}
