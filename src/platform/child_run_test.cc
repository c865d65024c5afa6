/*
 * Tests capWriter's bound. Each write reports its whole input as taken while only the first cap
 * bytes are kept. Snapshots taken while another thread writes only ever grow, and they show whole
 * ten-byte writes until the one write that crosses the cap.
 */
#include "platform/child_run.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace hivrel {
namespace {

constexpr size_t kCap = 65536;

TEST(CapWriterTest, KeepsUpToItsCapacityAndTakesEverything) {
  capWriter cap(8);
  EXPECT_EQ(cap.Write("abcde"), 5u);
  EXPECT_EQ(cap.Write("fghij"), 5u);
  // With cap 8, "abcde" fills 5 bytes and "fghij" keeps only "fgh". "k" is dropped entirely, yet
  // all three writes report their full length.
  EXPECT_EQ(cap.Write("k"), 1u);
  EXPECT_EQ(cap.Len(), 8u);
  EXPECT_EQ(cap.Snapshot(), "abcdefgh");
  EXPECT_EQ(cap.Tail(), "abcdefgh");
  capWriter empty(0);
  EXPECT_EQ(empty.Write("x"), 1u);
  EXPECT_EQ(empty.Len(), 0u);
}

TEST(CapWriterTest, ReadsWhileWritesGoOn) {
  capWriter cap(kCap);
  std::thread writer([&] {
    for (int i = 0; i < 10000; ++i) cap.Write("0123456789");
  });
  size_t last = 0;
  bool whole_writes = true;
  bool growing = true;
  // This loop ends only when the capture is full. The writer sends 10000 × 10 = 100000 bytes, well
  // past 65536, so the condition is always met.
  while (last < kCap) {
    std::string now = cap.Snapshot();
    growing = growing && now.size() >= last;
    last = now.size();
    // Below the cap each write lands whole; the one that crosses it is cut.
    whole_writes = whole_writes && (last == kCap || last % 10 == 0);
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(growing);
  EXPECT_TRUE(whole_writes);
  EXPECT_EQ(cap.Len(), kCap);
}

}  // namespace
}  // namespace hivrel
