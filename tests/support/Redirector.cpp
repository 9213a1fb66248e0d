#include "tests/support/Redirector.h"

namespace fakehost {

namespace {

const int kRelayBuffer = 64 * 1024;
const long kPollMicroseconds = 200 * 1000;  // how often a relay looks at the stop flag

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool SendAll(SOCKET s, const char* data, int len) {
    while (len > 0) {
        int n = send(s, data, len, 0);
        if (n == SOCKET_ERROR) return false;
        data += n;
        len -= n;
    }
    return true;
}

}  // namespace

uint16_t Redirector::AddFront(const ConnectionRecord& target) {
    auto front = std::make_unique<Front>();
    front->pOwner = this;
    front->target = target;
    front->sktListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (front->sktListen == INVALID_SOCKET) return 0;
    sockaddr_in addr = Loopback(0);
    int len = sizeof(addr);
    if (bind(front->sktListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(front->sktListen, SOMAXCONN) != 0 ||
        getsockname(front->sktListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closesocket(front->sktListen);
        return 0;
    }
    front->hThread = CreateThread(nullptr, 0, AcceptProc, front.get(), 0, nullptr);
    if (!front->hThread) {
        closesocket(front->sktListen);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fronts.push_back(std::move(front));
    return ntohs(addr.sin_port);
}

DWORD WINAPI Redirector::AcceptProc(void* param) {
    Front* front = static_cast<Front*>(param);
    Redirector* self = front->pOwner;
    while (!self->m_bStopping) {
        SOCKET client = accept(front->sktListen, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            if (self->m_bStopping) break;
            Sleep(10);
            continue;
        }
        ++self->m_nAccepted;
        auto* relay = new Relay{self, client, front->target};
        ++self->m_nActive;
        HANDLE h = CreateThread(nullptr, 64 * 1024, RelayProc, relay, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (h) {
            CloseHandle(h);
        } else {
            closesocket(client);
            delete relay;
            --self->m_nActive;
        }
    }
    return 0;
}

DWORD WINAPI Redirector::RelayProc(void* param) {
    Relay* relay = static_cast<Relay*>(param);
    Redirector* self = relay->pOwner;
    self->RunRelay(*relay);
    delete relay;
    --self->m_nActive;
    return 0;
}

void Redirector::RunRelay(Relay& relay) {
    SOCKET client = relay.sktClient;
    SOCKET plugin = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (plugin == INVALID_SOCKET) {
        closesocket(client);
        return;
    }
    // The source port must be known to the filter before the plug-in accepts.
    sockaddr_in local = Loopback(0);
    int len = sizeof(local);
    uint16_t srcPort = 0;
    if (bind(plugin, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        getsockname(plugin, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        srcPort = local.sin_port;
        m_filter.MapConnection(srcPort, relay.target);
        sockaddr_in to = Loopback(m_wPluginPort);
        if (m_wPluginPort == 0) {
            to.sin_addr.s_addr = htonl(relay.target.dwServerAddr);
            to.sin_port = htons(relay.target.wServerPort);
        }
        if (connect(plugin, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) srcPort = 0;
    }
    if (srcPort == 0) {
        closesocket(plugin);
        closesocket(client);
        return;
    }

    // A kernel redirection adds no stage of its own: the relay must not hold
    // small writes back (Nagle) where the plug-in's peers would not.
    BOOL on = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    setsockopt(plugin, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));

    std::unique_ptr<char[]> buffer(new char[kRelayBuffer]);
    // Each direction ends on its own: end of stream from one side is passed
    // on as a half-close to the other, and the relay ends when both are done
    // or either side fails.
    bool clientOpen = true, pluginOpen = true;
    while ((clientOpen || pluginOpen) && !m_bStopping) {
        fd_set readable;
        FD_ZERO(&readable);
        if (clientOpen) FD_SET(client, &readable);
        if (pluginOpen) FD_SET(plugin, &readable);
        timeval tv = {0, kPollMicroseconds};
        int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready == SOCKET_ERROR) break;
        bool failed = false;
        for (int side = 0; side < 2 && !failed; ++side) {
            SOCKET from = side == 0 ? client : plugin;
            SOCKET to = side == 0 ? plugin : client;
            bool& open = side == 0 ? clientOpen : pluginOpen;
            if (!open || !FD_ISSET(from, &readable)) continue;
            int n = recv(from, buffer.get(), kRelayBuffer, 0);
            if (n > 0) {
                if (!SendAll(to, buffer.get(), n)) failed = true;
            } else if (n == 0) {
                open = false;
                shutdown(to, SD_SEND);
            } else {
                failed = true;
            }
        }
        if (failed) break;
    }
    closesocket(plugin);
    closesocket(client);
    m_filter.UnmapConnection(srcPort);
}

bool Redirector::WaitIdle(DWORD timeoutMs) const {
    DWORD start = GetTickCount();
    while (m_nActive.load() != 0) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
    return true;
}

void Redirector::Stop() {
    m_bStopping = true;
    std::vector<std::unique_ptr<Front>> fronts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fronts.swap(m_fronts);
    }
    for (auto& front : fronts) {
        closesocket(front->sktListen);
        WaitForSingleObject(front->hThread, 10000);
        CloseHandle(front->hThread);
    }
    WaitIdle(10000);
}

}  // namespace fakehost
