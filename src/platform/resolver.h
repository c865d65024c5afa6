// The name-resolution seam: forward resolution of a host text to address texts and reverse
// lookup of an address, each bounded by a time limit the caller gives. SystemResolver uses the
// system resolver (so /etc/hosts counts) on a small bounded pool of worker threads; tests use
// testing::FakeResolver. Both are safe to call from many tasks at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace hivrel {

class LookupPool;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` as texts, in the resolver's order; an address text gives itself.
  virtual Result<std::vector<std::string>> Resolve(const std::string& host,
                                                   std::chrono::milliseconds limit) = 0;
  // The names of address `ip` (the primary name first); an error on failure or when `limit`
  // runs out first.
  virtual Result<std::vector<std::string>> ReverseLookup(const std::string& ip,
                                                         std::chrono::milliseconds limit) = 0;
};

class SystemResolver final : public Resolver {
 public:
  // Look-ups run on at most this many threads, started on demand.
  static constexpr size_t kMaxThreads = 8;
  static constexpr size_t kMaxQueued = 64;

  SystemResolver();
  // Joins the workers; waits for a system call that is still running.
  ~SystemResolver() override;

  Result<std::vector<std::string>> Resolve(const std::string& host,
                                           std::chrono::milliseconds limit) override;
  Result<std::vector<std::string>> ReverseLookup(const std::string& ip,
                                                 std::chrono::milliseconds limit) override;

 private:
  std::unique_ptr<LookupPool> pool_;
};

}  // namespace hivrel
