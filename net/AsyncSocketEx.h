// Non-blocking sockets whose readiness arrives as window messages of a
// message-only helper window, one window per thread, with a table that maps
// each message number to its socket. Everything here runs on the thread that
// owns the sockets (the socket thread); only the list of thread entries is
// shared. A socket calls only its own virtual handlers: what a notification
// means is for the class derived from it.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <memory>

// Message numbers of the helper window.
enum : UINT {
    WM_SOCKET_HOSTNAME = WM_USER + 99,   // 1123: reply of an asynchronous host lookup
    WM_SOCKET_NOTIFY = WM_USER + 100,    // 1124 + slot: readiness of the socket in that slot
};
// Posted by PostEvent to make a socket re-read regardless of waiting bytes.
enum : long { FD_FORCEREAD = 0x8000 };

const int SOCKET_TABLE_INITIAL = 512;
const int SOCKET_TABLE_STEP = 512;
const int SOCKET_TABLE_HEADROOM = 10;
const int SOCKET_TABLE_MAX = 48028;

class CAsyncSocketEx;

class CAsyncSocketExHelperWindow {
public:
    CAsyncSocketExHelperWindow();
    virtual ~CAsyncSocketExHelperWindow();
    CAsyncSocketExHelperWindow(const CAsyncSocketExHelperWindow&) = delete;
    CAsyncSocketExHelperWindow& operator=(const CAsyncSocketExHelperWindow&) = delete;

    BOOL Create();                       // registers the class once, makes the window
    BOOL AddSocket(CAsyncSocketEx* s);   // nonzero on success; fails when the table is full
    void RemoveSocket(CAsyncSocketEx* s);
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
    std::unique_ptr<CAsyncSocketEx*[]> m_ppSockets;
    int m_nCapacity = 0;
    int m_nNextFree = 0;
    int m_nCount = 0;
};

// The helper window of one thread and the number of socket objects attached
// to it.
struct ThreadHelperEntry {
    std::unique_ptr<CAsyncSocketExHelperWindow> pHelper;
    unsigned int nRef = 0;
    DWORD dwThreadId = 0;
};

class CAsyncSocketEx {
public:
    CAsyncSocketEx();
    virtual ~CAsyncSocketEx();
    CAsyncSocketEx(const CAsyncSocketEx&) = delete;
    CAsyncSocketEx& operator=(const CAsyncSocketEx&) = delete;

    // Returns: BOOL calls are nonzero on success and 0 on failure with the
    // reason in WSAGetLastError (WSAEWOULDBLOCK: the notification brings the
    // rest); Receive and Send return a byte count or SOCKET_ERROR, as
    // Winsock does.
    // The accepted socket goes to target, registered but with no events
    // selected yet.
    virtual BOOL Accept(CAsyncSocketEx& target, SOCKADDR* addr, int* addrLen);
    // Keeps the last error of the failure that led to it.
    virtual void Close();
    virtual BOOL Connect(const SOCKADDR* addr, int addrLen);
    // A dotted address connects at once; a host name is looked up
    // asynchronously (nonzero with WSAEWOULDBLOCK), and the connect or its
    // failure ends in OnConnect. The sessions connect by address only.
    virtual BOOL Connect(const wchar_t* host, UINT port);
    virtual int Receive(void* buf, int len, int flags = 0);
    virtual int Send(const void* buf, int len, int flags = 0);
    virtual void OnAccept(int error) {}
    virtual void OnClose(int error) {}
    virtual void OnConnect(int error) {}
    virtual void OnReceive(int error) {}
    virtual void OnSend(int error) {}

    BOOL Create();
    BOOL Attach(SOCKET handle, long events);
    BOOL AsyncSelect(long events);
    BOOL PostEvent(long event);
    // Selects no events for the socket, so that no further notification is
    // posted for it (one already queued is still dropped by the table).
    void StopNotifications();

    // The helper window of the calling thread, or null if none exists yet.
    static CAsyncSocketExHelperWindow* GetThreadHelper();
    // Sockets registered with the helper window of a thread; -1 when that
    // thread has none. A diagnostic count, read without the thread's help.
    static int RegisteredSockets(DWORD threadId);

    SOCKET m_hSocket = INVALID_SOCKET;
    int m_nSocketIndex = -1;
    long m_lEvent = 0;
    std::unique_ptr<char[]> m_pHostBuffer;
    HANDLE m_hHostLookup = nullptr;
    UINT m_nHostPort = 0;
    ThreadHelperEntry* m_pThreadEntry = nullptr;

protected:
    BOOL AttachHelper();
    // Start of Create and Attach: no handle held yet (WSAEALREADY) and the
    // thread's helper window at hand (WSANOTINITIALISED).
    BOOL PrepareOpen();
    void DetachHelper();
};
