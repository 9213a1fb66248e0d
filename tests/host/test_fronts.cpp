// The redirecting fronts on their own: a blocking test server stands for the
// mail server (direct mode) or for the plug-in's listener (relayed mode).
#include "tools/fronts/MailFronts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Wsa {
    Wsa() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~Wsa() { WSACleanup(); }
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool SendAll(SOCKET s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        int n = send(s, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)), 0);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string RecvAll(SOCKET s) {
    std::string out;
    char buf[65536];
    for (;;) {
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Reads the whole request up to the client's half-close, then answers with
// the request's length and its own block and closes: each direction's end
// must cross the relay on its own for this to finish.
class HalfCloseServer {
public:
    explicit HalfCloseServer(size_t replySize) : m_reply(Pattern(replySize, 99)) {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = Loopback(0);
        int len = sizeof(a);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listen, SOMAXCONN);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HalfCloseServer() {
        closesocket(m_listen);
        m_thread.join();
        for (auto& t : m_sessions) t.join();
    }
    uint16_t port = 0;
    std::mutex mutex;
    std::vector<uint16_t> peerPorts;  // network order, as accept() gave them
    std::vector<std::string> requests;
    const std::string& reply() const { return m_reply; }

private:
    void Serve() {
        for (;;) {
            sockaddr_in peer = {};
            int len = sizeof(peer);
            SOCKET s = accept(m_listen, reinterpret_cast<sockaddr*>(&peer), &len);
            if (s == INVALID_SOCKET) return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                peerPorts.push_back(peer.sin_port);
            }
            m_sessions.emplace_back([this, s] {
                std::string req = RecvAll(s);
                SendAll(s, std::to_string(req.size()) + "\n" + m_reply);
                closesocket(s);
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(std::move(req));
            });
        }
    }
    SOCKET m_listen;
    std::thread m_thread;
    std::vector<std::thread> m_sessions;
    std::string m_reply;
};

// Records the open and close events; answers as a network filter would.
class Recorder : public qlfronts::IFrontEvents {
public:
    void OnRelayOpen(const qlfronts::FrontConnection& c) override {
        std::lock_guard<std::mutex> lock(mutex);
        open[c.wSourcePort] = c;
        opened.push_back(c);
    }
    void OnRelayClosed(const qlfronts::FrontConnection& c) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++closed;
        open.erase(c.wSourcePort);
        last = c;
    }
    void OnRelayTls(const qlfronts::FrontConnection& c) override {
        std::lock_guard<std::mutex> lock(mutex);
        tls.push_back(c);
    }
    std::mutex mutex;
    std::map<uint16_t, qlfronts::FrontConnection> open;
    std::vector<qlfronts::FrontConnection> opened;
    std::vector<qlfronts::FrontConnection> tls;
    qlfronts::FrontConnection last;
    int closed = 0;
};

std::string Exchange(uint16_t frontPort, const std::string& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD timeout = 30000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    sockaddr_in a = Loopback(frontPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        closesocket(s);
        return "connect failed";
    }
    SendAll(s, request);
    shutdown(s, SD_SEND);
    std::string reply = RecvAll(s);
    closesocket(s);
    return reply;
}

TEST(Fronts, RelaysLargeBlocksBothWaysWithHalfClosesToTheServer) {
    Wsa wsa;
    HalfCloseServer server(3 << 20);
    Recorder events;
    qlfronts::CMailFronts fronts(&events);
    uint16_t port = fronts.AddFront(INADDR_LOOPBACK, server.port);
    ASSERT_NE(port, 0);

    // Several clients at once through the one fronts thread, each with a
    // request larger than any socket buffer.
    const int kClients = 8;
    std::vector<std::string> requests, replies(kClients);
    for (int i = 0; i < kClients; ++i) requests.push_back(Pattern((1 << 20) + i * 4099, i));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { replies[i] = Exchange(port, requests[i]); });
    for (auto& t : clients) t.join();

    for (int i = 0; i < kClients; ++i) {
        std::string expected = std::to_string(requests[i].size()) + "\n" + server.reply();
        ASSERT_EQ(replies[i].size(), expected.size()) << "client " << i;
        EXPECT_TRUE(replies[i] == expected) << "client " << i;
    }
    EXPECT_TRUE(fronts.WaitIdle(10000));  // the last close is counted after its event
    EXPECT_EQ(fronts.Accepted(), kClients);
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.closed, kClients);
    EXPECT_TRUE(events.open.empty());
    EXPECT_EQ(events.last.dwServerAddr, static_cast<uint32_t>(INADDR_LOOPBACK));
    EXPECT_EQ(events.last.wServerPort, server.port);
    EXPECT_EQ(events.last.wFrontPort, port);
}

