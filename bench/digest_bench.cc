// Our HMAC-SHA256 (the construction over the SHA-256 block functions, keyed states cached per
// thread) against the library's EVP_MAC interface with a keyed context reused the same way,
// side by side in one run, per message size. The library interface costs megabytes of
// initialised state at idle; this shows what our construction gives up, or not, in speed.
//   BM_SumVsEvpMac/<bytes>   `ratio` < 1: ours is faster
#include <openssl/evp.h>
#include <openssl/params.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/digest.h"
#include "side_by_side.h"

namespace hivrel {
namespace {

// The network key's shape: 64 ASCII bytes.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class EvpMac {
 public:
  EvpMac() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(EVP_MAC_CTX_new(mac_)) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size(),
                     params) != 1) {
      std::abort();
    }
  }
  ~EvpMac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  EvpMac(const EvpMac&) = delete;
  EvpMac& operator=(const EvpMac&) = delete;

  void Sum(std::string& out, std::string_view data) {
    EVP_MAC_init(ctx_, nullptr, 0, nullptr);  // same key: only the state is reset
    EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    unsigned char tag[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_MAC_final(ctx_, tag, &n, sizeof tag);
    out.append(reinterpret_cast<const char*>(tag), n);
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
};

void BM_SumVsEvpMac(benchmark::State& state) {
  std::string message(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 + 7);
  EvpMac evp;
  std::string ours_tag, evp_tag;
  hivrel::Sum(ours_tag, kKey, {message});
  evp.Sum(evp_tag, message);
  if (ours_tag != evp_tag) state.SkipWithError("the two MACs disagree");
  bench::RunSideBySide(
      state, 256, "sum",
      [&](int64_t) {
        std::string tag;
        hivrel::Sum(tag, kKey, {message});
        benchmark::DoNotOptimize(tag);
      },
      "evp_mac",
      [&](int64_t) {
        std::string tag;
        evp.Sum(tag, message);
        benchmark::DoNotOptimize(tag);
      });
}
BENCHMARK(BM_SumVsEvpMac)
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
