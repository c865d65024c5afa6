/*
 * Exercises BinVerdicts with a fixed 64-character key. It covers genuine and forged entries
 * through Keep and Wanted, the refusal memo kept per (key, version), a node without a key, and
 * eviction of the oldest refusal once kBinRefusalMemo is passed.
 */
#include "upkeep/bin_verdicts.h"

#include <gtest/gtest.h>

#include "upkeep/binsign.h"

namespace hivrel {
namespace {

const std::string kKey(64, 'b');
const std::string kExe = "executable bytes";
constexpr int64_t kVersion = 1'700'000'000;

// Builds stored content the way Verify splits it: the executable bytes followed by the signature
// for `version` under `key`.
std::string signedFor(int64_t version, const std::string& key = kKey) {
  return kExe + binsign::mac(key, version, kExe);
}

TEST(BinVerdictsTest, WithTheKeyOnlyAVerifiedEntryIsKeptAndARefusalIsRemembered) {
  BinVerdicts verdicts(kKey);
  EXPECT_TRUE(verdicts.Wanted("bin/hivrel", kVersion + 5));
  EXPECT_TRUE(verdicts.Keep("bin/hivrel", kVersion, signedFor(kVersion)));

  struct Case {
    const char* what;
    int64_t version;
    std::string content;
  } forged[] = {
      {"signed with another key", kVersion + 5, signedFor(kVersion + 5, std::string(64, 'c'))},
      {"signed for another version", kVersion + 6, signedFor(kVersion + 1)},
      {"shorter than a signature", kVersion + 7, "short"},
  };
  // Each forged entry is refused, and that refusal alone makes its (key, version) unwanted
  // afterwards.
  for (const Case& c : forged) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(verdicts.Keep("bin/hivrel", c.version, c.content));
    EXPECT_FALSE(verdicts.Wanted("bin/hivrel", c.version));
  }
  // Remembered per key and version: a genuine build below, and the same version of another
  // executable, are still taken.
  EXPECT_TRUE(verdicts.Wanted("bin/hivrel", kVersion + 1));
  EXPECT_TRUE(verdicts.Keep("bin/hivrel", kVersion + 1, signedFor(kVersion + 1)));
  EXPECT_TRUE(verdicts.Wanted("bin/hivrel-arm", kVersion + 5));
  // A kept entry is not remembered as good: other bytes under its key and version are checked.
  EXPECT_FALSE(verdicts.Keep("bin/hivrel", kVersion, signedFor(kVersion + 1)));
  EXPECT_FALSE(verdicts.Wanted("bin/hivrel", kVersion));
}

TEST(BinVerdictsTest, WithoutTheKeyNoEntryIsTaken) {
  BinVerdicts verdicts("");
  EXPECT_FALSE(verdicts.Wanted("bin/hivrel", kVersion));
  EXPECT_FALSE(verdicts.Keep("bin/hivrel", kVersion, signedFor(kVersion)));
  // The empty-key check comes before any signature check, so even content signed with an empty key
  // is refused.
  EXPECT_FALSE(verdicts.Keep("bin/hivrel", kVersion, signedFor(kVersion, "")));
}

TEST(BinVerdictsTest, TheOldestRefusalIsForgottenBeyondTheMemo) {
  BinVerdicts verdicts(kKey);
  // Versions kVersion through kVersion + 1024 give 1025 refusals, one more than the memo holds, so
  // only the first, kVersion, is evicted.
  for (int64_t i = 0; i <= static_cast<int64_t>(kBinRefusalMemo); ++i) {
    EXPECT_FALSE(verdicts.Keep("bin/hivrel", kVersion + i, "forged"));
  }
  EXPECT_TRUE(verdicts.Wanted("bin/hivrel", kVersion));
  EXPECT_FALSE(verdicts.Wanted("bin/hivrel", kVersion + 1));
  EXPECT_FALSE(verdicts.Wanted("bin/hivrel", kVersion + static_cast<int64_t>(kBinRefusalMemo)));
}

}  // namespace
}  // namespace hivrel
