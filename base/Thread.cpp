#include "base/Thread.h"

#include <process.h>

#include <new>

CThread::CThread() = default;

CThread::~CThread() {
    if (m_hThread) {
        // A thread that outlives its holder cannot be allowed to run on into
        // freed memory.
        if (WaitForSingleObject(m_hThread, 0) != WAIT_OBJECT_0) TerminateThread(m_hThread, 1);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        m_dwThreadId = 0;
    }
}

unsigned __stdcall CThread::ThreadMain(void* param) {
    auto* record = static_cast<StartRecord*>(param);
    // Make this thread's message queue before anyone posts to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetEvent(record->hReady);
    record->pfnProc(record->pOwner);
    delete record;
    return 0;
}

BOOL CThread::Start(StartRecord* record) {
    if (m_hThread) {
        delete record;
        return FALSE;
    }
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) {
        delete record;
        return FALSE;
    }
    record->hReady = ready;
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, &CThread::ThreadMain, record, 0, &id);
    if (!h) {
        CloseHandle(ready);
        delete record;
        return FALSE;
    }
    HANDLE wait[2] = {ready, reinterpret_cast<HANDLE>(h)};
    WaitForMultipleObjects(2, wait, FALSE, INFINITE);
    CloseHandle(ready);
    m_hThread = reinterpret_cast<HANDLE>(h);
    m_dwThreadId = id;
    return TRUE;
}

void CThread::PostQuitAndWait() {
    if (!m_hThread) return;
    // The thread may not have made its message queue yet; a post to a thread
    // without a queue fails, so retry until it lands or the thread is gone.
    while (!PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0)) {
        if (WaitForSingleObject(m_hThread, 10) == WAIT_OBJECT_0) break;
    }
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
}
