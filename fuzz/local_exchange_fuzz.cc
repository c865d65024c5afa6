// The two local exchanges over whatever the other side sends: the daemon's put (a size line and
// a blob from any local process) and the get client (size lines and blobs from whatever answers
// on the get port). The first byte picks the side. Neither may store or print anything that is
// not a whole, correctly signed report, a put stores at most the one entry it is for, and every
// byte reserved from the in-flight budget is given back.
#include <cstdint>
#include <string>

#include "exchange_over_socket.h"
#include "fuzz_check.h"
#include "store/address_book.h"
#include "store/store.h"
#include "wire/local_exchange.h"
#include "wire/peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  static FuzzWorld* world = new FuzzWorld();
  if (size == 0) return 0;
  bool put = (data[0] & 1) != 0;
  FedSocket fed = FeedSocket(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!fed.conn.fd.valid()) return 0;
  Peer peer("web01", fed.conn, world->wire);
  peer.SetDeadline(std::chrono::seconds(30));
  if (put) {
    AddressBook addresses;
    Store store(world->clock, world->random, world->codec, addresses, StoreOptions{});
    PutBlob(peer, store, world->clock.UnixSeconds());
    FUZZ_CHECK(store.NumHosts() <= 1);
    LoadedEntry e = store.LoadCanonical("web01");
    if (e.found && !e.zblob.empty()) {
      FUZZ_CHECK(world->codec.Verify(e.zblob.Bytes()));
      FUZZ_CHECK(!world->codec.Decompress(e.zblob.Bytes()).empty());
    }
  } else {
    std::string out;
    int status = GetHosts(peer, "web", [&](std::string_view bytes) -> Result<void> {
      out.append(bytes);
      return {};
    });
    FUZZ_CHECK(status == 0 || status == 1);
  }
  FUZZ_CHECK(world->budget.InFlight() == 0);
  return 0;
}
