/*
 * Checks the executable-directory helpers in a fresh temporary directory per test, with a
 * FakeRandom naming temporary files and LogCapture holding the exact messages. The fixture writes
 * files with chosen modification times, lists the directory sorted and stats paths, so each test
 * can assert the whole directory afterwards, including that no temporary file is left behind. The
 * CRC cases compare zlib against a bit-by-bit reference, and UpgradeState is driven by a FakeClock
 * stepped exactly to the edge of its window.
 */
#include "upkeep/bin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/text.h"

namespace hivrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeRandom;
using testing::LogCapture;

// A fixed current time in Unix seconds; files written without their own mtime get it, so pruning
// never sees them as stale.
constexpr int64_t kNow = 1'700'000'000;

class BinFilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content,
                    int64_t mtime = kNow) const {
    std::ofstream(path(name), std::ios::binary) << content;
    // utimensat takes access and modification time as a pair, so both are set; pruning reads only
    // the modification time.
    const timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
    utimensat(AT_FDCWD, path(name).c_str(), times, 0);
    return path(name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Directory order is unspecified, so names are sorted before comparison.
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    // A failed stat is recorded as a test failure and the zeroed struct is returned.
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st;
  }

  testing::TempDir tmp_{"hivrel-bin"};
  // Declared after tmp_, so it is initialised from the directory already made.
  const std::string dir_ = tmp_.path();
  FakeRandom random_;
};

TEST_F(BinFilesTest, WriteViaTmpCreatesAnExecutableWithTheGivenMtime) {
  // Larger than the copy buffer, so the copy takes several turns.
  std::string content(3 * kCopyBufferSize + 17, '\0');
  // Multiplying by 7 cycles through every byte value, so a chunk written out of place would change
  // what is read back.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string dest = path("hivrel.1700000500");

  ASSERT_TRUE(writeViaTmp(dest, BytesReader(content), 1700000500, random_));
  EXPECT_EQ(testing::ReadFile(dest), content);
  const struct stat st = statOf(dest);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1700000500);
  // Only the destination remains, since the temporary file was renamed onto it.
  EXPECT_EQ(names(), std::vector<std::string>{"hivrel.1700000500"});
}

TEST_F(BinFilesTest, WriteViaTmpKeepsTheModeOfTheFileItReplaces) {
  const std::string dest = write("hivrel", "old bytes");
  ASSERT_EQ(chmod(dest.c_str(), 0710), 0);

  ASSERT_TRUE(writeViaTmp(dest, BytesReader("new"), 1234567, random_));
  EXPECT_EQ(testing::ReadFile(dest), "new");
  const struct stat st = statOf(dest);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_mtime, 1234567);
  EXPECT_EQ(names(), std::vector<std::string>{"hivrel"});
}

TEST_F(BinFilesTest, WriteViaTmpNamesTheTemporaryFileWithRandomDigitsAndSkipsTakenNames) {
  write(".hivrel.5.111", "someone else's");
  // The first suffix, 111, names a file that already exists, so the writer moves on to 222, as the
  // path in the log shows.
  random_.Script({111, 222});
  // The reader fails on its first call, after the temporary file was created, so the failure path
  // has to remove that file.
  ByteReader failing = [](char*, size_t) -> Result<size_t> { return Error("disk gone"); };
  LogCapture log;

  EXPECT_FALSE(writeViaTmp(path("hivrel.5"), failing, kNow, random_));
  EXPECT_EQ(log.Finish(), "Could not copy contents of " + path("hivrel.5") + " to " +
                              path(".hivrel.5.222") + " : disk gone\n");
  // The other writer's file is untouched and ours is gone.
  EXPECT_EQ(names(), std::vector<std::string>{".hivrel.5.111"});
}

