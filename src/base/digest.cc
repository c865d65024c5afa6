#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

namespace hivrel {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetching the algorithm is the costly part; do it once for the process.
EVP_MAC* hmacAlgorithm() {
  static std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string HexEncode(const Sha256Digest& digest) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

void Sum(std::string& out, std::string_view key, std::initializer_list<std::string_view> parts) {
  // Keying a context costs as much as hashing a report, so each thread keeps one keyed
  // context and only re-keys when a different key comes along.
  struct KeyedMac {
    std::string key;
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx;
  };
  thread_local KeyedMac keyed;
  if (!keyed.ctx || keyed.key != key) {
    keyed.ctx.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!keyed.ctx ||
        EVP_MAC_init(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), params) != 1) {
      std::abort();  // only on allocation failure; nothing can be signed without it
    }
    keyed.key.assign(key);
  } else if (EVP_MAC_init(keyed.ctx.get(), nullptr, 0, nullptr) != 1) {
    std::abort();
  }
  for (std::string_view part : parts) {
    EVP_MAC_update(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                   part.size());
  }
  unsigned char tag[EVP_MAX_MD_SIZE];
  size_t tag_len = 0;
  EVP_MAC_final(keyed.ctx.get(), tag, &tag_len, sizeof tag);
  out.append(reinterpret_cast<const char*>(tag), tag_len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hivrel
