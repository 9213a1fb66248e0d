// The anchor of the proxy benchmark: the least a relay between a mail client
// and its server must do under Winsock, and nothing more. One thread, sockets
// reporting readiness to a hidden window (WSAAsyncSelect), one receive of up
// to 32 KiB per read notification, passed on at once; no lines, no capture,
// no check. Run by hand (bench_proxy.py starts it):
//   wine minimal_relay.exe <upstream port>
// listens on a free port of 127.0.0.1, prints "LISTEN <port>", relays every
// connection to 127.0.0.1:<upstream port> until its stdin closes.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

const UINT kSocketMsg = WM_APP + 1;
const int kBlock = 32 * 1024;

SOCKET g_listen = INVALID_SOCKET;
u_short g_upstream = 0;
HWND g_wnd = nullptr;

// Direction d carries what s[d] receives to s[1 - d].
struct Relay {
    SOCKET s[2] = {INVALID_SOCKET, INVALID_SOCKET};
    std::string held[2];  // received from s[d], not yet taken by s[1 - d]
    bool eof[2] = {false, false};
    bool connected = false;
};
std::map<SOCKET, std::pair<Relay*, int>> g_sockets;

void Close(Relay* r) {
    for (SOCKET& s : r->s) {
        if (s == INVALID_SOCKET) continue;
        g_sockets.erase(s);
        closesocket(s);
        s = INVALID_SOCKET;
    }
    delete r;
}

// Sends what direction d holds; false when the relay failed.
bool Flush(Relay* r, int d) {
    std::string& h = r->held[d];
    while (!h.empty()) {
        int n = send(r->s[1 - d], h.data(), static_cast<int>(h.size()), 0);
        if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
        h.erase(0, n);
    }
    if (r->eof[d]) shutdown(r->s[1 - d], SD_SEND);
    return true;
}

// One receive from s[d], passed on; false when the relay failed.
bool Pump(Relay* r, int d) {
    if (!r->connected || !r->held[d].empty() || r->eof[d]) return true;
    char buf[kBlock];
    int n = recv(r->s[d], buf, kBlock, 0);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
    if (n == 0) r->eof[d] = true;
    r->held[d].assign(buf, n);
    return Flush(r, d);
}

void OnAccept() {
    for (bool taken = false;; taken = true) {
        SOCKET c = accept(g_listen, nullptr, nullptr);
        if (c == INVALID_SOCKET) {
            // Under Wine a notification that finds nothing leaves FD_ACCEPT
            // disabled (only a successful accept re-enables it): select again.
            if (!taken) WSAAsyncSelect(g_listen, g_wnd, kSocketMsg, FD_ACCEPT);
            return;
        }
        auto* r = new Relay;
        r->s[0] = c;
        r->s[1] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL on = TRUE;
        for (SOCKET s : r->s) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        g_sockets[r->s[0]] = {r, 0};
        g_sockets[r->s[1]] = {r, 1};
        WSAAsyncSelect(r->s[0], g_wnd, kSocketMsg, FD_READ | FD_WRITE | FD_CLOSE);
        WSAAsyncSelect(r->s[1], g_wnd, kSocketMsg, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(g_upstream);
        if (connect(r->s[1], reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
            Close(r);
    }
}

LRESULT CALLBACK WndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != kSocketMsg) return DefWindowProcW(wnd, msg, wParam, lParam);
    SOCKET s = static_cast<SOCKET>(wParam);
    if (s == g_listen) {
        OnAccept();
        return 0;
    }
    auto it = g_sockets.find(s);
    if (it == g_sockets.end()) return 0;
    Relay* r = it->second.first;
    const int side = it->second.second;
    bool ok = true;
    switch (WSAGETSELECTEVENT(lParam)) {
    case FD_CONNECT:
        if (WSAGETSELECTERROR(lParam)) {
            ok = false;
            break;
        }
        r->connected = true;
        ok = Pump(r, 0) && Pump(r, 1);
        break;
    case FD_READ:
    case FD_CLOSE:
        ok = Pump(r, side);
        break;
    case FD_WRITE:
        // Room again on this side: what the other side held goes out, then
        // that side is read again.
        ok = Flush(r, 1 - side) && (!r->held[1 - side].empty() || Pump(r, 1 - side));
        break;
    }
    if (ok && r->eof[0] && r->eof[1] && r->held[0].empty() && r->held[1].empty()) ok = false;
    if (!ok) Close(r);
    return 0;
}

DWORD WINAPI WatchStdin(void* thread) {
    char c;
    while (fread(&c, 1, 1, stdin) == 1) {
    }
    PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(thread)), WM_QUIT, 0, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("FAIL usage: minimal_relay <upstream port>\n");
        return 2;
    }
    g_upstream = static_cast<u_short>(atoi(argv[1]));
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MinimalRelay";
    RegisterClassW(&wc);
    g_wnd = CreateWindowExW(0, wc.lpszClassName, wc.lpszClassName, 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                            nullptr);
    g_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (!g_wnd || bind(g_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(g_listen, SOMAXCONN) != 0 || getsockname(g_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        WSAAsyncSelect(g_listen, g_wnd, kSocketMsg, FD_ACCEPT) != 0) {
        printf("FAIL listen %d\n", WSAGetLastError());
        return 1;
    }
    printf("LISTEN %u\n", ntohs(addr.sin_port));
    fflush(stdout);
    CloseHandle(CreateThread(nullptr, 0, WatchStdin, reinterpret_cast<void*>(static_cast<UINT_PTR>(GetCurrentThreadId())),
                             0, nullptr));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // A relay's accepted socket may carry the listener's message before
        // its own selection: OnAccept takes what waits whatever the socket.
        DispatchMessageW(&msg);
    }
    for (auto it = g_sockets.begin(); it != g_sockets.end(); it = g_sockets.begin()) Close(it->second.first);
    closesocket(g_listen);
    return 0;
}
