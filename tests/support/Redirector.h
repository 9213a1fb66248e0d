// The redirecting half of the substitute network filter. A real host diverts
// a mail client's connection to the plug-in inside the network stack and
// remembers where it was going; here the fronts library (tools/fronts) stands
// in for that: a front listener per test server accepts the real client,
// connects to the plug-in's listening port from a socket whose source port is
// first recorded in the FakeNetFilter (so QueryConnection can answer), and
// relays the bytes both ways, half-closes included, all on one thread.
#pragma once

#include "tests/support/FakeHost.h"
#include "tools/fronts/MailFronts.h"

#include <map>
#include <mutex>

namespace fakehost {

class Redirector : private qlfronts::IFrontEvents {
public:
    explicit Redirector(FakeNetFilter& filter) : m_filter(filter), m_fronts(this) {}
    ~Redirector() { Stop(); }
    Redirector(const Redirector&) = delete;
    Redirector& operator=(const Redirector&) = delete;

    // Where every accepted client is relayed to (the plug-in's listening port).
    // 0 relays straight to each front's server: the same path without the
    // plug-in, for comparisons.
    void SetPluginPort(uint16_t port) { m_fronts.SetPluginPort(port); }

    // Opens a front listener on 127.0.0.1 (a free port) whose clients the
    // plug-in will see as bound for `target`. Returns the front port, 0 on failure.
    uint16_t AddFront(const ConnectionRecord& target);

    // Closes the listeners, ends every relay and waits for the fronts' thread (bounded).
    void Stop() { m_fronts.Stop(); }

    // Relays still running, and connections accepted since the start.
    long ActiveRelays() const { return m_fronts.ActiveRelays(); }
    long Accepted() const { return m_fronts.Accepted(); }
    long Failed() const { return m_fronts.Failed(); }
    long PortsRetaken() const { return m_fronts.PortsRetaken(); }
    std::string LastFailure() const { return m_fronts.LastFailure(); }
    // Waits up to timeoutMs for every relay to end; true if none is left.
    bool WaitIdle(DWORD timeoutMs) const { return m_fronts.WaitIdle(timeoutMs); }

private:
    void OnRelayOpen(const qlfronts::FrontConnection& conn) override;
    void OnRelayClosed(const qlfronts::FrontConnection& conn) override;

    FakeNetFilter& m_filter;
    std::mutex m_mutex;
    std::map<uint16_t, ConnectionRecord> m_targets;  // by front port
    qlfronts::CMailFronts m_fronts;
};

}  // namespace fakehost