TEST_F(BinFilesTest, WriteViaTmpFailuresLeaveNoTemporaryFile) {
  write("plain", "a file where a directory should be");
  fs::create_directory(path("busy"));
  write("busy/inside", "makes the directory non-empty");
  int reads = 0;
  // Fails after a first good buffer, so something was written before the failure.
  ByteReader fails_later = [&reads](char* buf, size_t) -> Result<size_t> {
    // The first call yields one byte and every later call fails.
    if (reads++ > 0) return Error("stream reset");
    buf[0] = 'x';
    return size_t{1};
  };

  // Each case fails at a different step: the missing directory passes the stat as missing and
  // fails at creation, the plain file fails the stat itself, the reader fails mid-copy, and a
  // non-empty directory refuses the rename after chmod and mtime succeeded.
  struct Case {
    const char* what;
    std::string dest;
    ByteReader reader;
    std::string log;
  } cases[] = {
      {"directory missing", path("missing/hivrel"), BytesReader("x"),
       "Could not create temp file : No such file or directory\n"},
      {"a file in place of the directory", path("plain/hivrel"), BytesReader("x"),
       "Could not stat " + path("plain/hivrel") + " : Not a directory\n"},
      {"reader fails", path("hivrel.9"), fails_later,
       "Could not copy contents of " + path("hivrel.9") + " to " + path(".hivrel.9.0") +
           " : stream reset\n"},
      {"destination is a non-empty directory", path("busy"), BytesReader("x"),
       "Could not move " + path(".busy.0") + " to " + path("busy") + "\n"},
  };
  // The unscripted random source yields suffix 0 in these logs, and after every case the directory
  // must hold only the two setup entries.
  for (Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(writeViaTmp(c.dest, c.reader, kNow, random_)) << c.what;
    EXPECT_EQ(log.Finish(), c.log) << c.what;
    EXPECT_EQ(names(), (std::vector<std::string>{"busy", "plain"})) << c.what;
  }
  // The stat failure leaves the file standing in the directory's place untouched.
  EXPECT_EQ(testing::ReadFile(path("plain")), "a file where a directory should be");
}

TEST_F(BinFilesTest, MvSetsModeAndTimesThenRenames) {
  const std::string src = write(".x.1", "bytes", kNow);
  // Mode 0750 and time 42 arrive with the rename, because mv set them on the source before moving
  // it.
  ASSERT_TRUE(mv(src, path("hivrel"), 0750, 42));
  EXPECT_EQ(names(), std::vector<std::string>{"hivrel"});
  const struct stat st = statOf(path("hivrel"));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 42);
  // The access time is set to `mtime` too.
  EXPECT_EQ(st.st_atime, 42);
}

TEST_F(BinFilesTest, MvReportsTheStepThatFailed) {
  write("src", "bytes");
  // The first case fails at chmod because the source is missing, so no rename is tried; the second
  // passes chmod and mtime, then fails to rename into a missing directory.
  struct Case {
    std::string src, dst, log;
  } cases[] = {
      {path("gone"), path("hivrel"), "Could not chmod " + path("gone") + " to " + path("hivrel")},
      {path("src"), path("missing/hivrel"),
       "Could not move " + path("src") + " to " + path("missing/hivrel")},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(mv(c.src, c.dst, 0755, kNow)) << c.src;
    EXPECT_EQ(log.Finish(), c.log + "\n");
  }
}

