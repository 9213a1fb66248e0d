#include "tools/fronts/MailFronts.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/common/Owned.h"

namespace qlfronts {

namespace {

const UINT kAddFrontMsg = WM_APP + 2;  // lParam AddFrontRequest*, sent (synchronous)
const UINT kStopMsg = WM_APP + 3;
// Socket notifications: wParam socket, lParam WSA event and error. Each socket
// selects with a message of its own from this range, taken in turn: a handle
// closed with notifications still queued is soon handed out again (by the
// system, to any thread of the process), and its old notifications must not
// reach the new socket (a stale FD_CONNECT, say, would have the relay receive
// on a socket not yet connected, and end it).
const UINT kSocketMsgFirst = WM_APP + 16;
const UINT kSocketMsgCount = 8192;
const int kBlock = 64 * 1024;          // one recv/send block
const int kBlocksPerTurn = 16;         // then the next notification, so one bulk relay cannot starve the rest
const wchar_t kWindowClass[] = L"QlMailFrontsWindow";

struct AddFrontRequest {
    uint32_t dwServerAddr;
    uint16_t wServerPort;
    uint16_t wPort;
    uint16_t wResult;
    int nError;
};

struct Front {
    SOCKET skt = INVALID_SOCKET;
    int nIndex = 0;
    uint16_t wPort = 0;
    uint32_t dwServerAddr = 0;
    uint16_t wServerPort = 0;
};

// Direction d carries bytes read from s[d] to s[1 - d]; 0 is client → upstream.
struct Relay {
    FrontConnection conn;
    SOCKET s[2] = {INVALID_SOCKET, INVALID_SOCKET};
    bool bConnected = false;
    std::string pending[2];   // read from s[d], not yet taken by s[1 - d]
    size_t nPendingOff[2] = {0, 0};
    bool bEof[2] = {false, false};
    bool bShut[2] = {false, false};
    uint64_t nBytes[2] = {0, 0};  // read from s[d] so far
};

struct Endpoint {
    Front* pFront = nullptr;
    Relay* pRelay = nullptr;
    int nSide = 0;
    UINT nMsg = 0;  // the notification message this socket selected with
};

sockaddr_in Address(uint32_t addrHostOrder, uint16_t portHostOrder) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addrHostOrder);
    a.sin_port = htons(portHostOrder);
    return a;
}

bool IsWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

// A TLS handshake record of the given message type at the start of a block.
bool IsHandshake(const unsigned char* p, int n, unsigned char type) {
    return n >= 6 && p[0] == 0x16 && p[1] == 0x03 && p[2] <= 0x04 && p[5] == type;
}

// The version a ServerHello chose: its supported_versions extension, else
// its legacy version; 0 when the block is cut before it says.
uint16_t ServerHelloVersion(const unsigned char* p, int n) {
    int at = 5 + 4;                       // record header, handshake header
    if (n < at + 2 + 32 + 1) return 0;
    uint16_t legacy = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2 + 32;
    at += 1 + p[at];                      // session id
    at += 2 + 1;                          // cipher suite, compression
    if (n < at + 2) return legacy;
    int end = at + 2 + (p[at] << 8 | p[at + 1]);
    at += 2;
    while (at + 4 <= n && at + 4 <= end) {
        int type = p[at] << 8 | p[at + 1], len = p[at + 2] << 8 | p[at + 3];
        if (type == 0x002B && len == 2 && at + 6 <= n) return static_cast<uint16_t>(p[at + 4] << 8 | p[at + 5]);
        at += 4 + len;
    }
    return legacy;
}

void SetNoDelay(SOCKET s) {
    // A kernel redirection adds no stage of its own: the relay must not hold
    // small writes back (Nagle) where the plug-in's peers would not.
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

// The process that owns the client end of a loopback connection to the front.
void LookupProcess(FrontConnection& conn) {
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (size == 0) return;
    std::vector<char> buffer(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
        return;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == conn.wClientPort &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == conn.wFrontPort) {
            conn.dwProcessId = row.dwOwningPid;
            break;
        }
    }
    if (conn.dwProcessId == 0) return;
    qltools::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, conn.dwProcessId));
    if (!process) return;
    wchar_t path[MAX_PATH] = {};
    DWORD len = MAX_PATH;
    if (QueryFullProcessImageNameW(process.get(), 0, path, &len)) conn.strProcessPath.assign(path, len);
}

}  // namespace

