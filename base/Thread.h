// One thread started on a member procedure of its owner, with a message
// queue that exists before Start returns, so that posts to it cannot be lost.
#pragma once

#include <windows.h>

#include <new>

#include "base/Win32Handle.h"

class CThread {
public:
    // What the new thread runs: proc(owner). Freed by the thread when the
    // procedure returns.
    struct StartRecord {
        void* pOwner;
        void (*pfnProc)(void* owner);
        HANDLE hReady;  // set once the new thread has its message queue
    };

    CThread() = default;
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Nonzero when a thread was started; 0 if one runs already or creation
    // failed. Takes ownership of the record in every case.
    BOOL Start(StartRecord* record);
    // Posts WM_QUIT, waits for the thread without a limit and forgets it.
    void PostQuitAndWait();
    BOOL IsRunning() const { return m_hThread.IsValid(); }
    // Where messages to the thread are posted; 0 while none runs.
    DWORD Id() const { return m_dwThreadId; }

private:
    static unsigned __stdcall ThreadMain(void* param);

    qlmail::CHandle m_hThread;
    DWORD m_dwThreadId = 0;
};

template <class T>
BOOL StartThread(CThread& thread, T* owner, void (T::*proc)()) {
    // The member pointer is carried through a small static trampoline per
    // procedure; the record holds only plain pointers.
    struct Holder {
        T* owner;
        void (T::*proc)();
        static void Run(void* p) {
            Holder* h = static_cast<Holder*>(p);
            (h->owner->*(h->proc))();
            delete h;
        }
    };
    Holder* h = new (std::nothrow) Holder{owner, proc};
    if (!h) return FALSE;
    auto* record = new (std::nothrow) CThread::StartRecord{h, &Holder::Run, nullptr};
    if (!record) {
        delete h;
        return FALSE;
    }
    if (thread.IsRunning()) {
        delete h;
        delete record;
        return FALSE;
    }
    return thread.Start(record);
}
