#pragma once
// Runs a check in a newly started copy of this test program (gtest's threadsafe
// death-test style re-executes the binary), so process-wide counters and tables
// are exactly as a fresh process has them whatever ran before in this one.

#include <cstdlib>

#include <gtest/gtest.h>

namespace kevo::testing {

template <class Check>
void inFreshProcess(Check check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace kevo::testing