struct CMailFronts::Impl {
    CMailFronts* pOwner = nullptr;
    qltools::UniqueHandle hThread;
    qltools::UniqueHandle hReady;
    HWND hWnd = nullptr;
    bool bStarted = false;   // the thread made its window
    bool bWsa = false;
    int nNextFront = 0;
    UINT nNextMsg = 0;
    std::unordered_map<SOCKET, Endpoint> sockets;
    std::unordered_set<uint16_t> sourcePorts;  // network order: live relays' upstream source ports, each once
    std::vector<std::unique_ptr<Front>> fronts;
    std::vector<char> buffer = std::vector<char>(kBlock);

    static DWORD WINAPI ThreadProc(void* param);
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

    void OnAddFront(AddFrontRequest& req);
    void OnAccept(Front& front, UINT msg);
    UINT NextSocketMsg() { return kSocketMsgFirst + (nNextMsg++ % kSocketMsgCount); }
    void OnSocketEvent(SOCKET s, UINT msg, WORD event, WORD error);
    bool Pump(Relay& relay, int d);
    void NoteTls(Relay& relay, int d, const unsigned char* p, int n);
    SOCKET BindSourcePort(uint32_t addrHostOrder, sockaddr_in* local);
    void Failed(const Relay& relay, int side, WORD event, int error);
    void CloseRelay(Relay* relay);
    void CloseAll();
};

DWORD WINAPI CMailFronts::Impl::ThreadProc(void* param) {
    Impl* self = static_cast<Impl*>(param);
    self->hWnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (self->hWnd) SetWindowLongPtrW(self->hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->bStarted = self->hWnd != nullptr;
    SetEvent(self->hReady.get());
    if (!self->hWnd) return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

LRESULT CALLBACK CMailFronts::Impl::WndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Impl* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hWnd, msg, wParam, lParam);
    if (msg >= kSocketMsgFirst && msg < kSocketMsgFirst + kSocketMsgCount) {
        self->OnSocketEvent(static_cast<SOCKET>(wParam), msg, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
        return 0;
    }
    switch (msg) {
    case kAddFrontMsg:
        self->OnAddFront(*reinterpret_cast<AddFrontRequest*>(lParam));
        return 0;
    case kStopMsg:
        self->CloseAll();
        DestroyWindow(hWnd);
        self->hWnd = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hWnd, msg, wParam, lParam);
    }
}

void CMailFronts::Impl::OnAddFront(AddFrontRequest& req) {
    auto front = std::make_unique<Front>();
    front->dwServerAddr = req.dwServerAddr;
    front->wServerPort = req.wServerPort;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        req.nError = WSAGetLastError();
        return;
    }
    sockaddr_in addr = Address(INADDR_LOOPBACK, req.wPort);
    int len = sizeof(addr);
    const UINT msg = NextSocketMsg();
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, SOMAXCONN) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        WSAAsyncSelect(s, hWnd, msg, FD_ACCEPT) != 0) {
        req.nError = WSAGetLastError();
        closesocket(s);
        return;
    }
    front->skt = s;
    front->wPort = ntohs(addr.sin_port);
    front->nIndex = nNextFront++;
    req.wResult = front->wPort;
    sockets[s] = Endpoint{front.get(), nullptr, 0, msg};
    fronts.push_back(std::move(front));
}

