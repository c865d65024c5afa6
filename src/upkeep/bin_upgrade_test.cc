#include "upkeep/bin_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/socket.h"
#include "store/address_book.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_restarter.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/text.h"
#include "upkeep/binsign.h"

namespace hivrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeRandom;
using testing::FakeRestarter;
using testing::LogCapture;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kRunning = 1'700'000'000;  // the running build's version
constexpr int64_t kNewer = kRunning + 500;
const std::string kBinKey(64, 'b');

int64_t mtimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

// Bytes that do not repeat, larger than one read buffer.
std::string executableBytes(char seed) {
  std::string out;
  for (size_t i = 0; out.size() < 3 * kCopyBufferSize + 7; ++i) {
    out += std::to_string(i * 7919 + static_cast<size_t>(seed));
  }
  return out;
}

// A node whose executable is dir/hivrel, built at kRunning, on a fake clock, with a real store.
// Tasks the upgrader starts are recorded, not run.
class BinUpgradeTest : public ::testing::Test {
 protected:
  BinUpgradeTest() { write("hivrel", running_bytes_, kNow - 100); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes a copy beside `name` and renames it over, as installs and operators do.
  void write(const std::string& name, const std::string& content, int64_t mtime) const {
    const std::string copy = path(".copy");
    std::ofstream(copy, std::ios::binary) << content;
    const timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
    utimensat(AT_FDCWD, copy.c_str(), times, 0);
    fs::rename(copy, path(name));
  }
  // The executable as the upgrade task settles it at start. Its file stays open, as a running
  // executable's does, so a copy renamed over it never gets its inode.
  RunningBinary settle() {
    running_fd_ = UniqueFd(open(path("hivrel").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(fstat(running_fd_.get(), &st), 0);
    Result<uint32_t> crc = hashfile(path("hivrel"));
    EXPECT_TRUE(crc);
    return RunningBinary{.file = FileStamp::Of(st), .crc = crc ? *crc : 0};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  BinUpgrader upgrader(std::string bin_key = kBinKey, std::string exe_dir = "") {
    return BinUpgrader(
        BinUpgradeDeps{.store = store_,
                       .codec = codec_,
                       .settings = exe_dir.empty() ? settings_ : otherDirSettings(exe_dir),
                       .clock = clock_,
                       .random = random_,
                       .restarter = restarter_,
                       .state = state_,
                       .start_task =
                           [this](std::string label, std::function<void(std::stop_token)> task) {
                             started_.emplace_back(std::move(label), std::move(task));
                           },
                       .bin_key = std::move(bin_key)});
  }
  const Settings& otherDirSettings(const std::string& exe_dir) {
    other_settings_ =
        std::make_unique<Settings>(EnvSettings{}, std::to_string(kRunning),
                                   ExeFacts{path("hivrel"), "hivrel", exe_dir, "hivrel"}, "self");
    return *other_settings_;
  }

  // A store entry for "bin/" + `name` labelled `version` holding `exe` signed for `signed_for`.
  void putBuild(const std::string& name, int64_t version, const std::string& exe,
                int64_t signed_for) {
    store_.StoreAlways("bin/" + name, version,
                       codec_.Compress(exe + binsign::mac(kBinKey, signed_for, exe)));
  }
  // The executable bytes held under `name` when they are signed for the entry's version.
  std::optional<std::string> heldBuild(const std::string& name, int64_t* version = nullptr) {
    LoadedEntry e = store_.LoadCanonical("bin/" + name);
    if (!e.found) return std::nullopt;
    if (version != nullptr) *version = e.version;
    const std::string content = codec_.Decompress(e.zblob.Bytes());
    std::optional<std::string_view> exe = binsign::Verify(kBinKey, e.version, content);
    return exe ? std::optional<std::string>(*exe) : std::nullopt;
  }
  const char* heldData(const std::string& name) {
    return store_.LoadCanonical("bin/" + name).zblob.Bytes().data();
  }

  // Runs `loop` on a task of its own until it first sleeps, then stops it: one turn.
  void oneTurn(const std::function<void(std::stop_token)>& loop) {
    clock_.SetBlockingSleeps(true);
    const int64_t before = clock_.sleeps();
    std::jthread task(loop);
    ASSERT_TRUE(testing::eventually([&] { return clock_.sleeps() > before; }));
    task.request_stop();
    task.join();
    clock_.SetBlockingSleeps(false);
  }

  testing::TempDir tmp_{"hivrel-upgrade"};
  const std::string dir_ = tmp_.path();
  const std::string running_bytes_ = executableBytes('r');
  const std::string newer_bytes_ = executableBytes('n');
  FakeClock clock_{kNow};
  FakeRandom random_;
  FakeRestarter restarter_{{"hivrel", "-web"}};
  UpgradeState state_{clock_};
  Settings settings_{EnvSettings{}, std::to_string(kRunning),
                     ExeFacts{path("hivrel"), "hivrel", dir_, "hivrel"}, "self"};
  std::unique_ptr<Settings> other_settings_;
  Codec codec_{NetworkKey({}), settings_};
  AddressBook addresses_;
  Store store_{clock_, random_, codec_, addresses_,
               StoreOptions{.host_count_changed = [](int64_t) {},
                            .own_name = [] { return std::string("self"); }}};
  std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> started_;
  UniqueFd running_fd_;
};

TEST_F(BinUpgradeTest, PublishesItsExecutableOnceAndReplacesOnlyWhatDoesNotVerify) {
  BinUpgrader up = upgrader();
  up.UploadBinKey(path("hivrel"), "hivrel");
  int64_t version = 0;
  EXPECT_EQ(heldBuild("hivrel", &version), running_bytes_);
  EXPECT_EQ(version, kRunning);

  // Published once: neither this upgrader (memo) nor a fresh one (verified copy held)
  // compresses and stores it again.
  const char* published = heldData("hivrel");
  up.UploadBinKey(path("hivrel"), "hivrel");
  upgrader().UploadBinKey(path("hivrel"), "hivrel");
  EXPECT_EQ(heldData("hivrel"), published);

  // A held copy that does not verify (signed for another version) is replaced, by a node
  // that has not published it itself: the memo skips even the check.
  putBuild("hivrel", kRunning, running_bytes_, kRunning - 1);
  const char* forged = heldData("hivrel");
  up.UploadBinKey(path("hivrel"), "hivrel");
  EXPECT_EQ(heldData("hivrel"), forged);
  upgrader().UploadBinKey(path("hivrel"), "hivrel");
  EXPECT_EQ(heldBuild("hivrel"), running_bytes_);

  // A newer verified build is left alone.
  putBuild("hivrel", kNewer, newer_bytes_, kNewer);
  upgrader().UploadBinKey(path("hivrel"), "hivrel");
  EXPECT_EQ(heldBuild("hivrel", &version), newer_bytes_);
  EXPECT_EQ(version, kNewer);

  // Failures are logged with the path; a directory is ignored.
  fs::create_directory(path("adir"));
  LogCapture log;
  up.UploadBinKey(path("missing"), "missing");
  up.UploadBinKey(path("adir"), "adir");
  EXPECT_EQ(log.Finish(), "Could not open " + path("missing") + " : No such file or directory\n");
  EXPECT_FALSE(heldBuild("adir").has_value());
}

TEST_F(BinUpgradeTest, RepublishesOnlyItsOwnExecutableFilesThatPeersList) {
  const std::string versioned = "hivrel." + std::to_string(kRunning + 3);
  struct File {
    std::string name;
    mode_t mode;
    bool republished;
  } files[] = {
      {versioned, 0755, true},
      {"network.key", 0600, false},  // any file beside the executable a peer names
      {"hivrel-arm", 0755, false},   // not this executable's own
      {"hivrel.7", 0644, false},     // not executable
      {"hivrel.8", 0, false},        // a symbolic link to the executable
  };
  for (const File& f : files) {
    if (f.mode == 0) {
      fs::create_symlink(path("hivrel"), path(f.name));
    } else {
      write(f.name, "bytes of " + f.name, kNow);
      fs::permissions(path(f.name), fs::perms(f.mode));
    }
    putBuild(f.name, kRunning - 10, "old " + f.name, kRunning - 10);
  }
  putBuild("hivrel.9", kRunning - 10, "no file", kRunning - 10);
  putBuild(versioned + "0", kRunning + 10, "newer", kRunning + 10);
  write(versioned + "0", "held newer", kNow);
  fs::permissions(path(versioned + "0"), fs::perms(0755));

  upgrader().scanBins();

  int64_t version = 0;
  EXPECT_EQ(heldBuild("hivrel", &version), running_bytes_);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(heldBuild(f.name, &version), f.republished ? "bytes of " + f.name : "old " + f.name);
    EXPECT_EQ(version, f.republished ? kRunning : kRunning - 10);
  }
  EXPECT_EQ(heldBuild("hivrel.9", &version), "no file");
  EXPECT_EQ(heldBuild(versioned + "0", &version), "newer");
  EXPECT_EQ(version, kRunning + 10);
}

TEST_F(BinUpgradeTest, InstallsANewerSignedBuildAndTheLocalCheckRestartsIntoIt) {
  write("hivrel.5.tmp.0badc0de", "left over", kNow - 7200);
  putBuild("hivrel", kNewer, newer_bytes_, kNewer);
  BinUpgrader up = upgrader();
  LogCapture log;
  oneTurn([&](std::stop_token st) { up.MonitorBin(st); });

  const std::string text = log.Finish();
  EXPECT_NE(text.find("Monitoring binary at " + path("hivrel") + "\n"), std::string::npos);
  EXPECT_NE(text.find("Binary update : true\n"), std::string::npos);
  EXPECT_NE(text.find("Downloading " + path("hivrel." + std::to_string(kNewer)) + " from version " +
                      std::to_string(kRunning) + " to version " + std::to_string(kNewer) + "\n"),
            std::string::npos)
      << text;
  // Moved over the canonical file with its version as modification time; the stale download
  // is pruned and nothing else is left.
  EXPECT_EQ(names(), std::vector<std::string>{"hivrel"});
  EXPECT_EQ(testing::ReadFile(path("hivrel")), newer_bytes_);
  EXPECT_EQ(mtimeOf(path("hivrel")), kNewer);
  EXPECT_EQ(heldBuild("hivrel"), newer_bytes_);  // the running build did not overwrite it

  // The local check sees the installed file, older than the running one's, and restarts.
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].first, "binary check");
  LogCapture check_log;
  oneTurn(started_[0].second);
  EXPECT_NE(check_log.Finish().find(" Restarting " + path("hivrel") + "\n"), std::string::npos);
}

TEST_F(BinUpgradeTest, InstallsNothingWhenTheStoreHoldsNothingNewerAndValid) {
  const std::string bad_sig = "Binary signature verification failed for " + path("hivrel") +
                              " from version " + std::to_string(kNewer) + "\n";
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string log;
  } cases[] = {
      {"equal version", [&] { putBuild("hivrel", kRunning, newer_bytes_, kRunning); }, ""},
      {"signed for another version", [&] { putBuild("hivrel", kNewer, newer_bytes_, kNewer - 1); },
       bad_sig},
      {"signed with another key",
       [&] {
         store_.StoreAlways("bin/hivrel", kNewer,
                            codec_.Compress(newer_bytes_ + binsign::mac(std::string(64, 'c'),
                                                                        kNewer, newer_bytes_)));
       },
       bad_sig},
      {"already installed",
       [&] {
         putBuild("hivrel", kNewer, newer_bytes_, kNewer);
         write("hivrel", running_bytes_, kNewer);
       },
       ""},
      {"versioned file as new present",
       [&] {
         putBuild("hivrel", kNewer, newer_bytes_, kNewer);
         write("hivrel." + std::to_string(kNewer + 1), "x", kNow);
       },
       ""},
  };
  for (const Case& c : cases) {
    write("hivrel", running_bytes_, kNow - 100);
    for (const std::string& n : names()) {
      if (n != "hivrel") fs::remove(path(n));
    }
    const FileStamp running = settle().file;
    c.setup();
    const std::vector<std::string> before = names();
    LogCapture log;
    upgrader().InstallNewer(running);
    EXPECT_EQ(log.Finish(), c.log) << c.what;
    EXPECT_EQ(names(), before) << c.what;
    EXPECT_EQ(testing::ReadFile(path("hivrel")), running_bytes_) << c.what;
  }
}

