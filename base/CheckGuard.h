// Runs one piece of work so that a processor exception inside it (access
// violation, stack overflow, division by zero...) comes back as a result on
// the same thread instead of ending the host process. The equivalent of a
// structured-exception guard for a compiler that has none.
#pragma once

#include <windows.h>

// Runs body(context) on the calling thread. Returns 0 when it returned
// normally, otherwise the exception code that stopped it. A C++ exception
// that leaves body counts as an exception too (code QL_CPP_EXCEPTION).
// After a stack overflow the thread's stack guard page is restored, so the
// next overflow is caught again. Work abandoned by a fault does not run its
// destructors: what it held (memory, locks) stays as it was.
DWORD RunGuarded(void (*body)(void* context), void* context);

const DWORD QL_CPP_EXCEPTION = 0xE0515843;
