/*
 * Exercises the file helpers against a fresh temporary directory for each test: bounded whole
 * reads, ReadFull over a pipe, directory listings, link status, and the temp-file replace steps
 * from creation to rename. Failures are checked both by the system's strerror text and by kind:
 * kMissing for an absent path and kIo otherwise.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/fake_random.h"

namespace hivrel {
namespace {

// Each test gets its own directory from mkdtemp. TearDown removes it with everything inside, so
// names such as "a" or "dest" never clash across tests.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hivrel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  std::string dir_;
};

TEST_F(FilesTest, ReadFileAtMostTakesUpToTheLimitAndNamesWhatFailed) {
  const std::string big(200'000, 'x');  // several reads
  // A case with no content expects an error. The kind defaults to kIo, which the directory case
  // relies on because it does not name a kind.
  struct Case {
    std::string path;
    size_t limit;
    std::optional<std::string> content;  // else the error
    std::string error;
    ErrorKind kind = ErrorKind::kIo;
  } cases[] = {
      {write("empty", ""), 4, "", ""},
      {write("four", "abcd"), 4, "abcd", ""},
      {write("five", "abcde"), 4, std::nullopt, "larger than 4 bytes", ErrorKind::kInvalidInput},
      {write("big", big), big.size(), big, ""},
      {write("bigger", big), big.size() - 1, std::nullopt, "larger than 199999 bytes",
       ErrorKind::kInvalidInput},
      {path("missing"), 4, std::nullopt, "No such file or directory", ErrorKind::kMissing},
      {dir_, 4, std::nullopt, "Is a directory"},
  };
  // The "bigger" case sets the limit one below the file size, so a single extra byte makes it an
  // error. The directory case shows that opening can succeed while the read fails.
  for (const Case& c : cases) {
    Result<std::string> got = ReadFileAtMost(c.path, c.limit);
    if (c.content) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.content) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.error) << c.path;
      EXPECT_EQ(got.error().kind(), c.kind) << c.path;
    }
  }
}

TEST_F(FilesTest, ReadFullFillsTheBufferAndStopsShortOnlyAtTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  // Two writes: one read would return only the first.
  ASSERT_TRUE(WriteWhole(out.get(), "abc"));
  ASSERT_TRUE(WriteWhole(out.get(), "defgh"));
  // Closing the write end lets the reads reach the end of the pipe. Without it, the second
  // ReadFull would block waiting for a sixth byte after "gh".
  out = UniqueFd();
  char buf[6];
  // The buffer holds 6 bytes. The first call spans both writes ("abc" + "def"), the second stops
  // short with "gh", and the third returns 0.
  Result<size_t> n = ReadFull(in.get(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "abcdef");
  n = ReadFull(in.get(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "gh");
  // value_or(99) makes a failed read show up as 99 instead of passing as 0.
  EXPECT_EQ(ReadFull(in.get(), buf).value_or(99), 0u);
}

TEST_F(FilesTest, ListsADirectoryWithoutItsDotEntries) {
  write("a", "");
  // A dot file is still listed, since only "." and ".." are dropped. The names are sorted before
  // comparing because the listing follows the directory's own order.
  write(".hidden", "");
  std::filesystem::create_directory(path("sub"));
  Result<std::vector<std::string>> names = ListDirectory(dir_);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "sub"}));

  Result<std::vector<std::string>> missing = ListDirectory(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kMissing);
  // A regular file given as a directory exists, so the error is kIo with "Not a directory", not
  // kMissing.
  Result<std::vector<std::string>> file = ListDirectory(path("a"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "Not a directory");
  EXPECT_EQ(file.error().kind(), ErrorKind::kIo);
}

TEST_F(FilesTest, StatusOfALinkOrOfWhatItNames) {
  write("target", "12345");
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  Result<struct stat> followed = FileStatus(path("link"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  EXPECT_EQ(followed->st_size, 5);
  // Passing false returns the status of the link itself, not of the five-byte target.
  Result<struct stat> link = FileStatus(path("link"), false);
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_EQ(FileStatus(path("none")).error().kind(), ErrorKind::kMissing);
}

TEST_F(FilesTest, TempFileTakesAFreeNameAndIsReplacedIntoPlace) {
  const std::string prefix = path(".f.");
  // The name built from the fake's first number, 7, is already taken. CreateTempFile must
  // therefore draw again and settle on 8.
  write(".f.7", "taken");
  testing::FakeRandom random({7, 8});
  Result<TempFile> tmp = CreateTempFile(prefix, random);
  ASSERT_TRUE(tmp) << tmp.error().message();
  EXPECT_EQ(tmp->path, prefix + "8");
  ASSERT_TRUE(WriteWhole(tmp->fd.get(), "new"));
  ASSERT_TRUE(SyncAndClose(std::move(tmp->fd)));
  ASSERT_TRUE(ChangeMode(tmp->path, 0750));
  ASSERT_TRUE(SetModifiedTime(tmp->path, 1234567));
  write("dest", "old");
  // The rename replaces "dest", which already holds "old". The checks below then see the temp
  // file's contents, mode and time under the new name, and no file left at the temp path.
  ASSERT_TRUE(RenameFile(tmp->path, path("dest")));

  EXPECT_EQ(ReadFileAtMost(path("dest"), 10).value_or(""), "new");
  Result<struct stat> st = FileStatus(path("dest"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0750u);
  EXPECT_EQ(st->st_mtime, 1234567);
  EXPECT_FALSE(FileStatus(tmp->path));

  // Every name drawn is taken: the clash is the error.
  testing::FakeRandom same({7, 7, 7});
  // With three attempts and every draw naming the taken ".f.7", the last clash's strerror text
  // becomes the error. The fake records exactly three entries.
  Result<TempFile> none = CreateTempFile(prefix, same, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "File exists");
  EXPECT_EQ(same.bounds().size(), 3u);
}

TEST_F(FilesTest, StepsOnAMissingFileFailWithTheSystemText) {
  const std::string missing = path("none");
  // Each replace step run on an absent path reports the system's text unchanged.
  const Result<void> results[] = {ChangeMode(missing, 0600), SetModifiedTime(missing, 1),
                                  RenameFile(missing, path("x"))};
  for (const Result<void>& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory");
  }
}

}  // namespace
}  // namespace hivrel
