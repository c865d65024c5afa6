/*
 * Tests dictionary building and the registry: history size bounds and how IDs are derived, every
 * refusal RegisterDictBlob gives, silent failure on an unknown dictionary, eviction once a ninth
 * dictionary is held, the tie rule of NewestHeldDictID, and that minimal or dictionary-disabled
 * nodes compress reports without one. Frames for dictionaries the codec under test no longer holds
 * come from short-lived maker codecs that hold only that dictionary.
 */
#include <gtest/gtest.h>

#include "base/digest.h"
#include "config/settings.h"
#include "report/codec.h"
#include "report/zstd_frame.h"
#include "testing/log_capture.h"
#include "testing/report_fixtures.h"

namespace hivrel {
namespace {

std::vector<std::string> samples() { return testing::RealisticReports(30, 11); }

// A dictionary whose content differs with `n`.
CorpusDict makeDict(int n) {
  // The leading text varies with n, so each history hashes to a different ID.
  std::string history = "history " + std::to_string(n) + " ";
  for (const std::string& s : samples()) history += s.substr(0, 300);
  Result<CorpusDict> d = BuildCorpusDict(history, samples(), 0);
  EXPECT_TRUE(d) << d.error().message();
  return *d;
}

uint32_t frameDictID(const Zblob& z) {
  // Strips the tag and reads the dictionary ID from the frame header; 0 when the frame names none.
  return *FrameDictID(z.Bytes().substr(0, z.size() - kTagSize));
}

class DictRegistryTest : public ::testing::Test {
 protected:
  Settings settings_{EnvSettings{}, "1", ExeFacts{}, "web01"};
  Codec codec_{NetworkKey({}), settings_};
};

TEST(DictBuildTest, HistoryLimitsAndID) {
  std::vector<std::string> s = samples();
  // 7 and 65,537 bytes sit just outside the 8 to 65,536 range.
  EXPECT_EQ(BuildCorpusDict("1234567", s, 0).error().message(), "dictionary history of size 7 < 8");
  EXPECT_EQ(BuildCorpusDict(std::string(65537, 'h'), s, 0).error().message(),
            "dictionary history of size 65537 > 65536");
  EXPECT_EQ(BuildCorpusDict("12345678", {}, 0).error().message(), "no content provided");

  std::string history = s[0] + s[1];
  Result<CorpusDict> d = BuildCorpusDict(history, s, 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->id, DictIDOf(history));
  EXPECT_EQ(*InspectDictID(d->dict), d->id);
  EXPECT_TRUE(d->dict.ends_with(history));  // the raw content is the whole history
  // An explicit ID is kept instead of the hash.
  EXPECT_EQ(BuildCorpusDict(history, s, 0x1234)->id, 0x1234u);
  EXPECT_FALSE(InspectDictID("not a dictionary"));
}

TEST(DictBuildTest, DictIDOf) {
  // The first four bytes of SHA-256("abc"), read big-endian.
  EXPECT_EQ(DictIDOf("abc"), 0xba7816bfu);
  Sha256Digest zeros{};
  // A zero prefix would mean no dictionary, so it becomes 1.
  EXPECT_EQ(dictIDFromDigest(zeros), 1u);
  zeros[3] = 2;
  EXPECT_EQ(dictIDFromDigest(zeros), 2u);
}

TEST_F(DictRegistryTest, RegisterDictBlobErrors) {
  CorpusDict d = makeDict(1);
  char key[16];
  // Lowercase, eight digits: the only form the key parser accepts.
  std::snprintf(key, sizeof key, "dict/%08x", d.id);
  Zblob blob = codec_.Compress(d.dict);
  // Uppercase, short and non-hex keys, a 40-byte blob whose tag fails, a valid blob of empty
  // content, and a real dictionary under the wrong ID.
  struct Case {
    std::string key;
    std::string blob;
    std::string error;
  } cases[] = {
      {"dict/ABCDEF01", std::string(blob.Bytes()), "malformed dict key dict/ABCDEF01"},
      {"dict/abc", std::string(blob.Bytes()), "malformed dict key dict/abc"},
      {"dict/0000000g", std::string(blob.Bytes()), "malformed dict key dict/0000000g"},
      {key, std::string(40, 'x'), std::string("undecodable dict blob ") + key},
      {key, std::string(codec_.Compress("").Bytes()), std::string("undecodable dict blob ") + key},
      {"dict/00000001", std::string(blob.Bytes()), "dict content id mismatch for dict/00000001"},
  };
  for (const Case& c : cases) {
    Result<void> r = codec_.RegisterDictBlob(c.key, c.blob, 5);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Refused before any decoder is built; no attempt so far has installed anything, as the next
  // check shows.
  EXPECT_EQ(codec_.RegisterDict(0, d.dict, 1).error().message(),
            "dictionary id 0 means no dictionary");
  EXPECT_EQ(codec_.NewestDictID(), 0u);
  ASSERT_TRUE(codec_.RegisterDictBlob(key, blob.Bytes(), 5));
  // Same ID and version again without the prefix: accepted, and the encoder stays on it.
  ASSERT_TRUE(codec_.RegisterDictBlob(std::string(key).substr(5), blob.Bytes(), 5));  // bare ID
  EXPECT_EQ(codec_.NewestDictID(), d.id);
}

TEST_F(DictRegistryTest, UnknownDictionaryGivesEmptyBytesSilently) {
  CorpusDict d = makeDict(2);
  ASSERT_TRUE(codec_.RegisterDict(d.id, d.dict, 10));
  std::string text = testing::RealisticReport(5, 5);
  Zblob z = codec_.CompressReport(text);
  ASSERT_EQ(frameDictID(z), d.id);

  Codec fresh(NetworkKey({}), settings_);
  testing::LogCapture log;
  // No log line: an unknown dictionary is the one failure Decompress keeps quiet.
  EXPECT_EQ(fresh.Decompress(z.Bytes()), "");
  EXPECT_EQ(fresh.ProbeErr(z.Bytes()).error().message(), "unknown dictionary");
  EXPECT_EQ(log.Finish(), "");
  // Once held, the same blob decodes.
  ASSERT_TRUE(fresh.RegisterDict(d.id, d.dict, 10));
  EXPECT_EQ(fresh.Decompress(z.Bytes()), text);
}

TEST_F(DictRegistryTest, NinthDictionaryEvictsTheOldest) {
  std::vector<CorpusDict> dicts;
  for (int i = 0; i < 9; ++i) dicts.push_back(makeDict(100 + i));
  // Frames made with each dictionary, by a codec that holds them all only while it makes them.
  std::vector<Zblob> frames;
  for (const CorpusDict& d : dicts) {
    // Each maker holds only one dictionary, so its report frame names that one.
    Codec maker(NetworkKey({}), settings_);
    EXPECT_TRUE(maker.RegisterDict(d.id, d.dict, 1));
    frames.push_back(maker.CompressReport("web01\t0\tt\tv\n"));
  }
  // Versions 10 to 18 rise, so each registration also switches the encoder; the ninth evicts
  // dicts[0], the oldest and no longer encoding.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(codec_.RegisterDict(dicts[i].id, dicts[i].dict, 10 + i));
  EXPECT_EQ(codec_.NewestDictID(), dicts[8].id);
  EXPECT_EQ(codec_.ProbeErr(frames[0].Bytes()).error().message(), "unknown dictionary");
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(codec_.ProbeErr(frames[i].Bytes())) << i;
}

TEST_F(DictRegistryTest, EvictionSparesTheEncodingDictionary) {
  std::vector<CorpusDict> dicts;
  for (int i = 0; i < 9; ++i) dicts.push_back(makeDict(200 + i));
  // Version 100 keeps dicts[0] encoding, since every later one has a lower version.
  ASSERT_TRUE(codec_.RegisterDict(dicts[0].id, dicts[0].dict, 100));  // encoding, oldest
  for (int i = 1; i < 9; ++i) ASSERT_TRUE(codec_.RegisterDict(dicts[i].id, dicts[i].dict, i));
  EXPECT_EQ(codec_.NewestDictID(), dicts[0].id);  // lower versions never switch the encoder
  Zblob own = codec_.CompressReport("web01\t0\tt\tv\n");
  EXPECT_EQ(frameDictID(own), dicts[0].id);
  EXPECT_TRUE(codec_.ProbeErr(own.Bytes()));
  HeldDict newest = codec_.NewestHeldDictID();
  EXPECT_EQ(newest.id, dicts[0].id);
  EXPECT_EQ(newest.version, 100);
  // dicts[1] was the oldest that could go.
  Codec maker(NetworkKey({}), settings_);
  ASSERT_TRUE(maker.RegisterDict(dicts[1].id, dicts[1].dict, 1));
  // dicts[1] was first in held order after the spared dicts[0], so the ninth registration evicted
  // it.
  EXPECT_EQ(codec_.ProbeErr(maker.CompressReport("x\t0\tt\tv\n").Bytes()).error().message(),
            "unknown dictionary");
}

TEST_F(DictRegistryTest, NewestHeldTiesGoToTheLowerID) {
  CorpusDict a = makeDict(1), b = makeDict(2);
  EXPECT_EQ(codec_.NewestHeldDictID().id, 0u);
  ASSERT_TRUE(codec_.RegisterDict(a.id, a.dict, 50));
  ASSERT_TRUE(codec_.RegisterDict(b.id, b.dict, 50));
  HeldDict newest = codec_.NewestHeldDictID();
  // Equal versions: the map is walked in ID order and only a higher version replaces, so the lower
  // ID wins.
  EXPECT_EQ(newest.id, std::min(a.id, b.id));
  EXPECT_EQ(newest.size, (a.id < b.id ? a : b).dict.size());
}

TEST(DictModesTest, MinimalAndDisabledNodesEncodeWithoutDictionary) {
  CorpusDict d = makeDict(3);
  EnvSettings minimal_env;
  minimal_env.minimal = true;
  EnvSettings no_dict_env;
  no_dict_env.dict = false;
  for (const EnvSettings& env : {minimal_env, no_dict_env}) {
    Settings settings(env, "1", ExeFacts{}, "web01");
    Codec codec(NetworkKey({}), settings);
    ASSERT_TRUE(codec.RegisterDict(d.id, d.dict, 10));
    // The frame names no dictionary in both modes.
    EXPECT_EQ(frameDictID(codec.CompressReport("web01\t0\tt\tv\n")), 0u);
    // Disabled nodes still record the dictionary as encoding, while minimal ones never build its
    // encoder; CompressReport ignores it either way.
    EXPECT_EQ(codec.NewestDictID(), env.minimal ? 0u : d.id);
  }
}

}  // namespace
}  // namespace hivrel
