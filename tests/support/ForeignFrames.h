// Code that brings its own structured-exception handlers, as a host's scan
// engine built with another compiler does: a handler frame linked at fs:[0]
// for the duration of a call, which handles what it knows and records what
// it is shown. Header only, so tests that link nothing but the core use it.
#pragma once

#include <windows.h>

namespace fakehost {

// The exception code a program built with the Microsoft compiler throws its
// C++ exceptions with.
const DWORD MSVC_CPP_EXCEPTION = 0xE06D7363;

// What a frame's handler was shown; kept outside the frame, whose stack may
// be abandoned.
struct FrameCalls {
    int nSearch = 0;
    int nUnwind = 0;
};

// Lives on the stack of the code it guards, as the system requires: a
// record is never above (at a higher address than) the records linked
// before it.
struct ForeignFrame {
    // Must stay first: the system reads the next record and the handler.
    ForeignFrame* pNext = nullptr;
    void* pHandler = nullptr;
    FrameCalls* pCalls;
    DWORD dwHandles;  // code this frame handles (continues after the raise), 0 none

    explicit ForeignFrame(FrameCalls* calls, DWORD handles = 0) : pCalls(calls), dwHandles(handles) {}

    static EXCEPTION_DISPOSITION __cdecl Handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
        auto* self = static_cast<ForeignFrame*>(establisher);
        if (record->ExceptionFlags & (0x2 | 0x4)) {
            ++self->pCalls->nUnwind;
            return ExceptionContinueSearch;
        }
        ++self->pCalls->nSearch;
        if (self->dwHandles && record->ExceptionCode == self->dwHandles &&
            !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
            return ExceptionContinueExecution;
        return ExceptionContinueSearch;
    }

    // Runs fn() with this frame linked; unlinks it when fn returns.
    template <class Fn>
    __attribute__((noinline)) void Run(Fn fn) {
        pHandler = reinterpret_cast<void*>(&Handler);
        __asm__ __volatile__("movl %%fs:0, %0" : "=r"(pNext));
        __asm__ __volatile__("movl %0, %%fs:0" : : "r"(this) : "memory");
        fn();
        __asm__ __volatile__("movl %0, %%fs:0" : : "r"(pNext) : "memory");
    }
};

// The head of the thread's handler chain (fs:[0]).
inline void* ExceptionChainHead() {
    void* head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// A C++ exception of another compiler, raised as that compiler raises it.
inline void RaiseForeignCppException() { RaiseException(MSVC_CPP_EXCEPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

// A pointer to a page that was just released: reading it faults.
inline void* FreedPage() {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualFree(page, 0, MEM_RELEASE);
    return page;
}

}  // namespace fakehost