void CMailFronts::Impl::OnAccept(Front& front, UINT msg) {
    // Every waiting connection per notification: one FD_ACCEPT may stand for many.
    for (bool taken = false;; taken = true) {
        sockaddr_in peer = {};
        int len = sizeof(peer);
        SOCKET client = accept(front.skt, reinterpret_cast<sockaddr*>(&peer), &len);
        if (client == INVALID_SOCKET) {
            // Under Wine only a successful accept re-enables FD_ACCEPT, and a
            // notification can come for a connection an earlier accept took:
            // one that finds nothing selects again, or the front would hear
            // of no further client.
            if (!taken) WSAAsyncSelect(front.skt, hWnd, msg, FD_ACCEPT);
            return;
        }
        ++pOwner->m_nAccepted;
        // The front listens on loopback only; a client from elsewhere could
        // only come through some forwarding, and is not a local mail client.
        if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
            closesocket(client);
            continue;
        }
        auto* relay = new Relay;
        relay->s[0] = client;
        FrontConnection& c = relay->conn;
        c.nFront = front.nIndex;
        c.wFrontPort = front.wPort;
        c.dwServerAddr = front.dwServerAddr;
        c.wServerPort = front.wServerPort;
        c.wClientPort = ntohs(peer.sin_port);
        if (pOwner->m_bProcessLookup) LookupProcess(c);

        uint16_t pluginPort = pOwner->m_wPluginPort;
        sockaddr_in to = pluginPort ? Address(INADDR_LOOPBACK, pluginPort) : Address(front.dwServerAddr, front.wServerPort);
        sockaddr_in local = {};
        SOCKET up = BindSourcePort(pluginPort ? INADDR_LOOPBACK : INADDR_ANY, &local);
        bool ok = up != INVALID_SOCKET;
        relay->s[1] = up;
        // The accepted socket inherits the listener's FD_ACCEPT selection: replace it.
        const UINT clientMsg = NextSocketMsg(), upMsg = NextSocketMsg();
        ok = ok && WSAAsyncSelect(client, hWnd, clientMsg, FD_READ | FD_WRITE | FD_CLOSE) == 0 &&
             WSAAsyncSelect(up, hWnd, upMsg, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) == 0;
        if (!ok) {
            if (up != INVALID_SOCKET) closesocket(up);
            closesocket(client);
            delete relay;
            continue;
        }
        c.wSourcePort = local.sin_port;
        sourcePorts.insert(c.wSourcePort);
        sockets[client] = Endpoint{nullptr, relay, 0, clientMsg};
        sockets[up] = Endpoint{nullptr, relay, 1, upMsg};
        ++pOwner->m_nActive;
        // The source port must be known to the owner before the plug-in accepts.
        if (pOwner->m_pEvents) pOwner->m_pEvents->OnRelayOpen(c);
        if (connect(up, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && !IsWouldBlock()) {
            Failed(*relay, 1, FD_CONNECT, WSAGetLastError());
            CloseRelay(relay);
        }
    }
}

// A socket for a relay's upstream side, bound to a source port that no live
// relay holds. The source port is what the plug-in's query names the
// connection by. Under Wine every TCP socket carries the system's
// SO_REUSEADDR, and with it a bind to port 0 may hand out a port that
// another socket still holds, as long as their connections differ (one of
// them may be long closed upstream while its client still reads). Two relays
// with one source port would answer each other's queries, and the first to
// end would take the other's record with it.
SOCKET CMailFronts::Impl::BindSourcePort(uint32_t addrHostOrder, sockaddr_in* local) {
    std::vector<SOCKET> taken;  // held until a free port comes, so none comes twice
    SOCKET found = INVALID_SOCKET;
    for (int attempt = 0; attempt < 64 && found == INVALID_SOCKET; ++attempt) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) break;
        *local = Address(addrHostOrder, 0);
        int len = sizeof(*local);
        if (bind(s, reinterpret_cast<sockaddr*>(local), sizeof(*local)) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(local), &len) != 0) {
            closesocket(s);
            break;
        }
        if (sourcePorts.count(local->sin_port)) {
            pOwner->m_nPortsRetaken.fetch_add(1);
            taken.push_back(s);
        } else {
            found = s;
        }
    }
    for (SOCKET s : taken) closesocket(s);
    return found;
}

