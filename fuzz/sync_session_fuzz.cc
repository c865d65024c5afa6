// The reading steps of a sync session over whatever a peer sends: the responder's version list
// and the initiator's entry stream, or the initiator's request list and the responder's entry
// stream. The first byte picks the side (bit 0: initiator), minimal mode (bit 1) and whether the
// list body that follows is signed and framed here (bit 2: two bytes of length, little-endian,
// then the body), so the list readers meet any body and not only frames with a forged tag.
// Nothing unsigned may enter the store, the request sets stay within their bounds, the store
// keeps its invariants, and every byte reserved from the in-flight budget is given back, to the
// process and to the peer's address.
#include <cstdint>
#include <string>

#include "exchange_over_socket.h"
#include "fuzz_check.h"
#include "store/address_book.h"
#include "store/store.h"
#include "wire/peer.h"
#include "wire/sync_session.h"

namespace {

using namespace hivrel;

// What the responder holds before the session: an entry, a stub and a removal.
void fill(Store& store, FuzzWorld& world) {
  static const Zblob report = world.codec.Compress("web01\t0\tUptime\t1 day\n");
  store.StoreIfNewer("web01", 1'700'000'000, report);
  store.Add("web02");
  store.RemoveRecord("web03", "web01", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzWorld* world = new FuzzWorld();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string bytes;
  if ((flags & 4) != 0) {
    if (rest.size() < 2) return 0;
    size_t n = static_cast<uint8_t>(rest[0]) | static_cast<size_t>(static_cast<uint8_t>(rest[1]))
                                                   << 8;
    rest.remove_prefix(2);
    if (n > rest.size()) return 0;
    Zblob z = world->codec.Compress(rest.substr(0, n));
    appendUvarint(bytes, z.size());
    bytes.append(z.Bytes());
    rest.remove_prefix(n);
  }
  bytes.append(rest);
  FedSocket fed = FeedSocket(bytes);
  if (!fed.conn.fd.valid()) return 0;

  AddressBook addresses;
  Store store(world->clock, world->random, world->codec, addresses, StoreOptions{});
  SessionRules rules{.minimal = (flags & 2) != 0, .own_bin_key = "bin/hivrel"};
  Peer peer("web01", fed.conn, world->wire);
  peer.SetDeadline(std::chrono::seconds(300));
  int status;
  if ((flags & 1) != 0) {
    status = RequestedHosts(peer);
    FUZZ_CHECK(peer.sendhosts().size() <= maxVersionHosts);
  } else {
    fill(store, *world);
    status = ReadVersionHosts(peer, store, rules);
    FUZZ_CHECK(peer.remoteHosts <= maxVersionHosts + 1);
    FUZZ_CHECK(peer.gethosts().size() <= maxVersionHosts);
    FUZZ_CHECK(peer.pendingHarvest.size() <= maxPendingHarvest);
    if (rules.minimal) {
      for (const std::string& key : peer.gethosts()) FUZZ_CHECK(key == rules.own_bin_key);
    }
    if (status == 0) PopulateSendhostsIfRemoteEmpty(peer, store);
  }
  FUZZ_CHECK(status == 0 || status == 1);
  if (status == 0) {
    status = ReadHostEntries(peer, store, rules);
    FUZZ_CHECK(status == 0 || status == 1);
  }
  FUZZ_CHECK(world->budget.InFlight() == 0);
  FUZZ_CHECK(world->budget.Holders() == 0);
  FUZZ_CHECK(store.InvariantViolation().empty());
  store.forEach(false, [](std::string_view, int64_t, const Zblob& z) {
    FUZZ_CHECK(z.empty() || world->codec.Verify(z.Bytes()));
    return true;
  });
  return 0;
}
