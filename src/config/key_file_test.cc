/*
 * Tests ReadKeyFile on real files in a temporary directory: a key with surrounding white space is
 * accepted, while bad content, a missing or oversized file, a FIFO and a directory are each
 * refused with a message that names the file and never its content.
 */
#include "config/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace hivrel {
namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& content) { return dir_.write("key", content); }
  testing::TempDir dir_{"hivrel-key"};
};

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(KeyFileTest, AcceptsOneKeyWithSurroundingSpace) {
  Result<std::string> key = ReadKeyFile(write("\n  " + kKey + "\n\n"), "network key");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, kKey);
}

TEST_F(KeyFileTest, RefusesBadContentWithoutShowingIt) {
  // The last case is 4099 bytes, over the 4096-byte limit, and must still give the content
  // message, not a read error; the others are empty, one character short or long, upper-case, or
  // split by a space.
  for (const std::string& bad :
       {std::string(""), kKey.substr(1), kKey + "0", "0123456789ABCDEF" + kKey.substr(16),
        kKey.substr(0, 32) + " " + kKey.substr(32), std::string(4033, ' ') + kKey + "zz"}) {
    std::string path = write(bad);
    Result<std::string> key = ReadKeyFile(path, "network key");
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().message(), "network key file " + path +
                                         " does not hold a 64-character lowercase hexadecimal key");
  }
}

TEST_F(KeyFileTest, UnreadableFiles) {
  Result<std::string> missing = ReadKeyFile(dir_.path() + "/absent", "binary key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot read binary key file " + dir_.path() + "/absent: No such file or directory");
  EXPECT_FALSE(ReadKeyFile(write(std::string(10000, 'a')), "binary key"));
}

// A FIFO with no writer would block a plain open for ever; neither it nor a directory holds a
// key.
TEST_F(KeyFileTest, RefusesWhatIsNotARegularFile) {
  std::string fifo = dir_.path() + "/fifo";
  // Opening the FIFO returns at once only because ReadKeyFile opens it without blocking; the type
  // check on the open descriptor then refuses it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.path()}) {
    Result<std::string> key = ReadKeyFile(path, "network key");
    ASSERT_FALSE(key) << path;
    EXPECT_EQ(key.error().message(), "network key file " + path + " is not a regular file");
  }
}

}  // namespace
}  // namespace hivrel
