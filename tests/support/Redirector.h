// The redirecting half of the substitute network filter. A real host diverts
// a mail client's connection to the plug-in inside the network stack and
// remembers where it was going; here a "front" listener per test server
// stands in for that: it accepts the real client, connects to the plug-in's
// listening port from a socket whose source port it has first recorded in
// the FakeNetFilter (so QueryConnection can answer), and relays the bytes
// both ways, half-closes included.
#pragma once

#include "tests/support/FakeHost.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace fakehost {

class Redirector {
public:
    explicit Redirector(FakeNetFilter& filter) : m_filter(filter) {}
    ~Redirector() { Stop(); }
    Redirector(const Redirector&) = delete;
    Redirector& operator=(const Redirector&) = delete;

    // Where every accepted client is relayed to (the plug-in's listening port).
    // 0 relays straight to each front's server: the same path without the
    // plug-in, for comparisons.
    void SetPluginPort(uint16_t port) { m_wPluginPort = port; }

    // Opens a front listener on 127.0.0.1 (a free port) whose clients the
    // plug-in will see as bound for `target`. Returns the front port, 0 on failure.
    uint16_t AddFront(const ConnectionRecord& target);

    // Closes the listeners, ends every relay and waits for their threads (bounded).
    void Stop();

    // Relays still running, and connections accepted since the start.
    long ActiveRelays() const { return m_nActive.load(); }
    long Accepted() const { return m_nAccepted.load(); }
    // Waits up to timeoutMs for every relay to end; true if none is left.
    bool WaitIdle(DWORD timeoutMs) const;

private:
    struct Front {
        Redirector* pOwner = nullptr;
        SOCKET sktListen = INVALID_SOCKET;
        ConnectionRecord target;
        HANDLE hThread = nullptr;
    };
    struct Relay {
        Redirector* pOwner = nullptr;
        SOCKET sktClient = INVALID_SOCKET;
        ConnectionRecord target;
    };
    static DWORD WINAPI AcceptProc(void* param);
    static DWORD WINAPI RelayProc(void* param);
    void RunRelay(Relay& relay);

    FakeNetFilter& m_filter;
    volatile uint16_t m_wPluginPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::atomic<long> m_nActive{0};
    std::atomic<long> m_nAccepted{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Front>> m_fronts;
};

}  // namespace fakehost
