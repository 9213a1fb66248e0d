#include "net/AsyncSocketEx.h"

#include <new>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/Win32Handle.h"

namespace {

const wchar_t kHelperClassName[] = L"Quillon Mail Windows";
const int kHostBufferSize = MAXGETHOSTSTRUCT;  // 1024

// One entry per thread that has sockets; guarded by g_csThreadList. Both are
// made when the module is loaded. An entry stays where it is while it lives:
// sockets hold its address.
qlmail::CCriticalSection g_csThreadList;
std::vector<std::unique_ptr<ThreadHelperEntry>> g_ThreadList;

// The entry of a thread, or null; under g_csThreadList.
ThreadHelperEntry* FindThreadEntry(DWORD threadId) {
    for (const auto& e : g_ThreadList)
        if (e->dwThreadId == threadId) return e.get();
    return nullptr;
}

// Messages the helper window answers itself with 0 and never hands to the
// default procedure: WM_MOVE through WM_CLOSE, the 16-bit era's WM_CTLCOLOR,
// WM_NOTIFY, WM_NCDESTROY and WM_SYSCOMMAND.
const UINT kWmCtlColor = 0x0019;
BOOL IsSwallowedMessage(UINT msg) {
    return (msg >= WM_MOVE && msg <= WM_CLOSE) || msg == kWmCtlColor || msg == WM_NOTIFY || msg == WM_NCDESTROY ||
           msg == WM_SYSCOMMAND;
}

// A table of capacity empty slots, or null when no memory is left.
std::unique_ptr<CAsyncSocketEx*[]> NewSocketTable(int capacity) {
    return std::unique_ptr<CAsyncSocketEx*[]>(new (std::nothrow) CAsyncSocketEx*[capacity]());
}

// Restores the Winsock last error on scope exit, so a cleanup path reports
// the failure that made it run.
class CKeepWsaError {
public:
    CKeepWsaError() : m_nError(WSAGetLastError()) {}
    ~CKeepWsaError() { WSASetLastError(m_nError); }
    CKeepWsaError(const CKeepWsaError&) = delete;
    CKeepWsaError& operator=(const CKeepWsaError&) = delete;
private:
    int m_nError;
};

}  // namespace

// ---- helper window ----------------------------------------------------------

CAsyncSocketExHelperWindow::CAsyncSocketExHelperWindow() : m_ppSockets(NewSocketTable(SOCKET_TABLE_INITIAL)) {
    if (m_ppSockets) m_nCapacity = SOCKET_TABLE_INITIAL;
}

CAsyncSocketExHelperWindow::~CAsyncSocketExHelperWindow() {
    if (m_hWnd) {
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    m_ppSockets.reset();
    m_nCapacity = 0;
    m_nCount = 0;
}

BOOL CAsyncSocketExHelperWindow::Create() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &CAsyncSocketExHelperWindow::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kHelperClassName;
    // Fails harmlessly when another thread's window registered it already.
    RegisterClassExW(&wc);

    // Message-only: the window is never shown, gets no broadcast and is in
    // no list of top-level windows; it exists for the socket notifications.
    m_hWnd = CreateWindowExW(0, kHelperClassName, kHelperClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                             nullptr);
    Log(QLMAIL_ACTION, "mail proc = %d", static_cast<int>(reinterpret_cast<INT_PTR>(m_hWnd)));
    if (!m_hWnd) return FALSE;
    SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return TRUE;
}

BOOL CAsyncSocketExHelperWindow::AddSocket(CAsyncSocketEx* s) {
    if (!m_ppSockets) {
        m_ppSockets = NewSocketTable(SOCKET_TABLE_INITIAL);
        if (!m_ppSockets) return FALSE;
        m_nCapacity = SOCKET_TABLE_INITIAL;
        m_nNextFree = 0;
        m_nCount = 0;
    }
    if (s->m_nSocketIndex != -1) return TRUE;

    // Grow before the table is full, so the search below normally succeeds at
    // once. At the largest size nothing grows and a full table refuses.
    if (m_nCount >= m_nCapacity - SOCKET_TABLE_HEADROOM && m_nCapacity < SOCKET_TABLE_MAX) {
        int capacity = m_nCapacity + SOCKET_TABLE_STEP;
        if (capacity > SOCKET_TABLE_MAX) capacity = SOCKET_TABLE_MAX;
        std::unique_ptr<CAsyncSocketEx*[]> table = NewSocketTable(capacity);
        if (table) {
            for (int i = 0; i < m_nCapacity; ++i) table[i] = m_ppSockets[i];
            m_ppSockets = std::move(table);
            m_nCapacity = capacity;
        }
    }

    for (int step = 0; step < m_nCapacity; ++step) {
        int slot = (m_nNextFree + step) % m_nCapacity;
        if (m_ppSockets[slot]) continue;
        m_ppSockets[slot] = s;
        s->m_nSocketIndex = slot;
        m_nNextFree = (slot + 1) % m_nCapacity;
        ++m_nCount;
        return TRUE;
    }
    return FALSE;
}

