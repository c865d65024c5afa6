// Node identity: "mac:" and 16 lowercase hex characters derived from the hardware address of
// the interface that reaches the seeder, so that a renamed host can be recognised. The current
// identity is an atomic text, empty until the first contact with the seeder notes it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hivrel {

class Settings;

// Lower-cased, without ":", "-" and ".".
std::string normalizeMAC(std::string_view mac);
// True unless 12 hex characters that are not all "0", not all "f", and not zero in every
// position from the third on.
bool degenerateMAC(std::string_view normalized);
bool usableMAC(std::string_view mac);
// "mac:" + hex of the first 8 bytes of SHA-256 of the normalised address; empty if degenerate.
std::string Derive(std::string_view mac);
// Exactly "mac:" followed by 16 lowercase hexadecimal characters.
bool Valid(std::string_view node_id);

// The hardware address of the local interface holding an IPv4 address, or empty.
using MacLookup = std::function<std::string(const std::string& ip)>;

class NodeIdentity {
 public:
  NodeIdentity(const Settings& settings, MacLookup local_mac);

  // HIVREL_HOSTID turned off.
  bool Disabled() const;
  // Notes the local end ("address:port") of a connection this node made to the seeder.
  void NoteLocalAddr(std::string_view local_addr);
  // The current identity; empty when disabled or not yet noted.
  std::string Current() const;

 private:
  const Settings& settings_;
  MacLookup local_mac_;
  std::atomic<std::shared_ptr<const std::string>> current_;
};

}  // namespace hivrel
