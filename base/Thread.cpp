#include "base/Thread.h"

#include <process.h>

#include <new>
#include <utility>

CThread::~CThread() {
    // A thread that outlives its holder cannot be allowed to run on into
    // freed memory.
    if (m_hThread.IsValid() && WaitForSingleObject(m_hThread.Get(), 0) != WAIT_OBJECT_0)
        TerminateThread(m_hThread.Get(), 1);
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
    if (m_hThread.IsValid()) {
        delete record;
        return FALSE;
    }
    qlmail::CHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ready.IsValid()) {
        delete record;
        return FALSE;
    }
    record->hReady = ready.Get();
    unsigned id = 0;
    qlmail::CHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CThread::ThreadMain, record, 0, &id)));
    if (!thread.IsValid()) {
        delete record;
        return FALSE;
    }
    // Until the queue exists, or the thread ended before it could make one.
    HANDLE wait[2] = {ready.Get(), thread.Get()};
    WaitForMultipleObjects(2, wait, FALSE, INFINITE);
    m_hThread = std::move(thread);
    m_dwThreadId = id;
    return TRUE;
}

void CThread::PostQuitAndWait() {
    if (!m_hThread.IsValid()) return;
    // A post fails while the thread's queue is full; retry until it lands or
    // the thread is gone.
    while (!PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0)) {
        if (WaitForSingleObject(m_hThread.Get(), 10) == WAIT_OBJECT_0) break;
    }
    WaitForSingleObject(m_hThread.Get(), INFINITE);
    m_hThread.Close();
    m_dwThreadId = 0;
}
