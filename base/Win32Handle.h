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

// Holds one reference of a COM-style interface. Move-only: a reference has
// one owner, which releases it once, on every path.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    // Takes over a reference the caller holds (does not add one).
    explicit CComPtr(T* p) : m_p(p) {}
    ~CComPtr() { Reset(); }
    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;
    CComPtr(CComPtr&& other) noexcept : m_p(other.Detach()) {}
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != &other) Attach(other.Detach());
        return *this;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // The slot an out-parameter writes its reference into; what was held is
    // released first. OutVoid is the same slot for QueryInterface-style calls.
    T** Out() { Reset(); return &m_p; }
    void** OutVoid() { Reset(); return reinterpret_cast<void**>(&m_p); }
    // Takes over p's reference and releases the one held before.
    void Attach(T* p) {
        T* old = m_p;
        m_p = p;
        if (old) old->Release();
    }
    // Gives the reference to the caller, who releases it.
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    void Reset() { Attach(nullptr); }
private:
    T* m_p = nullptr;
};

}  // namespace qlmail
