// Redirecting fronts: what a host's network filter does inside the network
// stack, done in user mode. Each front is a listening port on 127.0.0.1 that
// stands for one mail server; a mail client connects to the front instead of
// the server, and the front relays the connection to the plug-in's listening
// port (or straight to the server when no plug-in port is set) from a socket
// whose source port it has recorded, with the original destination and the
// client process, before the plug-in can accept it. The owner hears of each
// relay through IFrontEvents, so its QueryConnection can answer the plug-in.
//
// One thread runs every front and relay with asynchronous sockets whose
// notifications arrive at a hidden window: no select() over all sockets (under
// Wine that costs work per socket on every call) and no thread per connection
// (a thread's stack per session exhausts a 32-bit process at a few hundred).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qlfronts {

// Where a connection's first TLS handshake began, as the fronts see it pass.
enum : uint32_t {
    TLS_START_NONE = 0,         // no handshake yet
    TLS_START_FIRST_BYTE = 1,   // at the first byte: a port of TLS
    TLS_START_AFTER_PLAIN = 2,  // after plain text, as STLS and STARTTLS begin it
};

// One relayed connection, as the plug-in's connection query must describe it.
struct FrontConnection {
    int nFront = -1;              // index of the front, in AddFront order
    uint16_t wFrontPort = 0;      // host order
    uint16_t wSourcePort = 0;     // network order: the port the plug-in's accept() reports
    uint32_t dwServerAddr = 0;    // host order: where the client meant to go
    uint16_t wServerPort = 0;     // host order
    uint16_t wClientPort = 0;     // host order: the mail client's own port
    uint32_t dwProcessId = 0;     // client process, 0 when unknown
    std::wstring strProcessPath;  // empty when unknown
    // TLS as the fronts see it pass (they never end it): where the client's
    // first handshake began (TLS_START_*) and the version the answering side chose.
    uint32_t dwTlsStart = TLS_START_NONE;
    uint16_t wTlsVersion = 0;     // 0x0303 TLS 1.2, 0x0304 TLS 1.3; 0 unknown
};

// Called on the fronts thread; must not block for long (it holds up every relay).
class IFrontEvents {
public:
    // The relay's source port is bound and known; it connects right after this returns.
    virtual void OnRelayOpen(const FrontConnection& conn) = 0;
    // Both sockets of the relay are closed.
    virtual void OnRelayClosed(const FrontConnection& conn) = 0;
    // A TLS handshake was seen to begin, and again when its version is known.
    virtual void OnRelayTls(const FrontConnection&) {}

protected:
    ~IFrontEvents() = default;
};

class CMailFronts {
public:
    explicit CMailFronts(IFrontEvents* pEvents = nullptr);
    ~CMailFronts();
    CMailFronts(const CMailFronts&) = delete;
    CMailFronts& operator=(const CMailFronts&) = delete;

    // Who hears of each relay; set before the first AddFront.
    void SetEvents(IFrontEvents* pEvents) { m_pEvents = pEvents; }
    // Where every accepted client is relayed to: the plug-in's listening port
    // on 127.0.0.1. 0 relays straight to each front's server, for comparisons.
    void SetPluginPort(uint16_t wPort) { m_wPluginPort = wPort; }
    // Look up the client process of each connection in the system's TCP table
    // (off by default: it reads the whole table once per connection).
    void SetProcessLookup(bool bOn) { m_bProcessLookup = bOn; }

    // Opens a front on 127.0.0.1:wPort (0: a free port) for the server at
    // dwServerAddr:wServerPort (host order). Starts the fronts thread on first
    // use. Returns the bound port, or 0 with the Winsock error as last error.
    uint16_t AddFront(uint32_t dwServerAddr, uint16_t wServerPort, uint16_t wPort = 0);

    // Closes every front and relay and ends the thread; true if it ended within
    // the bound. Safe to call twice; AddFront after Stop starts afresh.
    bool Stop(DWORD dwTimeoutMs = 10000);

    long ActiveRelays() const { return m_nActive.load(); }
    long Accepted() const { return m_nAccepted.load(); }
    // Relays that ended on an error rather than by both sides closing, and
    // the last of them: "client port/side (0 client, 1 upstream)/event/error".
    long Failed() const { return m_nFailed.load(); }
    // Source ports the system offered again while a live relay held them
    // (each was refused and another taken).
    long PortsRetaken() const { return m_nPortsRetaken.load(); }
    std::string LastFailure() const;
    // Waits up to dwTimeoutMs for every relay to end; true if none is left.
    bool WaitIdle(DWORD dwTimeoutMs) const;

    struct Impl;

private:
    bool StartThread();

    IFrontEvents* m_pEvents;
    Impl* m_pImpl = nullptr;
    volatile uint16_t m_wPluginPort = 0;
    volatile bool m_bProcessLookup = false;
    std::atomic<long> m_nActive{0};
    std::atomic<long> m_nAccepted{0};
    std::atomic<long> m_nFailed{0};
    std::atomic<long> m_nPortsRetaken{0};
    std::atomic<long long> m_nLastFailure{0};
    CRITICAL_SECTION m_csStart;
};

}  // namespace qlfronts