// Moves what s[d] has to s[1 - d] until one of them would block, the turn's
// budget is spent (the last recv re-arms FD_READ, so the rest follows on the
// next notification) or s[d] ended, which is passed on as a half-close.
// False when the relay failed.
bool CMailFronts::Impl::Pump(Relay& relay, int d) {
    if (!relay.bConnected) return true;
    SOCKET from = relay.s[d], to = relay.s[1 - d];
    std::string& pending = relay.pending[d];
    size_t& off = relay.nPendingOff[d];
    for (int turn = 0; turn < kBlocksPerTurn; ++turn) {
        while (off < pending.size()) {
            int n = send(to, pending.data() + off, static_cast<int>(pending.size() - off), 0);
            if (n == SOCKET_ERROR) return IsWouldBlock();  // FD_WRITE resumes
            off += static_cast<size_t>(n);
        }
        if (!pending.empty()) {
            pending.clear();
            pending.shrink_to_fit();  // idle relays keep no buffer
            off = 0;
        }
        if (relay.bEof[d]) {
            if (!relay.bShut[d]) {
                shutdown(to, SD_SEND);
                relay.bShut[d] = true;
            }
            return true;
        }
        int n = recv(from, buffer.data(), kBlock, 0);
        if (n == 0) {
            relay.bEof[d] = true;
            continue;
        }
        if (n == SOCKET_ERROR) return IsWouldBlock();
        NoteTls(relay, d, reinterpret_cast<const unsigned char*>(buffer.data()), n);
        int sent = send(to, buffer.data(), n, 0);
        if (sent == SOCKET_ERROR) {
            if (!IsWouldBlock()) return false;
            sent = 0;
        }
        if (sent < n) {
            pending.assign(buffer.data() + sent, static_cast<size_t>(n - sent));
            off = 0;
        }
    }
    return true;
}

// Notes, from the first bytes of a block, where the client's TLS began and
// which version the other side chose; the bytes pass on unchanged.
void CMailFronts::Impl::NoteTls(Relay& relay, int d, const unsigned char* p, int n) {
    FrontConnection& c = relay.conn;
    bool changed = false;
    if (d == 0 && c.dwTlsStart == TLS_START_NONE && IsHandshake(p, n, 0x01)) {
        c.dwTlsStart = relay.nBytes[0] == 0 ? TLS_START_FIRST_BYTE : TLS_START_AFTER_PLAIN;
        changed = true;
    } else if (d == 1 && c.dwTlsStart != TLS_START_NONE && c.wTlsVersion == 0 && IsHandshake(p, n, 0x02)) {
        c.wTlsVersion = ServerHelloVersion(p, n);
        changed = c.wTlsVersion != 0;
    }
    relay.nBytes[d] += static_cast<uint64_t>(n);
    if (changed && pOwner->m_pEvents) pOwner->m_pEvents->OnRelayTls(c);
}

void CMailFronts::Impl::OnSocketEvent(SOCKET s, UINT msg, WORD event, WORD error) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;  // closed since the notification was posted
    Endpoint ep = it->second;
    if (ep.nMsg != msg) return;       // for an earlier socket of the same handle
    if (ep.pFront) {
        if (event == FD_ACCEPT) OnAccept(*ep.pFront, msg);
        return;
    }
    Relay* relay = ep.pRelay;
    int side = ep.nSide;
    bool ok = true;
    switch (event) {
    case FD_CONNECT:
        if (error != 0) {
            ok = false;
            break;
        }
        relay->bConnected = true;
        SetNoDelay(relay->s[0]);
        SetNoDelay(relay->s[1]);
        ok = Pump(*relay, 0) && Pump(*relay, 1);
        break;
    case FD_READ:
        ok = Pump(*relay, side);
        break;
    case FD_WRITE:
        ok = Pump(*relay, 1 - side);
        break;
    case FD_CLOSE:
        // A reset ends the relay; an orderly close leaves data to read and then end of stream.
        ok = error == 0 && Pump(*relay, side);
        break;
    default:
        break;
    }
    if (!ok) Failed(*relay, side, event, error ? error : WSAGetLastError());
    if (!ok || (relay->bShut[0] && relay->bShut[1])) CloseRelay(relay);
}

void CMailFronts::Impl::Failed(const Relay& relay, int side, WORD event, int error) {
    // Packed for the owner's report: which client, which socket, what
    // notification, which error.
    pOwner->m_nFailed.fetch_add(1);
    pOwner->m_nLastFailure.store((static_cast<long long>(relay.conn.wClientPort) << 48) |
                                 (static_cast<long long>(side) << 40) | (static_cast<long long>(event) << 24) |
                                 static_cast<long long>(error & 0xFFFFFF));
}

