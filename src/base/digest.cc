#include "base/digest.h"

// The low-level SHA-256 calls are deprecated in favour of the provider interface, but that
// interface initialises the whole library on first use: megabytes of resident pages on a node
// that only ever needs SHA-256. The block functions need no initialisation and keep the
// hardware-accelerated code paths.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace hivrel {
namespace {

constexpr size_t kBlockSize = SHA256_CBLOCK;  // 64

// The HMAC construction (RFC 2104) over the block functions: the states after absorbing the
// key's inner and outer pad blocks, so each message costs only its own blocks plus one.
struct KeyedStates {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

void update(SHA256_CTX& ctx, std::string_view bytes) {
  SHA256_Update(&ctx, bytes.data(), bytes.size());
}

KeyedStates keyStates(std::string_view key) {
  unsigned char block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    Sha256Digest d = Sha256(key);
    std::memcpy(block, d.data(), d.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlockSize];
  KeyedStates s;
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&s.inner);
  SHA256_Update(&s.inner, pad, kBlockSize);
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&s.outer);
  SHA256_Update(&s.outer, pad, kBlockSize);
  return s;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  update(ctx, data);
  Sha256Digest digest;
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

struct Sha256Stream::State {
  SHA256_CTX ctx;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view bytes) { update(state_->ctx, bytes); }

Sha256Digest Sha256Stream::Final() {
  Sha256Digest digest;
  SHA256_Final(digest.data(), &state_->ctx);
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
  // Keying costs two block compressions, as much as hashing a short report, so each thread
  // keeps the keyed states and only re-keys when a different key comes along.
  struct Cache {
    std::string key;
    KeyedStates states;
    bool valid = false;
  };
  thread_local Cache cache;
  if (!cache.valid || cache.key != key) {
    cache.states = keyStates(key);
    cache.key.assign(key);
    cache.valid = true;
  }
  SHA256_CTX ctx = cache.states.inner;
  for (std::string_view part : parts) update(ctx, part);
  unsigned char inner_digest[kSha256Size];
  SHA256_Final(inner_digest, &ctx);
  ctx = cache.states.outer;
  SHA256_Update(&ctx, inner_digest, sizeof inner_digest);
  unsigned char tag[kSha256Size];
  SHA256_Final(tag, &ctx);
  out.append(reinterpret_cast<const char*>(tag), sizeof tag);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An assembly routine that needs no library initialisation.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hivrel
