// A program whose one test passes and which then crashes on its way out,
// after GoogleTest's summary: it must not pass.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void CrashOnExit() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

}  // namespace

TEST(CrashAfterSummary, PassesThenCrashesOnExit) {
    // Registered after the exit line's handler, so it runs before it.
    atexit(&CrashOnExit);
    SUCCEED();
}
