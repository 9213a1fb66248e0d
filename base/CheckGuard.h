// Runs one piece of work so that an exception nothing inside it handles
// (access violation, stack overflow, division by zero, a foreign C++ throw...)
// comes back as a result on the same thread instead of ending the host
// process. A structured-exception guard for a compiler that has no __try: a
// frame-based handler registered at the guard's own frame, so every handler
// of the guarded code (the host's scan engine catching its own exceptions,
// IsBadReadPtr and the like) gets its chance first.
#pragma once

#include <windows.h>

// Runs body(context) on the calling thread. Returns 0 when it returned
// normally, otherwise the exception code that stopped it. A C++ exception of
// this module that leaves body counts as an exception too (code
// QL_CPP_EXCEPTION). Before the guard takes over, the frames it abandons are
// unwound in the system's way (their own handlers run with the unwinding
// flag), so the thread's handler chain is as it was before the call. After a
// stack overflow the thread's stack guard page is restored, so the next
// overflow is caught again. Code of this module abandoned by a fault does
// not run its destructors: what it held (memory, locks) stays as it was.
DWORD RunGuarded(void (*body)(void* context), void* context);

const DWORD QL_CPP_EXCEPTION = 0xE0515843;
