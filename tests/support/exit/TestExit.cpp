// Linked into every GoogleTest program by ql_add_test (cmake/Testing.cmake).
//
// GoogleTest's own summary is not enough to pass on: "[  PASSED  ] 0 tests."
// reads like a pass, and a program that crashes after its summary (a thread
// or a destructor on the way out; under Wine such a crash may even end the
// process with code 0) has printed it already. So the program prints one
// more line as the last thing its exit path does, and only when at least one
// test ran and passed and none failed; CTest passes on that line alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

int g_nPassed = 0;
bool g_bPassed = false;

class CExitListener : public testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        g_nPassed = unit.successful_test_count();
        g_bPassed = unit.Passed() && unit.failed_test_count() == 0;
    }
};

void PrintExitLine() {
    if (g_bPassed && g_nPassed > 0)
        printf("[ EXIT OK  ] %d test%s passed\n", g_nPassed, g_nPassed == 1 ? "" : "s");
    else
        printf("[ EXIT BAD ] %d tests passed, %s\n", g_nPassed, g_bPassed ? "none ran" : "some failed");
    fflush(stdout);
}

// Registered while the program starts, before main: atexit handlers run in
// reverse order of registration, so this one comes after those registered
// later, and after the destructors of objects built after it.
struct CRegister {
    CRegister() {
        testing::UnitTest::GetInstance()->listeners().Append(new CExitListener);
        atexit(&PrintExitLine);
    }
} g_Register;

}  // namespace