void CMailFronts::Impl::CloseRelay(Relay* relay) {
    sourcePorts.erase(relay->conn.wSourcePort);
    for (SOCKET& s : relay->s) {
        if (s == INVALID_SOCKET) continue;
        sockets.erase(s);
        closesocket(s);
        s = INVALID_SOCKET;
    }
    if (pOwner->m_pEvents) pOwner->m_pEvents->OnRelayClosed(relay->conn);
    delete relay;
    --pOwner->m_nActive;
}

void CMailFronts::Impl::CloseAll() {
    std::vector<Relay*> relays;
    for (auto& entry : sockets)
        if (entry.second.pRelay && entry.second.nSide == 0) relays.push_back(entry.second.pRelay);
    for (Relay* relay : relays) CloseRelay(relay);
    for (auto& front : fronts) closesocket(front->skt);
    fronts.clear();
    sockets.clear();
}

CMailFronts::CMailFronts(IFrontEvents* pEvents) : m_pEvents(pEvents) { InitializeCriticalSection(&m_csStart); }

CMailFronts::~CMailFronts() {
    Stop();
    DeleteCriticalSection(&m_csStart);
}

bool CMailFronts::StartThread() {
    if (m_pImpl) return m_pImpl->bStarted;
    static const bool registered = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Impl::WndProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return false;
    auto impl = std::make_unique<Impl>();
    impl->pOwner = this;
    WSADATA wsa;
    impl->bWsa = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    impl->hReady.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (impl->hReady) impl->hThread.reset(CreateThread(nullptr, 0, Impl::ThreadProc, impl.get(), 0, nullptr));
    if (!impl->hThread) {
        if (impl->bWsa) WSACleanup();
        return false;
    }
    WaitForSingleObject(impl->hReady.get(), INFINITE);
    m_pImpl = impl.release();
    return m_pImpl->bStarted;
}

uint16_t CMailFronts::AddFront(uint32_t dwServerAddr, uint16_t wServerPort, uint16_t wPort) {
    EnterCriticalSection(&m_csStart);
    bool started = StartThread();
    HWND hWnd = started ? m_pImpl->hWnd : nullptr;
    LeaveCriticalSection(&m_csStart);
    if (!hWnd) {
        WSASetLastError(WSAENETDOWN);
        return 0;
    }
    AddFrontRequest req = {dwServerAddr, wServerPort, wPort, 0, 0};
    SendMessageW(hWnd, kAddFrontMsg, 0, reinterpret_cast<LPARAM>(&req));
    if (!req.wResult) WSASetLastError(req.nError);
    return req.wResult;
}

bool CMailFronts::Stop(DWORD dwTimeoutMs) {
    EnterCriticalSection(&m_csStart);
    Impl* impl = m_pImpl;
    m_pImpl = nullptr;
    LeaveCriticalSection(&m_csStart);
    if (!impl) return true;
    if (impl->hWnd) PostMessageW(impl->hWnd, kStopMsg, 0, 0);
    bool ended = WaitForSingleObject(impl->hThread.get(), dwTimeoutMs) == WAIT_OBJECT_0;
    impl->hThread.reset();
    impl->hReady.reset();
    if (!ended) return false;  // the thread still uses impl: leave it rather than free it under its feet
    if (impl->bWsa) WSACleanup();
    delete impl;
    return true;
}

std::string CMailFronts::LastFailure() const {
    const long long f = m_nLastFailure.load();
    if (!m_nFailed.load()) return "-";
    char text[64];
    snprintf(text, sizeof(text), "%u/%u/%u/%u", static_cast<unsigned>((f >> 48) & 0xFFFF),
             static_cast<unsigned>((f >> 40) & 0xFF), static_cast<unsigned>((f >> 24) & 0xFFFF),
             static_cast<unsigned>(f & 0xFFFFFF));
    return text;
}

bool CMailFronts::WaitIdle(DWORD dwTimeoutMs) const {
    DWORD start = GetTickCount();
    while (m_nActive.load() != 0) {
        if (GetTickCount() - start > dwTimeoutMs) return false;
        Sleep(5);
    }
    return true;
}

}  // namespace qlfronts