TEST_F(BinUpgradeTest, WithoutABinaryKeyNothingIsPublishedOrInstalled) {
  putBuild("hivrel", kNewer, newer_bytes_, kNewer);
  write("hivrel-arm", "arm build", kNow);
  putBuild("hivrel-arm", kRunning - 10, "old arm build", kRunning - 10);
  BinUpgrader up = upgrader("");
  LogCapture log;
  up.MonitorBin({});  // returns once the local check is started
  up.scanBins();

  EXPECT_EQ(log.Finish(), "Monitoring binary at " + path("hivrel") +
                              "\nFleet upgrades off: no binary key (set HIVREL_BIN_KEY_FILE)\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"hivrel", "hivrel-arm"}));
  EXPECT_EQ(testing::ReadFile(path("hivrel")), running_bytes_);
  EXPECT_EQ(heldBuild("hivrel-arm"), "old arm build");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].first, "binary check");
}

TEST_F(BinUpgradeTest, AnUnwritableDirectoryTurnsTheStorePathOff) {
  // Root writes into any directory whatever its mode, so the directory is a regular file.
  write("plain", "not a directory", kNow);
  putBuild("hivrel", kNewer, newer_bytes_, kNewer);
  BinUpgrader up = upgrader(kBinKey, path("plain"));
  LogCapture log;
  oneTurn([&](std::stop_token st) { up.MonitorBin(st); });

  const std::string text = log.Finish();
  EXPECT_NE(text.find("Binary directory not writable : Not a directory\nBinary update : false\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Downloading"), std::string::npos);
  EXPECT_EQ(heldBuild("hivrel"), newer_bytes_);
}

