// The registry of held dictionaries and the switch of the report encoder.
#include <algorithm>

#include "base/text.h"
#include "config/settings.h"
#include "report/codec.h"
#include "report/zstd_frame.h"

namespace hivrel {

namespace {

constexpr std::string_view kDictPrefix = "dict/";

// Eight lowercase hexadecimal digits.
std::optional<uint32_t> parseDictKeyID(std::string_view hex) {
  // Exactly eight digits, so a 32-bit ID always fits and shorter keys such as "abc" are refused.
  if (hex.size() != 8) return std::nullopt;
  uint32_t id = 0;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit shifts in four bits: "0000001f" gives 1 then 15, so 31.
    id = id << 4 | static_cast<uint32_t>(digit);
  }
  return id;
}

}  // namespace

Result<void> Codec::RegisterDictBlob(std::string_view key, std::string_view zblob,
                                     int64_t version) {
  // The prefix is optional, so a bare eight-digit ID is accepted too.
  std::string_view hex = key.starts_with(kDictPrefix) ? key.substr(kDictPrefix.size()) : key;
  std::optional<uint32_t> id = parseDictKeyID(hex);
  if (!id) return Error("malformed dict key " + std::string(key));
  Result<std::string> dict = ProbeErr(zblob);
  // ProbeErr checks the tag and decodes; an empty dictionary counts as undecodable.
  if (!dict || dict->empty()) return Error("undecodable dict blob " + std::string(key));
  Result<uint32_t> content_id = InspectDictID(*dict);
  if (!content_id) return content_id.error();
  // The ID in the dictionary's own header must equal the one in the key.
  if (*content_id != *id) return Error("dict content id mismatch for " + std::string(key));
  return RegisterDict(*id, *dict, version);
}

Result<void> Codec::RegisterDict(uint32_t id, std::string_view dict, int64_t version) {
  if (id == 0) return Error("dictionary id 0 means no dictionary");
  // The decoder is built before any lock is taken.
  Result<std::unique_ptr<Decoder>> dec = Decoder::Create(dict);
  if (!dec) return dec.error();
  auto held = std::make_shared<DictCodec>();
  held->id = id;
  held->version = version;
  held->size = dict.size();
  held->dec = std::move(*dec);
  {
    WriterLock registry(registry_mu_);
    MutexLock lock(dict_mu_);
    // Re-registering an ID replaces its entry but keeps its place in the eviction order.
    if (!held_.contains(id)) held_order_.push_back(id);
    held_[id] = std::move(held);
    // Evicts from the oldest, skipping the encoding dictionary; the break stops the loop if every
    // entry left is the encoding one.
    while (held_order_.size() > kMaxHeldDicts) {
      auto victim = std::find_if(held_order_.begin(), held_order_.end(), [this](uint32_t held_id) {
        dict_mu_.AssertHeld();  // the caller's lock
        return held_id != encoding_id_;
      });
      if (victim == held_order_.end()) break;
      held_.erase(*victim);
      held_order_.erase(victim);
    }
  }
  // dict_mu_ is taken again without the registry lock, so a reader can see the new dictionary held
  // before the encoder switches.
  MutexLock lock(dict_mu_);
  // Only a strictly higher version switches, and minimal nodes never build the dictionary encoder;
  // dictEncodeEnabled is not checked here, so CompressReport decides whether it is used.
  if (version > encoding_version_ && id != encoding_id_ && !settings_.MinimalMemory()) {
    Result<std::unique_ptr<Encoder>> enc = Encoder::Create({kBestLevel, 0, dict});
    if (!enc) return enc.error();
    egress_dict_ = std::move(*enc);
    encoding_id_ = id;
    encoding_version_ = version;
  }
  return {};
}

uint32_t Codec::NewestDictID() {
  MutexLock lock(dict_mu_);
  return encoding_id_;
}

HeldDict Codec::NewestHeldDictID() {
  ReaderLock lock(registry_mu_);
  HeldDict newest;
  for (const auto& [id, held] : held_) {
    // The map is in ID order, so a later equal version never replaces an earlier one.
    if (newest.id == 0 || held->version > newest.version) newest = {id, held->version, held->size};
  }
  return newest;
}

}  // namespace hivrel
