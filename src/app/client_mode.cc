#include "app/client_mode.h"

#include <unistd.h>

#include "app/output.h"
#include "membership/local_clients.h"
#include "net/network.h"
#include "report/codec.h"
#include "wire/budget.h"
#include "wire/peer.h"
#include "wire/pools.h"

namespace hivrel {

int RunClientMode(Settings& settings, const CommandLine& cl, const KeyMaterial& keys,
                  const Env& env) {
  Network net(env.clock, env.resolver, env.random, env.interfaces);
  Codec codec(NetworkKey(keys), settings);
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext wire{codec, budget, blobs, sets, env.clock};
  LocalClientDeps deps{net, wire, settings};
  if (!cl.put.empty()) return PutPageFile(deps, cl.put);
  return GetBlob(deps, cl.get,
                 [](std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes); });
}

}  // namespace hivrel