TEST_F(BinUpgradeTest, AFailedRestartIsLoggedAndHoldsBothLoopsFor600Seconds) {
  const std::string versioned = path("hivrel." + std::to_string(kNewer));
  for (bool remove : {false, true}) {
    write("hivrel." + std::to_string(kNewer), newer_bytes_, kNewer);
    random_.Script({7});
    const int64_t start = clock_.UnixSeconds();
    LogCapture log;
    upgrader().tryExec(versioned, remove, {});
    const std::string text = log.Finish();

    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Restarting [^\n]*\n[^\n]*\n)")))
        << text;
    EXPECT_NE(text.find("Restarting " + versioned + "\nExec failed " + versioned +
                        " : No such file or directory\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(clock_.UnixSeconds() - start, 7);  // the pause spreading the fleet's restarts
    ASSERT_FALSE(restarter_.calls().empty());
    EXPECT_EQ(restarter_.calls().back().path, versioned);
    EXPECT_EQ(restarter_.calls().back().args, (std::vector<std::string>{"hivrel", "-web"}));
    EXPECT_EQ(fs::exists(versioned), !remove) << remove;
  }

  // Held: a versioned file to start and a newer build in the store are both left alone.
  write("hivrel." + std::to_string(kNewer), newer_bytes_, kNewer);
  putBuild("hivrel", kNewer + 1, newer_bytes_, kNewer + 1);
  BinUpgrader up = upgrader();
  const RunningBinary running = settle();
  LogCapture held;
  up.InstallNewer(running.file);
  oneTurn([&](std::stop_token st) { up.fastBinCheck(running, st); });
  EXPECT_EQ(held.Finish(), "");

  clock_.Advance(std::chrono::seconds(600));
  LogCapture after;
  oneTurn([&](std::stop_token st) { up.fastBinCheck(running, st); });
  EXPECT_NE(after.Finish().find(" Restarting " + versioned + "\n"), std::string::npos);
}

TEST_F(BinUpgradeTest, TheLocalCheckRestartsIntoAnotherFileWithOtherBytes) {
  const RunningBinary running = settle();
  struct stat before {};
  ASSERT_EQ(stat(path("hivrel").c_str(), &before), 0);
  struct Case {
    const char* what;
    std::function<void()> replace;
    bool restarts;
  } cases[] = {
      {"nothing changed", [] {}, false},
      {"same bytes copied in later", [&] { write("hivrel", running_bytes_, kNow); }, false},
      {"same bytes, same time", [&] { write("hivrel", running_bytes_, kNow - 100); }, false},
      {"other bytes, later", [&] { write("hivrel", newer_bytes_, kNow); }, true},
      {"other bytes, older (an installed build)", [&] { write("hivrel", newer_bytes_, kRunning); },
       true},
      // Copied within the same second, or with its time kept (cp -p, install -p, rsync -t).
      {"other bytes, the same modification time to the nanosecond",
       [&] {
         write("hivrel", newer_bytes_, 0);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path("hivrel").c_str(), times, 0), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.replace();
    LogCapture log;
    oneTurn([&](std::stop_token st) { upgrader().fastBinCheck(running, st); });
    EXPECT_EQ(log.Finish().find(" Restarting " + path("hivrel") + "\n") != std::string::npos,
              c.restarts);
  }
}

TEST_F(BinUpgradeTest, TheRunningCopyIsNeverTakenForAnInstalledBuild) {
  // The running copy carries the newer build's version as modification time by chance (the
  // fleet was copied within the second that build was stamped with): it is installed all the
  // same, and then, being installed, not again.
  write("hivrel", running_bytes_, kNewer);
  const FileStamp running = settle().file;
  putBuild("hivrel", kNewer, newer_bytes_, kNewer);
  LogCapture first;
  upgrader().InstallNewer(running);
  EXPECT_NE(first.Finish().find("Downloading "), std::string::npos);
  LogCapture second;
  upgrader().InstallNewer(running);
  EXPECT_EQ(second.Finish(), "");
  EXPECT_TRUE(testing::ReadFile(path("hivrel")) == newer_bytes_);
  EXPECT_EQ(mtimeOf(path("hivrel")), kNewer);
}

}  // namespace
}  // namespace hivrel
