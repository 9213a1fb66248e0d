// Thin, non-copyable owners of Win32 resources. Close() keeps the last error,
// since callers report failures through it.
#pragma once

#include <windows.h>

namespace qlmail {

class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    // A move hands the handle over; the source is left empty.
    CHandle(CHandle&& other) noexcept : m_h(other.Detach()) {}
    CHandle& operator=(CHandle&& other) noexcept {
        if (this != &other) Attach(other.Detach());
        return *this;
    }
    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    void Attach(HANDLE h) { Close(); m_h = h; }
    HANDLE Detach() { HANDLE h = m_h; m_h = nullptr; return h; }
    void Close() {
        if (IsValid()) {
            DWORD err = GetLastError();
            CloseHandle(m_h);
            SetLastError(err);
        }
        m_h = nullptr;
    }
private:
    HANDLE m_h = nullptr;
};

class CCriticalSection {
public:
    CCriticalSection() { InitializeCriticalSection(&m_cs); }
    ~CCriticalSection() { DeleteCriticalSection(&m_cs); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    void Enter() { EnterCriticalSection(&m_cs); }
    void Leave() { LeaveCriticalSection(&m_cs); }
    // Leaves as often as the calling thread holds it: after a fault abandoned
    // code that held it. The section records its owner's thread id, which
    // tells a hold of this thread's from one another thread has right now.
    void LeaveAllHeldHere() {
        const DWORD self = GetCurrentThreadId();
        for (int i = 0; i < 1000 && static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(m_cs.OwningThread)) == self &&
                        m_cs.RecursionCount > 0;
             ++i)
            LeaveCriticalSection(&m_cs);
    }
private:
    CRITICAL_SECTION m_cs;
};

class CAutoLock {
public:
    explicit CAutoLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CAutoLock() { m_cs.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
private:
    CCriticalSection& m_cs;
};

// Holds one reference of a COM-style interface.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    ~CComPtr() { Release(); }
    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** Out() { Release(); return &m_p; }
    void Release() { if (m_p) { T* p = m_p; m_p = nullptr; p->Release(); } }
private:
    T* m_p = nullptr;
};

}  // namespace qlmail
