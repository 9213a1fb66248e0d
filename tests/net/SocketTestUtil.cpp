#include "SocketTestUtil.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "base/Log.h"

namespace nettest {

namespace {

std::string LogPath() {
    char path[MAX_PATH * 2] = {};
    WideCharToMultiByte(CP_ACP, 0, GetModuleTempPath(), -1, path, MAX_PATH * 2 - 16, nullptr, nullptr);
    return std::string(path) + "\\mailmon.log";
}

}  // namespace

void InitProcess() {
    static bool s_done = false;
    if (s_done) return;
    s_done = true;
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    CreateDirectoryW(GetModuleTempPath(), nullptr);
    OpenDiagnosticLog();
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            if (done && done()) return true;
        }
        if (done && done()) return true;
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return done ? done() : true;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed < 20 ? timeoutMs - elapsed : 20, QS_ALLINPUT);
    }
}

void PumpFor(DWORD ms) { PumpUntil(nullptr, ms); }

SOCKET MakeSocket(const char* ip, u_short port, bool listening) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in addr = Loopback(port, ip);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR ||
        (listening && listen(s, 16) == SOCKET_ERROR)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

u_short LocalPort(SOCKET s) {
    sockaddr_in addr = {};
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

sockaddr_in Loopback(u_short port, const char* ip) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = htons(port);
    return addr;
}

bool PeerClosed(SOCKET s, DWORD timeoutMs) {
    DWORD timeout = timeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    char c;
    int n = recv(s, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) {
        int err = WSAGetLastError();
        return err == WSAECONNRESET || err == WSAECONNABORTED;
    }
    return false;
}

long LogSize() {
    FILE* f = fopen(LogPath().c_str(), "rb");
    if (!f) return 0;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    return size;
}

bool LogHas(long fromOffset, const std::string& text) {
    FILE* f = fopen(LogPath().c_str(), "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    if (fromOffset > size) fromOffset = 0;  // the log was started afresh
    fseek(f, fromOffset, SEEK_SET);
    std::vector<char> data(static_cast<size_t>(size - fromOffset) + 1);
    size_t n = fread(data.data(), 1, data.size() - 1, f);
    fclose(f);
    data[n] = '\0';
    // Other test processes write to the same log: only this process's lines count.
    char pid[32];
    snprintf(pid, sizeof(pid), "][%4d ", static_cast<int>(GetCurrentProcessId()));
    const char* p = data.data();
    while (*p) {
        const char* end = strchr(p, '\n');
        std::string line(p, end ? end - p : strlen(p));
        if (line.find(pid) != std::string::npos && line.find(text) != std::string::npos) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

}  // namespace nettest
