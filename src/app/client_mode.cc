/*
 * Builds the short-lived client's parts from the process environment and the key material: a
 * network helper, a codec on the network key, an empty address book and store, the in-flight
 * budget and pools, all joined in one wire context. It then runs -put or -get over them and
 * returns that command's status.
 */
#include "app/client_mode.h"

#include "app/output.h"

#include <unistd.h>

#include "membership/local_clients.h"
#include "net/network.h"
#include "report/codec.h"
#include "store/address_book.h"
#include "store/store.h"
#include "wire/budget.h"
#include "wire/peer.h"
#include "wire/pools.h"

namespace hivrel {
int RunClientMode(Settings& settings, const CommandLine& cl, const KeyMaterial& keys,
                  const Env& env) {
  Network net(env.clock, env.resolver, env.random, env.interfaces);
  Codec codec(NetworkKey(keys), settings);
  AddressBook addresses;
  Store store(env.clock, env.random, codec, addresses, StoreOptions{});
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext wire{store, codec, budget,
                   blobs, sets,  [&net](const std::string& ip) { return net.LookupName(ip); }};
  LocalClientDeps deps{net, wire, settings};
  // -put is tested first, so it wins when both are given; -get writes the fetched bytes to
  // standard output through WriteAll.
  if (!cl.put.empty()) return PutPageFile(deps, cl.put);
  return GetBlob(deps, cl.get,
                 [](std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes); });
}

}  // namespace hivrel