TEST(Fronts, ThePluginSideSeesTheRecordedSourcePortAndTheFrontsTarget) {
    Wsa wsa;
    HalfCloseServer plugin(1000);  // stands for the plug-in's listener
    Recorder events;
    qlfronts::CMailFronts fronts(&events);
    fronts.SetPluginPort(plugin.port);
    fronts.SetProcessLookup(true);
    const uint32_t kServer = 0x0A000001;  // 10.0.0.1: never contacted in relayed mode
    uint16_t pop = fronts.AddFront(kServer, 110);
    uint16_t smtp = fronts.AddFront(kServer, 25);
    ASSERT_NE(pop, 0);
    ASSERT_NE(smtp, 0);

    std::string reply = Exchange(smtp, "EHLO x\r\n");
    EXPECT_EQ(reply.substr(0, 2), "8\n");
    {
        std::lock_guard<std::mutex> lock(plugin.mutex);
        ASSERT_EQ(plugin.peerPorts.size(), 1u);
        // What the owner heard before the relay connected, not after it closed:
        // the close may still be on its way when the client has its reply.
        std::lock_guard<std::mutex> lock2(events.mutex);
        ASSERT_EQ(events.opened.size(), 1u);
        const qlfronts::FrontConnection& c = events.opened[0];
        EXPECT_EQ(c.wSourcePort, plugin.peerPorts[0]);
        EXPECT_EQ(c.nFront, 1);
        EXPECT_EQ(c.wServerPort, 25);
        EXPECT_EQ(c.dwServerAddr, kServer);
        // The client is this process; the system's table knows it where it knows any.
        if (c.dwProcessId != 0) {
            EXPECT_EQ(c.dwProcessId, GetCurrentProcessId());
            EXPECT_NE(c.strProcessPath.find(L"test_fronts"), std::wstring::npos);
        }
    }
}

// Reads the client's bytes to its half-close, answers with a fixed block
// (after a first line when one is given) and closes.
class ScriptServer {
public:
    ScriptServer(std::string firstLine, std::string reply) : m_first(std::move(firstLine)), m_reply(std::move(reply)) {
        m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = Loopback(0);
        int len = sizeof(a);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listen, 4);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            SOCKET c = accept(m_listen, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            if (!m_first.empty()) {
                std::string line;
                char ch;
                while (line.find("\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) line += ch;
                got = line;
                SendAll(c, m_first);
            }
            got += RecvAll(c);
            SendAll(c, m_reply);
            closesocket(c);
        });
    }
    ~ScriptServer() {
        closesocket(m_listen);
        m_thread.join();
    }
    uint16_t port = 0;
    std::string got;

private:
    SOCKET m_listen;
    std::thread m_thread;
    std::string m_first, m_reply;
};

// A TLS handshake record of type `type` (1 client hello, 2 server hello).
std::string Hello(unsigned char type, bool supportedVersions13) {
    std::string body;
    body += "\x03\x03";                      // legacy version
    body += std::string(32, '\x5A');          // random
    body += '\x20';
    body += std::string(32, '\x33');          // session id
    body += "\x13\x01";                       // cipher suite
    body += '\0';                              // compression
    std::string ext = supportedVersions13 ? std::string("\x00\x2b\x00\x02\x03\x04", 6) : std::string();
    body += static_cast<char>(ext.size() >> 8);
    body += static_cast<char>(ext.size());
    body += ext;
    std::string hs(1, static_cast<char>(type));
    hs += '\0';
    hs += static_cast<char>(body.size() >> 8);
    hs += static_cast<char>(body.size());
    hs += body;
    std::string rec("\x16\x03\x01", 3);
    rec += static_cast<char>(hs.size() >> 8);
    rec += static_cast<char>(hs.size());
    return rec + hs;
}

