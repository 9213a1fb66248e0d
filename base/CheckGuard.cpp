#include "base/CheckGuard.h"

#include <cstdint>

namespace {

struct GuardFrame;

// An exception registration record as the system's dispatcher walks it from
// fs:[0]: the next record, then the handler. The guard's own pointer follows
// the two fields the system reads, so the handler finds its frame from the
// record it is called for, and nested guards each find their own.
struct GuardRegistration {
    GuardRegistration* pNext;
    void* pHandler;
    GuardFrame* pFrame;
};

struct GuardFrame {
    void* jump[5];                    // __builtin_setjmp buffer
    volatile DWORD code;              // exception that ended the body
    volatile LONG taken;              // nonzero once the handler took over
    DWORD resumeStack;                // where the recovery code runs: inside RunFrame's pad
    GuardRegistration* registration;  // this guard's record on the chain
    EXCEPTION_RECORD record;          // copy of what was taken, for the unwind
};

const DWORD kUnwindFlags = 0x2 | 0x4;  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND

// The head of the thread's handler chain, the first field of its thread
// block (fs:[0]).
void* ChainHead() {
    void* head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(void* record) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(record) : "memory"); }

// RtlUnwind on x86 is known not to keep ebx, esi and edi in every system
// version; call it so that the compiler assumes all three are lost.
void UnwindTo(GuardRegistration* target, EXCEPTION_RECORD* record) {
    void* fn = reinterpret_cast<void*>(&RtlUnwind);
    DWORD a, c, d;
    __asm__ __volatile__(
        "pushl $0\n\t"     // ReturnValue
        "pushl %%ecx\n\t"  // ExceptionRecord
        "pushl $0\n\t"     // TargetIp: the call returns here
        "pushl %%eax\n\t"  // TargetFrame
        "call *%%edx"
        : "=a"(a), "=c"(c), "=d"(d)
        : "0"(target), "1"(record), "2"(fn)
        : "ebx", "esi", "edi", "memory", "cc");
}

// Runs on the pad with the handler's stack abandoned. Unwinds every record
// above the guard's (the faulting code's own handlers run with the unwinding
// flag and their frames are taken off the chain), then goes back to
// RunFrame as if __builtin_setjmp had returned 1.
extern "C" __attribute__((noinline, noreturn, used, cdecl)) void QlResumeAfterFault(GuardFrame* frame) {
    UnwindTo(frame->registration, &frame->record);
    __builtin_longjmp(frame->jump, 1);
}

// Called by the system's dispatcher only for what every handler registered
// below this frame (inside the guarded code) left unhandled.
extern "C" EXCEPTION_DISPOSITION __cdecl QlGuardHandler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    if (record->ExceptionFlags & kUnwindFlags) return ExceptionContinueSearch;
    GuardFrame* frame = static_cast<GuardRegistration*>(establisher)->pFrame;
    // A second exception while this guard is already unwinding goes on to
    // the guard outside.
    if (InterlockedExchange(&frame->taken, 1)) return ExceptionContinueSearch;
    // An exception raised with code 0 still has to read as a failure.
    frame->code = record->ExceptionCode ? record->ExceptionCode : static_cast<DWORD>(EXCEPTION_NONCONTINUABLE_EXCEPTION);
    frame->record = *record;
    frame->record.ExceptionRecord = nullptr;
    // Leave the dispatcher's frames behind, as a compiler's __except does,
    // and carry on on a stack region that is known to be committed: after an
    // overflow the stack below the fault is all but gone. Continuing the
    // exception instead is not an option: C++ exceptions of other compilers
    // are raised non-continuable.
    DWORD* sp = reinterpret_cast<DWORD*>(frame->resumeStack);
    __asm__ __volatile__(
        "movl %0, %%esp\n\t"
        "pushl %1\n\t"  // the frame, QlResumeAfterFault's argument
        "pushl $0\n\t"  // a return address that is never used
        "jmp *%2"
        :
        : "r"(sp), "r"(frame), "r"(&QlResumeAfterFault)
        : "memory");
    __builtin_unreachable();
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
    // The recovery code (the unwind included) runs inside this pad; touching
    // it now makes sure its pages are committed before the body can exhaust
    // the stack.
    volatile char pad[16384];
    for (size_t i = 0; i < sizeof(pad); i += 1024) pad[i] = 0;
    // Aligned as after a call: 16-byte aligned once the argument and the
    // return address are pushed.
    frame->resumeStack = (reinterpret_cast<DWORD>(&pad[sizeof(pad) - 64]) & ~0xFu) - 12;
    frame->code = 0;
    frame->taken = 0;

    GuardRegistration registration;
    registration.pHandler = reinterpret_cast<void*>(&QlGuardHandler);
    registration.pFrame = frame;
    registration.pNext = static_cast<GuardRegistration*>(ChainHead());
    frame->registration = &registration;
    SetChainHead(&registration);
    if (__builtin_setjmp(frame->jump) == 0) {
        try {
            body(context);
        } catch (...) {
            frame->code = QL_CPP_EXCEPTION;
        }
    }
    // Normal return, C++ exception or unwound fault: in each case this
    // guard's record is the head of the chain again.
    SetChainHead(frame->registration->pNext);
    return frame->code;
}

}  // namespace

DWORD RunGuarded(void (*body)(void* context), void* context) {
    GuardFrame frame = {};
    const DWORD code = RunFrame(body, context, &frame);
    if (code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuard();
    return code;
}
