// The worker's guard around a mail check: a processor fault or a C++
// exception that the check does not handle itself comes back as a code on
// the same thread, and the thread goes on to serve the next check; what the
// check handles itself never reaches the guard.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>

#include "base/CheckGuard.h"
#include "tests/support/ForeignFrames.h"

namespace {

void Fine(void* p) { *static_cast<int*>(p) = 42; }

void NullWrite(void*) {
    volatile int* p = nullptr;
    *p = 1;
}

void ReadFromFreedPage(void*) {
    volatile int x = *static_cast<volatile int*>(fakehost::FreedPage());
    (void)x;
}

void ForeignThrowNobodyCatches(void*) { fakehost::RaiseForeignCppException(); }

void DivideByZero(void* p) {
    volatile int zero = *static_cast<int*>(p) * 0;
    volatile int x = 10 / zero;
    (void)x;
}

__attribute__((noinline)) int Recurse(volatile int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth > 1000000000 ? frame[0] : Recurse(depth + 1) + frame[0];
}
void Overflow(void*) { Recurse(0); }

void Throws(void*) { throw std::runtime_error("x"); }

// The keyword matcher's engine recurses once per character; a long subject
// of one repeated letter overflows a worker-sized stack.
void RegexOverflow(void* p) {
    const std::wstring& text = *static_cast<std::wstring*>(p);
    std::wregex re(L"(a|b)*c", std::regex::ECMAScript);
    volatile bool hit = std::regex_search(text, re);
    (void)hit;
}

// Runs body on a fresh thread with a 1 MiB stack, as the worker has.
struct ThreadRun {
    void (*body)(void*);
    void* context;
    DWORD codes[3];
    int rounds;
    bool chainKept[3];  // the thread's handler chain was as before each call
};

DWORD WINAPI GuardedThread(void* p) {
    auto* run = static_cast<ThreadRun*>(p);
    for (int i = 0; i < run->rounds; ++i) {
        void* head = fakehost::ExceptionChainHead();
        run->codes[i] = RunGuarded(run->body, run->context);
        run->chainKept[i] = fakehost::ExceptionChainHead() == head;
    }
    return 7;
}

void RunOnWorkerSizedThread(ThreadRun& run) {
    HANDLE h = CreateThread(nullptr, 1 << 20, &GuardedThread, &run, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeThread(h, &exitCode);
    CloseHandle(h);
    // The thread got back to its own code after every fault.
    EXPECT_EQ(exitCode, 7u);
}

}  // namespace

TEST(CheckGuard, NormalBodyReturnsZero) {
    int value = 0;
    EXPECT_EQ(RunGuarded(&Fine, &value), 0u);
    EXPECT_EQ(value, 42);
}

TEST(CheckGuard, FaultsComeBackAsTheirCode) {
    struct Case {
        const char* name;
        void (*body)(void*);
        DWORD code;
    } cases[] = {
        {"null write", &NullWrite, EXCEPTION_ACCESS_VIOLATION},
        {"freed page", &ReadFromFreedPage, EXCEPTION_ACCESS_VIOLATION},
        {"divide by zero", &DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {"C++ exception", &Throws, QL_CPP_EXCEPTION},
        {"foreign C++ exception", &ForeignThrowNobodyCatches, fakehost::MSVC_CPP_EXCEPTION},
    };
    for (const Case& c : cases) {
        int one = 1;
        EXPECT_EQ(RunGuarded(c.body, &one), c.code) << c.name;
        // The thread is usable right after.
        int value = 0;
        EXPECT_EQ(RunGuarded(&Fine, &value), 0u) << c.name;
        EXPECT_EQ(value, 42) << c.name;
    }
}

TEST(CheckGuard, StackOverflowIsCaughtAgainAndAgain) {
    // Three overflows on one thread: each needs the guard page back.
    ThreadRun run = {&Overflow, nullptr, {}, 3};
    RunOnWorkerSizedThread(run);
    for (DWORD code : run.codes) EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW));
}

TEST(CheckGuard, RegexOnLongTextOverflowsAndRecovers) {
    std::wstring text(200000, L'a');
    ThreadRun run = {&RegexOverflow, &text, {}, 2};
    RunOnWorkerSizedThread(run);
    EXPECT_EQ(run.codes[0], static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW));
    EXPECT_EQ(run.codes[1], static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW));
}

TEST(CheckGuard, NestedGuardsEachCatchTheirOwnFault) {
    struct Outer {
        DWORD inner = 99;
    } outer;
    auto body = [](void* p) {
        static_cast<Outer*>(p)->inner = RunGuarded(&NullWrite, nullptr);
        NullWrite(nullptr);
    };
    EXPECT_EQ(RunGuarded(body, &outer), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(outer.inner, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

TEST(CheckGuard, WhatTheCheckHandlesItselfLeavesTheCheckAlone) {
    struct Run {
        BOOL badRead = FALSE;
        fakehost::FrameCalls engine;
        int after = 0;
    } run;
    auto body = [](void* p) {
        auto* r = static_cast<Run*>(p);
        // The system's probe handles its own access violation.
        r->badRead = IsBadReadPtr(fakehost::FreedPage(), 4);
        // An engine that throws and catches its own C++ exception.
        fakehost::ForeignFrame engine(&r->engine, fakehost::MSVC_CPP_EXCEPTION);
        engine.Run([] { RaiseException(fakehost::MSVC_CPP_EXCEPTION, 0, 0, nullptr); });
        r->after = 1;
    };
    void* head = fakehost::ExceptionChainHead();
    EXPECT_EQ(RunGuarded(body, &run), 0u);
    EXPECT_TRUE(run.badRead);
    EXPECT_EQ(run.engine.nSearch, 1);
    EXPECT_EQ(run.after, 1) << "the check ran to its end";
    EXPECT_EQ(fakehost::ExceptionChainHead(), head);
}

namespace {
// Code with two handler frames of its own, neither handling what faults inside.
fakehost::FrameCalls g_outerCalls, g_innerCalls;
void (*g_fault)(void*) = nullptr;
void InnerFrame() {
    fakehost::ForeignFrame inner(&g_innerCalls);
    inner.Run([] { g_fault(nullptr); });
}
void OuterFrame(void*) {
    fakehost::ForeignFrame outer(&g_outerCalls);
    outer.Run(&InnerFrame);
}
}  // namespace

TEST(CheckGuard, AbandonedFramesAreUnwoundOffTheChain) {
    // Each frame is asked, then unwound, and the thread's chain is as
    // before; after an overflow too, where the unwind runs on the pad.
    struct Case {
        void (*fault)(void*);
        DWORD code;
    } cases[] = {
        {&NullWrite, EXCEPTION_ACCESS_VIOLATION},
        {&ForeignThrowNobodyCatches, fakehost::MSVC_CPP_EXCEPTION},
        {&Overflow, EXCEPTION_STACK_OVERFLOW},
    };
    for (const Case& c : cases) {
        g_outerCalls = g_innerCalls = {};
        g_fault = c.fault;
        ThreadRun run = {&OuterFrame, nullptr, {}, 1};
        RunOnWorkerSizedThread(run);
        EXPECT_EQ(run.codes[0], c.code);
        EXPECT_TRUE(run.chainKept[0]) << c.code;
        for (const fakehost::FrameCalls* f : {&g_innerCalls, &g_outerCalls}) {
            EXPECT_EQ(f->nSearch, 1) << c.code;
            EXPECT_EQ(f->nUnwind, 1) << c.code;
        }
    }
}