TEST(Fronts, TheClientsTlsIsNotedAsItPassesAndTheBytesAreUntouched) {
    Wsa wsa;
    struct Case {
        const char* name;
        std::string firstLine;  // the server's answer to the client's first line ("" none)
        std::string clientLine, clientRest, reply;
        uint32_t wantStart;
        uint16_t wantVersion;
    };
    const std::vector<Case> cases = {
        {"TLS from the first byte", "", "", Hello(1, false), Hello(2, true), qlfronts::TLS_START_FIRST_BYTE,
         0x0304},
        {"STLS, then TLS 1.2", "+OK Begin TLS\r\n", "STLS\r\n", Hello(1, false), Hello(2, false),
         qlfronts::TLS_START_AFTER_PLAIN, 0x0303},
        {"plain text throughout", "+OK\r\n", "USER a\r\n", "\x16 is no record here\r\nQUIT\r\n", "+OK bye\r\n",
         qlfronts::TLS_START_NONE, 0},
    };
    for (const Case& c : cases) {
        ScriptServer server(c.firstLine, c.reply);
        Recorder events;
        qlfronts::CMailFronts fronts(&events);
        uint16_t port = fronts.AddFront(INADDR_LOOPBACK, server.port);
        ASSERT_NE(port, 0) << c.name;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        DWORD timeout = 30000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        sockaddr_in a = Loopback(port);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << c.name;
        std::string first;
        if (!c.clientLine.empty()) {
            // The client waits for the answer to its line, as after STLS.
            SendAll(s, c.clientLine);
            char ch;
            while (first.size() < c.firstLine.size() && recv(s, &ch, 1, 0) == 1) first += ch;
        }
        SendAll(s, c.clientRest);
        shutdown(s, SD_SEND);
        std::string reply = RecvAll(s);
        closesocket(s);
        EXPECT_TRUE(fronts.WaitIdle(10000)) << c.name;
        EXPECT_EQ(first, c.firstLine) << c.name;
        EXPECT_TRUE(reply == c.reply) << c.name;
        EXPECT_TRUE(server.got == c.clientLine + c.clientRest) << c.name;
        std::lock_guard<std::mutex> lock(events.mutex);
        if (c.wantStart == qlfronts::TLS_START_NONE) {
            EXPECT_TRUE(events.tls.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(events.tls.empty()) << c.name;
        EXPECT_EQ(events.tls.back().dwTlsStart, c.wantStart) << c.name;
        EXPECT_EQ(events.tls.back().wTlsVersion, c.wantVersion) << c.name;
    }
}

TEST(Fronts, StopEndsOpenRelaysAndFreesThePorts) {
    Wsa wsa;
    HalfCloseServer server(10);
    Recorder events;
    auto fronts = std::make_unique<qlfronts::CMailFronts>(&events);
    uint16_t port = fronts->AddFront(INADDR_LOOPBACK, server.port);
    ASSERT_NE(port, 0);
    // Clients that never half-close: their relays stay open until Stop.
    std::vector<SOCKET> clients;
    for (int i = 0; i < 20; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = Loopback(port);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        send(s, "x", 1, 0);
        clients.push_back(s);
    }
    for (int i = 0; i < 200 && fronts->ActiveRelays() < 20; ++i) Sleep(10);
    EXPECT_EQ(fronts->ActiveRelays(), 20);
    EXPECT_TRUE(fronts->Stop(5000));
    EXPECT_EQ(fronts->ActiveRelays(), 0);
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.closed, 20);
    }
    // Every client sees its connection end; the front's port is free again.
    for (SOCKET s : clients) {
        DWORD timeout = 5000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        char c;
        EXPECT_LE(recv(s, &c, 1, 0), 0);
        closesocket(s);
    }
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    closesocket(probe);
    // A second Stop is harmless; the object can open fronts again.
    EXPECT_TRUE(fronts->Stop(1000));
    EXPECT_NE(fronts->AddFront(INADDR_LOOPBACK, server.port), 0);
    fronts.reset();
}

TEST(Fronts, ARefusedUpstreamClosesTheClient) {
    Wsa wsa;
    Recorder events;
    qlfronts::CMailFronts fronts(&events);
    // A port with nothing listening: bind one, note it, close it.
    SOCKET tmp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(0);
    int len = sizeof(a);
    bind(tmp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(tmp, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(tmp);
    uint16_t port = fronts.AddFront(INADDR_LOOPBACK, ntohs(a.sin_port));
    ASSERT_NE(port, 0);
    EXPECT_EQ(Exchange(port, "hello"), "");
    EXPECT_TRUE(fronts.WaitIdle(5000));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.closed, 1);
}

}  // namespace
