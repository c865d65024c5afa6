// A store with everything it needs, on a fake clock and scripted random draws, for store
// tests. The store's host count drives the settings' sync wait and its own name is MyID, as
// in a node.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "report/codec.h"
#include "store/address_book.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"

namespace hivrel::testing {

struct StoreFixture {
  static constexpr int64_t kStart = 1'800'000'000;

  explicit StoreFixture(EnvSettings env = {}, int64_t planned_hosts = 0)
      : settings(std::move(env), "1", ExeFacts{}, "self"),
        codec(NetworkKey({}), settings),
        store(clock, random, codec, addresses,
              StoreOptions{
                  .host_count_changed = [this](int64_t hosts) { settings.SetSyncWait(hosts); },
                  .own_name = [this] { return settings.MyID(); },
                  .rm_skew_seconds = settings.env().rm_skew,
                  .planned_hosts = planned_hosts,
              }) {}

  int64_t now() { return clock.UnixSeconds(); }
  // A report blob: one line per "test=value" for `host`.
  Zblob report(std::string_view host,
               std::initializer_list<std::pair<std::string_view, std::string_view>> lines = {
                   {"Uptime", "1 day"}}) {
    std::string text;
    for (const auto& [test, value] : lines) {
      text += std::string(host) + "\t0\t" + std::string(test) + "\t" + std::string(value) + "\n";
    }
    return codec.CompressReport(text);
  }
  // A plain blob for control records.
  Zblob blob(std::string_view payload = "x") { return codec.Compress(payload); }

  FakeClock clock{kStart};
  FakeRandom random;
  Settings settings;
  Codec codec;
  AddressBook addresses;
  Store store;
};

}  // namespace hivrel::testing
