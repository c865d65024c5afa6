// The requester's side of the name handshake over whatever a seeder (or anyone answering on
// its port) sends: an accepted name is one field of 1 to 256 bytes without "/", and only a
// name that is not an address joins the store.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "exchange_over_socket.h"
#include "fuzz_check.h"
#include "store/address_book.h"
#include "store/store.h"
#include "wire/encoding.h"
#include "wire/peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  static FuzzWorld* world = new FuzzWorld();
  FedSocket fed = FeedSocket(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fed.conn.fd.valid()) return 0;
  AddressBook addresses;
  Store store(world->clock, world->random, world->codec, addresses, StoreOptions{});
  Peer peer("web01", fed.conn, world->wire);
  peer.SetDeadline(kNameDeadline);
  Peer::NameAnswer answer = peer.GetName(store);
  if (!answer.name.empty()) {
    FUZZ_CHECK(answer.name.size() <= maxKeyLength);
    FUZZ_CHECK(answer.name.find('/') == std::string::npos);
    FUZZ_CHECK(Fields(answer.name).size() == 1 && Fields(answer.name)[0] == answer.name);
    // The store may still refuse a name its key grammar does not admit.
    FUZZ_CHECK(store.NumHosts() <= (isIPLiteral(answer.name) ? 0 : 1));
  } else {
    FUZZ_CHECK(store.NumHosts() == 0);
  }
  FUZZ_CHECK(Fields(answer.observed).size() <= 1);
  return 0;
}
