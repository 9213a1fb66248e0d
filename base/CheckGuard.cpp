#include "base/CheckGuard.h"

#include <cstdint>

namespace {

struct GuardFrame {
    void* jump[5];        // __builtin_setjmp buffer
    volatile DWORD code;  // exception that ended the body, 0 while it runs
    DWORD resumeEsp;      // where the recovery code runs: inside RunGuarded's frame
};

DWORD g_dwTlsIndex = TLS_OUT_OF_INDEXES;
PVOID g_hHandler = nullptr;

__attribute__((noinline, noreturn)) void ResumeAfterFault() {
    auto* frame = static_cast<GuardFrame*>(TlsGetValue(g_dwTlsIndex));
    __builtin_longjmp(frame->jump, 1);
}

// Processor faults have both severity bits set; C++ exceptions, debug
// output (OutputDebugString raises one) and breakpoints do not and go on to
// their own handlers.
bool IsFault(DWORD code) { return (code & 0xC0000000u) == 0xC0000000u; }

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
    if (g_dwTlsIndex == TLS_OUT_OF_INDEXES) return EXCEPTION_CONTINUE_SEARCH;
    auto* frame = static_cast<GuardFrame*>(TlsGetValue(g_dwTlsIndex));
    DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!frame || frame->code || !IsFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    frame->code = code;
    // Continue on a stack region that is known to be committed (the pad in
    // RunGuarded), then jump back to the start of the guarded call. Doing the
    // jump here instead would run it on whatever stack the fault left, which
    // after an overflow is none.
    info->ContextRecord->Esp = frame->resumeEsp;
    info->ContextRecord->Eip = reinterpret_cast<DWORD>(&ResumeAfterFault);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The handler and the slot go with the module: a host may unload the DLL
// and go on running, and a handler left behind would point into freed code.
struct GuardTeardown {
    ~GuardTeardown() {
        if (g_hHandler) RemoveVectoredExceptionHandler(g_hHandler);
        g_hHandler = nullptr;
        if (g_dwTlsIndex != TLS_OUT_OF_INDEXES) TlsFree(g_dwTlsIndex);
        g_dwTlsIndex = TLS_OUT_OF_INDEXES;
    }
} g_GuardTeardown;

void InstallOnce() {
    static LONG s_state = 0;  // 0 none, 1 installing, 2 ready
    if (InterlockedCompareExchange(&s_state, 1, 0) == 0) {
        g_dwTlsIndex = TlsAlloc();
        g_hHandler = AddVectoredExceptionHandler(1, &GuardHandler);
        InterlockedExchange(&s_state, 2);
    }
    while (s_state != 2) Sleep(0);
}

// Puts a guard page back below the current stack position, as the system had
// it before the overflow used it up.
void RestoreStackGuard() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uintptr_t page = si.dwPageSize;
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(&mbi, &mbi, sizeof(mbi))) return;
    const uintptr_t base = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&mbi);
    const uintptr_t guard = ((sp & ~(page - 1)) - page);
    // Leave room at the bottom of the reservation for the system's own use.
    if (guard < base + 3 * page) return;
    if (!VirtualQuery(reinterpret_cast<void*>(guard), &mbi, sizeof(mbi))) return;
    if (mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_GUARD)) return;
    if (mbi.State != MEM_COMMIT) {
        // Not used up below here: the system's guard page is still in place further down.
        return;
    }
    DWORD old;
    VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &old);
}

__attribute__((noinline)) DWORD RunFrame(void (*body)(void*), void* context, GuardFrame* frame) {
    // The recovery code runs inside this pad; touching it now makes sure its
    // pages are committed before the body can exhaust the stack.
    volatile char pad[8192];
    for (size_t i = 0; i < sizeof(pad); i += 1024) pad[i] = 0;
    frame->resumeEsp = (reinterpret_cast<DWORD>(&pad[sizeof(pad) / 2])) & ~0xFu;
    frame->code = 0;
    if (__builtin_setjmp(frame->jump) == 0) {
        try {
            body(context);
        } catch (...) {
            frame->code = QL_CPP_EXCEPTION;
        }
    }
    return frame->code;
}

}  // namespace

DWORD RunGuarded(void (*body)(void* context), void* context) {
    InstallOnce();
    GuardFrame frame = {};
    void* outer = TlsGetValue(g_dwTlsIndex);
    TlsSetValue(g_dwTlsIndex, &frame);
    DWORD code = RunFrame(body, context, &frame);
    TlsSetValue(g_dwTlsIndex, outer);
    if (code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuard();
    return code;
}