void CAsyncSocketExHelperWindow::RemoveSocket(CAsyncSocketEx* s) {
    int slot = s->m_nSocketIndex;
    if (slot < 0) return;
    if (m_ppSockets && slot < m_nCapacity && m_ppSockets[slot] == s) {
        m_ppSockets[slot] = nullptr;
        --m_nCount;
    }
    s->m_nSocketIndex = -1;
}

LRESULT CALLBACK CAsyncSocketExHelperWindow::WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg >= WM_SOCKET_NOTIFY) {
        auto* self = reinterpret_cast<CAsyncSocketExHelperWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (!self) return 0;
        if (msg >= WM_SOCKET_NOTIFY + static_cast<UINT>(self->m_nCapacity)) {
            Log(QLMAIL_ACTION, "[error]: MailMon msg, %d < (%d + %d)", static_cast<int>(msg),
                static_cast<int>(WM_SOCKET_NOTIFY), self->m_nCapacity);
            return 0;
        }
        // The slot is looked up afresh for every notification: the socket
        // that asked for it may have been closed, and its slot handed to
        // another socket, while the message waited in the queue.
        CAsyncSocketEx* socket = self->m_ppSockets[msg - WM_SOCKET_NOTIFY];
        if (!socket) {
            Log(QLMAIL_ACTION, "[error]: MailMon msg(socket), (%p, %d == %d)", static_cast<void*>(socket),
                static_cast<int>(wParam), -1);
            return 0;
        }
        if (static_cast<SOCKET>(wParam) == INVALID_SOCKET || static_cast<SOCKET>(wParam) != socket->m_hSocket) {
            Log(QLMAIL_ACTION, "[error]: MailMon msg(socket), (%p, %d == %d)", static_cast<void*>(socket),
                static_cast<int>(wParam), static_cast<int>(socket->m_hSocket));
            return 0;
        }
        int event = WSAGETSELECTEVENT(lParam);
        int error = WSAGETSELECTERROR(lParam);
        switch (event) {
        // No FIONREAD first: the receive itself says how much came, and a
        // stale notification (an earlier receive took its bytes) costs one
        // receive that would block, as the query would have cost.
        case FD_READ: socket->OnReceive(error); break;
        case FD_WRITE: socket->OnSend(error); break;
        case FD_ACCEPT: socket->OnAccept(error); break;
        case FD_CONNECT: socket->OnConnect(error); break;
        case FD_CLOSE: socket->OnClose(error); break;
        case FD_FORCEREAD: socket->OnReceive(error); break;
        default: break;
        }
        return 0;
    }

    if (msg == WM_SOCKET_HOSTNAME) {
        auto* self = reinterpret_cast<CAsyncSocketExHelperWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (!self) return 0;
        HANDLE lookup = reinterpret_cast<HANDLE>(wParam);
        CAsyncSocketEx* socket = nullptr;
        for (int i = 0; i < self->m_nCapacity; ++i) {
            CAsyncSocketEx* s = self->m_ppSockets[i];
            if (s && s->m_hHostLookup && s->m_hHostLookup == lookup) {
                socket = s;
                break;
            }
        }
        if (!socket) {
            Log(QLMAIL_ACTION, "[error]: MailMon msg(hostname), cannot find handle(%d, %d)", static_cast<int>(wParam),
                self->m_nCapacity);
            return 0;
        }
        int error = WSAGETASYNCERROR(lParam);
        const hostent* host = reinterpret_cast<const hostent*>(socket->m_pHostBuffer.get());
        // A reply without any address cannot be connected to; it is reported
        // like a failed lookup.
        if (!error && (!host || !host->h_addr_list || !host->h_addr_list[0])) error = WSAHOST_NOT_FOUND;
        if (error) {
            Log(QLMAIL_ACTION, "[error]: MailMon Connect Failed(%d)", error);
            socket->OnConnect(error);
            return 0;
        }
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(socket->m_nHostPort));
        memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof(addr.sin_addr));
        BOOL connected = socket->Connect(reinterpret_cast<const SOCKADDR*>(&addr), sizeof(addr));
        int connectError = connected ? 0 : WSAGetLastError();
        socket->m_pHostBuffer.reset();
        socket->m_hHostLookup = nullptr;
        if (!connected && connectError != WSAEWOULDBLOCK) socket->OnConnect(connectError);
        return 0;
    }

    if (IsSwallowedMessage(msg)) return 0;
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// ---- socket -----------------------------------------------------------------

