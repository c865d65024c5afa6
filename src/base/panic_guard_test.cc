/*
 * Checks that a thrown fault is logged with its text and stack, and that guarded calls after it
 * still run.
 */
#include "base/panic_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "testing/log_capture.h"

namespace hivrel {
namespace {

TEST(PanicGuardTest, AFaultEndsOnlyTheGuardedCall) {
  testing::LogCapture log;
  bool after = false;
  // at() out of range throws std::out_of_range; the thrown int below is not a std::exception and
  // is logged as "unknown fault".
  recoverPanic("get session", [] { (void)std::vector<int>().at(3); });
  recoverPanic("put session", [] { throw 7; });
  recoverPanic("name session", [&] { after = true; });
  std::string out = log.Finish();
  // Every piece is joined with one space, hence the doubled spaces around the label and the fault.
  EXPECT_TRUE(out.starts_with("Panic in  get session :  vector::_M_range_check")) << out;
  EXPECT_NE(out.find("Panic in  put session :  unknown fault \n"), std::string::npos) << out;
  EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 4);  // the stacks follow
  EXPECT_TRUE(after);
}

TEST(PanicGuardTest, AFaultLoggedUnderItsOwnPrefix) {
  testing::LogCapture log;
  recoverFault("Watch cycle recovered from panic: ", [] { throw std::runtime_error("bad index"); });
  std::string out = log.Finish();
  EXPECT_TRUE(out.starts_with("Watch cycle recovered from panic:  bad index \n")) << out;
}

}  // namespace
}  // namespace hivrel
