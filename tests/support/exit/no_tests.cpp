// A program whose run finds no test: GoogleTest's summary reads
// "[  PASSED  ] 0 tests." and the exit code is 0, yet it must not pass.
#include <gtest/gtest.h>

TEST(NotRun, SkippedRightAway) { GTEST_SKIP() << "skipped tests are not passed tests"; }