CAsyncSocketEx::CAsyncSocketEx() = default;

CAsyncSocketEx::~CAsyncSocketEx() {
    Close();
    DetachHelper();
}

CAsyncSocketExHelperWindow* CAsyncSocketEx::GetThreadHelper() {
    qlmail::CAutoLock lock(g_csThreadList);
    ThreadHelperEntry* entry = FindThreadEntry(GetCurrentThreadId());
    return entry ? entry->pHelper.get() : nullptr;
}

int CAsyncSocketEx::RegisteredSockets(DWORD threadId) {
    qlmail::CAutoLock lock(g_csThreadList);
    ThreadHelperEntry* entry = FindThreadEntry(threadId);
    return entry ? entry->pHelper->m_nCount : -1;
}

BOOL CAsyncSocketEx::AttachHelper() {
    if (m_pThreadEntry) return TRUE;
    DWORD tid = GetCurrentThreadId();
    qlmail::CAutoLock lock(g_csThreadList);
    if (ThreadHelperEntry* found = FindThreadEntry(tid)) {
        ++found->nRef;
        m_pThreadEntry = found;
        return TRUE;
    }
    // Without a window no notification could ever reach the socket: the
    // attach fails rather than leave a socket that waits forever.
    std::unique_ptr<ThreadHelperEntry> entry(new (std::nothrow) ThreadHelperEntry);
    if (!entry) return FALSE;
    entry->pHelper.reset(new (std::nothrow) CAsyncSocketExHelperWindow());
    if (!entry->pHelper || !entry->pHelper->m_ppSockets || !entry->pHelper->Create()) return FALSE;
    entry->nRef = 1;
    entry->dwThreadId = tid;
    try {
        g_ThreadList.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    m_pThreadEntry = g_ThreadList.back().get();
    return TRUE;
}

void CAsyncSocketEx::DetachHelper() {
    if (!m_pThreadEntry) return;
    qlmail::CAutoLock lock(g_csThreadList);
    ThreadHelperEntry* entry = m_pThreadEntry;
    m_pThreadEntry = nullptr;
    if (--entry->nRef != 0) return;
    for (auto it = g_ThreadList.begin(); it != g_ThreadList.end(); ++it) {
        if (it->get() == entry) {
            g_ThreadList.erase(it);  // destroys the window and its table
            break;
        }
    }
    // The class points at this module's window procedure; once no window of
    // it is left it goes, so a later load of the module registers its own.
    if (g_ThreadList.empty()) UnregisterClassW(kHelperClassName, GetModuleHandleW(nullptr));
}

BOOL CAsyncSocketEx::PrepareOpen() {
    if (m_hSocket != INVALID_SOCKET) {
        WSASetLastError(WSAEALREADY);
        return FALSE;
    }
    if (!AttachHelper()) {
        WSASetLastError(WSANOTINITIALISED);
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocketEx::Create() {
    if (!PrepareOpen()) return FALSE;
    SOCKET handle = socket(AF_INET, SOCK_STREAM, 0);
    if (handle == INVALID_SOCKET) return FALSE;
    m_hSocket = handle;
    if (!m_pThreadEntry->pHelper->AddSocket(this)) {
        // Every slot is taken: the socket is refused whole, nothing of it
        // stays behind.
        closesocket(handle);
        m_hSocket = INVALID_SOCKET;
        WSASetLastError(WSAEMFILE);
        return FALSE;
    }
    if (!AsyncSelect(FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE)) {
        Close();
        return FALSE;
    }
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (bind(m_hSocket, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == SOCKET_ERROR) {
        Close();
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocketEx::Attach(SOCKET handle, long events) {
    if (handle == INVALID_SOCKET || handle == 0) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    if (!PrepareOpen()) return FALSE;
    // On failure the object gives the handle back: the caller still owns it
    // and closes it as after any failed attach.
    m_hSocket = handle;
    if (!m_pThreadEntry->pHelper->AddSocket(this)) {
        m_hSocket = INVALID_SOCKET;
        WSASetLastError(WSAEMFILE);
        return FALSE;
    }
    if (!AsyncSelect(events)) {
        CKeepWsaError keep;
        m_pThreadEntry->pHelper->RemoveSocket(this);
        m_hSocket = INVALID_SOCKET;
        m_lEvent = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocketEx::AsyncSelect(long events) {
    m_lEvent = events;
    HWND wnd = m_pThreadEntry ? m_pThreadEntry->pHelper->m_hWnd : nullptr;
    return WSAAsyncSelect(m_hSocket, wnd, WM_SOCKET_NOTIFY + m_nSocketIndex, events) != SOCKET_ERROR;
}

void CAsyncSocketEx::StopNotifications() {
    if (m_hSocket != INVALID_SOCKET && m_pThreadEntry && m_nSocketIndex != -1)
        WSAAsyncSelect(m_hSocket, m_pThreadEntry->pHelper->m_hWnd, WM_SOCKET_NOTIFY + m_nSocketIndex, 0);
}

BOOL CAsyncSocketEx::PostEvent(long event) {
    if (m_hSocket == INVALID_SOCKET || !m_pThreadEntry || m_nSocketIndex < 0) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    return PostMessageW(m_pThreadEntry->pHelper->m_hWnd, WM_SOCKET_NOTIFY + m_nSocketIndex,
                        static_cast<WPARAM>(m_hSocket), WSAMAKESELECTREPLY(event, 0));
}

void CAsyncSocketEx::Close() {
    CKeepWsaError keep;
    if (m_hSocket != INVALID_SOCKET) {
        closesocket(m_hSocket);
        if (m_nSocketIndex != -1 && m_pThreadEntry) m_pThreadEntry->pHelper->RemoveSocket(this);
        m_nSocketIndex = -1;
        m_hSocket = INVALID_SOCKET;
    }
    m_pHostBuffer.reset();
    if (m_hHostLookup) {
        WSACancelAsyncRequest(m_hHostLookup);
        m_hHostLookup = nullptr;
    }
}

BOOL CAsyncSocketEx::Accept(CAsyncSocketEx& target, SOCKADDR* addr, int* addrLen) {
    SOCKET handle = accept(m_hSocket, addr, addrLen);
    if (handle == INVALID_SOCKET) return FALSE;
    if (target.m_hSocket != INVALID_SOCKET || !target.AttachHelper()) {
        closesocket(handle);
        WSASetLastError(target.m_hSocket != INVALID_SOCKET ? WSAEALREADY : WSANOTINITIALISED);
        return FALSE;
    }
    target.m_hSocket = handle;
    if (!target.m_pThreadEntry->pHelper->AddSocket(&target)) {
        closesocket(handle);
        target.m_hSocket = INVALID_SOCKET;
        WSASetLastError(WSAEMFILE);
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocketEx::Connect(const SOCKADDR* addr, int addrLen) {
    return connect(m_hSocket, addr, addrLen) != SOCKET_ERROR;
}

BOOL CAsyncSocketEx::Connect(const wchar_t* host, UINT port) {
    if (!host) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    char name[256] = {};
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, host, -1, name, sizeof(name), nullptr, nullptr) <= 0) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    unsigned long ip = inet_addr(name);
    if (ip != INADDR_NONE) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = ip;
        addr.sin_port = htons(static_cast<u_short>(port));
        return Connect(reinterpret_cast<const SOCKADDR*>(&addr), sizeof(addr));
    }

    // A lookup still pending for this socket is replaced by the new one.
    if (m_hHostLookup) {
        WSACancelAsyncRequest(m_hHostLookup);
        m_hHostLookup = nullptr;
    }
    m_pHostBuffer.reset(new (std::nothrow) char[kHostBufferSize]);
    if (!m_pHostBuffer) {
        WSASetLastError(WSAENOBUFS);
        return FALSE;
    }
    m_nHostPort = static_cast<u_short>(port);
    HWND wnd = m_pThreadEntry ? m_pThreadEntry->pHelper->m_hWnd : nullptr;
    m_hHostLookup = WSAAsyncGetHostByName(wnd, WM_SOCKET_HOSTNAME, name, m_pHostBuffer.get(), kHostBufferSize);
    if (!m_hHostLookup) return FALSE;
    WSASetLastError(WSAEWOULDBLOCK);
    return TRUE;
}

int CAsyncSocketEx::Receive(void* buf, int len, int flags) {
    return recv(m_hSocket, static_cast<char*>(buf), len, flags);
}

int CAsyncSocketEx::Send(const void* buf, int len, int flags) {
    return send(m_hSocket, static_cast<const char*>(buf), len, flags);
}