// Bit by bit, as the IEEE polynomial is defined, to check the table-driven library.
uint32_t referenceCrc(const std::string& s) {
  uint32_t crc = 0xffffffff;
  for (unsigned char c : s) {
    crc ^= c;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the reflected
    // polynomial is applied only then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

TEST_F(BinFilesTest, HashfileIsTheCrc32OfTheContents) {
  std::string big(2 * kCopyBufferSize + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  struct Case {
    std::string content;
    uint32_t crc;
  } cases[] = {{"", 0}, {"123456789", 0xcbf43926}, {big, referenceCrc(big)}};
  for (const Case& c : cases) {
    // Every case rewrites the same file "f".
    Result<uint32_t> crc = hashfile(write("f", c.content));
    ASSERT_TRUE(crc.has_value()) << crc.error().message();
    EXPECT_EQ(*crc, c.crc) << c.content.size();
  }
  Result<uint32_t> missing = hashfile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(RandSuffixTest, EightHexDigitsFromTheRandomSourceOrThePidAndClock) {
  FakeClock clock;
  FakeRandom random({0x0abcdef1});
  EXPECT_EQ(randSuffix(&random, clock), "0abcdef1");
  // One value was requested, with the bound 2^32.
  EXPECT_EQ(random.bounds(), std::vector<int64_t>{int64_t{1} << 32});

  const std::string first = randSuffix(nullptr, clock);
  // A millisecond changes the nanosecond count fed into the fallback mix, so the suffix changes.
  clock.Advance(std::chrono::milliseconds(1));
  const std::string second = randSuffix(nullptr, clock);
  EXPECT_NE(first, second);
  for (const std::string& s : {first, second}) {
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST_F(BinFilesTest, VersionedBinFilesParseSignedDecimal64BitSuffixes) {
  for (const char* name :
       {"hivrel", "hivrel.5", "hivrel.-3", "hivrel.+8", "hivrel.007", "hivrel.9223372036854775807",
        "hivrel.9223372036854775808", "hivrel.5.tmp.0abcdef1", ".hivrel.5.tmp.0abcdef1.77",
        "hivrel.", "hivrel.1e3", "hivrel.x", "hivrel.0x10", "hivrel. 4", "hivrelx.6", "other.8",
        "hivre.9"}) {
    write(name, "");
  }
  // "+8" and "007" parse as 8 and 7 and INT64_MAX fits, while its overflow by one, an empty
  // suffix, exponent, hex, letters, a leading space, tmp names and other prefixes are all skipped.
  EXPECT_EQ(versionedBinFiles(dir_, "hivrel"), (std::vector<int64_t>{-3, 5, 7, 8, INT64_MAX}));
  // An unreadable directory gives no versions rather than an error.
  EXPECT_TRUE(versionedBinFiles(path("missing"), "hivrel").empty());
}

TEST_F(BinFilesTest, PruneDeletesOlderVersionsAndStaleDownloads) {
  const int64_t hour = kStaleTmpSeconds;
  write("hivrel", "", kNow - 10 * hour);
  write("hivrel.995", "");                                    // older build: deleted
  write("hivrel.1000", "");                                   // running build: kept
  write("hivrel.1001", "", kNow - 10 * hour);                 // newer build: kept
  write("hivrel.1001.tmp.0abcdef1", "", kNow - hour - 1);     // stale download: deleted
  write("hivrel.1002.tmp.0abcdef1", "", kNow - hour);         // an hour old exactly: kept
  write(".hivrel.1001.tmp.0abcdef1.5", "", kNow - 2 * hour);  // stale writer's file: deleted
  write(".hivrel.1002.tmp.0abcdef1.6", "", kNow - 60);        // being written: kept
  write("hivrel.tmp.0abcdef1", "", kNow - 2 * hour);          // not a download's name: kept
  write(".wt123", "", kNow - 2 * hour);                       // not ours to prune: kept
  write("other.5", "", kNow - 2 * hour);
  write("other.5.tmp.x", "", kNow - 2 * hour);

  // With 1000 running, the canonical "hivrel" survives though ten hours old, as it is neither
  // versioned nor temporary.
  pruneVersionedBins(dir_, "hivrel", 1000, kNow);
  EXPECT_EQ(names(),
            (std::vector<std::string>{".hivrel.1002.tmp.0abcdef1.6", ".wt123", "hivrel",
                                      "hivrel.1000", "hivrel.1001", "hivrel.1002.tmp.0abcdef1",
                                      "hivrel.tmp.0abcdef1", "other.5", "other.5.tmp.x"}));
}

TEST(UpgradeStateTest, AFailureHoldsForItsWindowAndIsThenForgotten) {
  FakeClock clock;
  UpgradeState state(clock);
  EXPECT_FALSE(state.FailedWithin(std::chrono::seconds(600)));

  state.markUpgradeFailed();
  // 599 s after the failure is still inside a 600 s window; one more second reaches it exactly and
  // clears the flag.
  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(state.FailedWithin(std::chrono::seconds(600)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(state.FailedWithin(std::chrono::seconds(600)));
  // Once forgotten, a longer window does not bring it back.
  EXPECT_FALSE(state.FailedWithin(std::chrono::seconds(3600)));

  // A new failure starts a new window.
  state.markUpgradeFailed();
  EXPECT_TRUE(state.FailedWithin(std::chrono::seconds(600)));
}

}  // namespace
}  // namespace hivrel
