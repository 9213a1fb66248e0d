// The listening socket, the socket thread's loop and the treatment of each
// accepted connection, driven through a substitute network filter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/net/SocketTestUtil.h"
#include "interception/MailListener.h"
#include "interception/MailPortManager.h"
#include "session/MailConnect.h"
#include "tests/support/FakeHost.h"

namespace {

using fakehost::ConnectionRecord;

// The plug-in object as the listener sees it, played by the test: the
// listening socket, its port, the stop flag, the port table and the host's
// connection query. No mail reaches a worker here.
class CListenerHost : public IMailListenerHost, public IMailWorkerLink {
public:
    CListenerHost() = default;
    CListenerHost(const CListenerHost&) = delete;
    CListenerHost& operator=(const CListenerHost&) = delete;
    ~CListenerHost() {
        if (m_hListen != INVALID_SOCKET) closesocket(m_hListen);
    }

    SOCKET& ListenSocket() override { return m_hListen; }
    WORD& ListenPort() override { return m_wPort; }
    BOOL IsStopping() override { return m_bStop != 0; }
    void QueryNetFilter(u_short srcPort, MailConnInfo* info) override {
        if (m_pFilter)
            m_pFilter->QueryConnection(srcPort, reinterpret_cast<uint32_t*>(&info->dwServerAddr),
                                       reinterpret_cast<uint16_t*>(&info->wServerPort),
                                       reinterpret_cast<uint32_t*>(&info->dwProcessId), info->szProcessPath, MAX_PATH);
    }
    BOOL FindMailPort(WORD port, DWORD* mailType) override {
        DWORD reserved = 0;
        return m_Ports.FindMailPort(port, mailType, &reserved);
    }
    IMailWorkerLink* WorkerLink() override { return this; }
    BOOL PostMailToWorker(CMailConnect*) override { return FALSE; }

    void UseNetFilter(qldk::qlcom::INetFilterService* filter) { m_pFilter = filter; }
    void AddMailPort(WORD port, DWORD mailType) { m_Ports.AddMailPort(port, mailType); }
    void SetStopping(bool stopping) { InterlockedExchange(&m_bStop, stopping ? 1 : 0); }

private:
    SOCKET m_hListen = INVALID_SOCKET;
    WORD m_wPort = 6503;
    volatile LONG m_bStop = 0;
    CMailPortManager m_Ports;
    qldk::qlcom::INetFilterService* m_pFilter = nullptr;  // the fixture's, outlives the host
};

// The first of count consecutive ports that nothing on the machine holds now.
// Below the system's ephemeral range (32768 and up on Linux, where Wine's
// sockets live): a busy machine's short connections leave those ports in
// TIME_WAIT, and a block of 51 there is often not to be had.
u_short FreePortBlock(int count) {
    const int kFirst = 10240, kBlocks = (32768 - kFirst) / 64 - 1;
    const int start = static_cast<int>(GetCurrentProcessId() % kBlocks);
    for (int k = 0; k < kBlocks; ++k) {
        const u_short base = static_cast<u_short>(kFirst + ((start + k) % kBlocks) * 64);
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            SOCKET s = nettest::MakeSocket("0.0.0.0", static_cast<u_short>(base + i), true);
            if (s == INVALID_SOCKET) free = false;
            else closesocket(s);
        }
        if (free) return base;
    }
    return 0;
}

TEST(Listener, BindsTheFirstFreePortOfFifty) {
    nettest::InitProcess();
    struct Case {
        int busy;    // ports in use from the configured one on
        int result;
        int offset;  // where the port field ends, from the configured port
    };
    const Case cases[] = {{0, 1, 0}, {3, 1, 3}, {49, 1, 49}, {50, 0, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busy);
        u_short base = FreePortBlock(51);
        ASSERT_NE(base, 0);
        std::vector<SOCKET> busy;
        for (int i = 0; i < c.busy; ++i) {
            busy.push_back(nettest::MakeSocket("0.0.0.0", static_cast<u_short>(base + i), true));
            ASSERT_NE(busy.back(), INVALID_SOCKET);
        }
        auto monitor = std::make_unique<CListenerHost>();
        monitor->ListenPort() = base;
        long offset = nettest::LogSize();
        EXPECT_EQ(CreateListenSocket(monitor.get()), c.result);
        EXPECT_EQ(monitor->ListenPort(), base + c.offset);
        if (c.result) {
            EXPECT_EQ(nettest::LocalPort(monitor->ListenSocket()), base + c.offset);
        } else {
            EXPECT_TRUE(nettest::LogHas(offset, "Bind Err I can not do it !!,dwError = 10048"));
            EXPECT_NE(monitor->ListenSocket(), INVALID_SOCKET);  // closed with the host
        }
        for (SOCKET s : busy) closesocket(s);
    }

    auto monitor = std::make_unique<CListenerHost>();
    monitor->ListenPort() = 0;
    EXPECT_EQ(CreateListenSocket(monitor.get()), 0);
    EXPECT_EQ(monitor->ListenSocket(), INVALID_SOCKET);
}

// A session that counts its ticks and verdicts in a record that outlives it.
struct SessionRecord {
    volatile LONG nTicks = 0;
    volatile LONG nVerdicts = 0;
    volatile LONG nLastVerdict = -1;
    volatile LONG bDestroyed = 0;
    bool bEndOnFirstTick = false;
};

class CFakeSession : public CMailConnect {
public:
    explicit CFakeSession(SessionRecord* record) : CMailConnect(0, nullptr, L""), m_pRecord(record) {}
    ~CFakeSession() override { InterlockedExchange(&m_pRecord->bDestroyed, 1); }
    void OnTimer() override {
        InterlockedIncrement(&m_pRecord->nTicks);
        if (m_pRecord->bEndOnFirstTick) CloseConnect();
    }
    void OnMailChecked(int verdict) override {
        InterlockedIncrement(&m_pRecord->nVerdicts);
        InterlockedExchange(&m_pRecord->nLastVerdict, verdict);
    }
private:
    SessionRecord* m_pRecord;
};

DWORD WINAPI SocketThreadMain(void* monitor) {
    SocketThreadProc(static_cast<CListenerHost*>(monitor));
    return 0;
}

// A monitor with a listening socket on a free port, a substitute network
// filter and its socket thread running.
class SocketThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::InitProcess();
        ASSERT_EQ(CMailConnect::SessionCount(), 0);
        m_pHost = std::make_unique<CListenerHost>();
        m_pHost->UseNetFilter(&m_Site.netFilter);
        m_pHost->ListenPort() = FreePortBlock(1);
        ASSERT_EQ(CreateListenSocket(m_pHost.get()), 1);
        m_wListenPort = m_pHost->ListenPort();

        m_hServer = nettest::MakeSocket("127.0.0.1", 0, true);
        ASSERT_NE(m_hServer, INVALID_SOCKET);
        m_wServerPort = nettest::LocalPort(m_hServer);
        m_pHost->AddMailPort(m_wServerPort, qldk::qlcom::MAIL_TYPE_POP3);
        StartThread();
    }
    void TearDown() override {
        StopThread();
        if (m_hServer != INVALID_SOCKET) closesocket(m_hServer);
        CMailConnect::DestroyAllSessions();
    }

    void StartThread() {
        m_hThread = CreateThread(nullptr, 0, &SocketThreadMain, m_pHost.get(), 0, &m_dwThreadId);
        ASSERT_NE(m_hThread, nullptr);
        // The thread listens once a probe connection is taken (and refused:
        // the filter does not know it).
        SOCKET probe = INVALID_SOCKET;
        ASSERT_TRUE(nettest::PumpUntil(
            [&] {
                probe = ConnectClient("127.0.0.1", ConnectionRecord(), false);
                return probe != INVALID_SOCKET;
            },
            5000));
        EXPECT_TRUE(nettest::PeerClosed(probe, 5000));
        closesocket(probe);
        m_Site.log.Clear();
    }
    // True when the thread ended within the bound.
    bool StopThread() {
        if (!m_hThread) return true;
        m_pHost->SetStopping(true);
        PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0);
        bool ended = WaitForSingleObject(m_hThread, 10000) == WAIT_OBJECT_0;
        if (ended) {
            CloseHandle(m_hThread);
            m_hThread = nullptr;
        }
        return ended;
    }
    bool ThreadRunning() { return m_hThread && WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT; }

    // A client connecting to the listener from ip; the filter answers for
    // its source port with record unless mapped is false.
    SOCKET ConnectClient(const char* ip, const ConnectionRecord& record, bool mapped = true) {
        SOCKET client = nettest::MakeSocket(ip, 0, false);
        if (client == INVALID_SOCKET) return client;
        if (mapped) m_Site.netFilter.MapConnection(htons(nettest::LocalPort(client)), record);
        sockaddr_in to = nettest::Loopback(m_wListenPort);
        if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            closesocket(client);
            return INVALID_SOCKET;
        }
        return client;
    }
    // True when the server socket gets a connection within timeoutMs.
    bool ServerAccepts(DWORD timeoutMs, SOCKET* accepted = nullptr) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_hServer, &set);
        timeval tv = {static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
        if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
        SOCKET s = accept(m_hServer, nullptr, nullptr);
        if (s == INVALID_SOCKET) return false;
        if (accepted) *accepted = s;
        else closesocket(s);
        return true;
    }
    ConnectionRecord ToServer(u_short port, DWORD processId = 4242) {
        ConnectionRecord r;
        r.dwServerAddr = INADDR_LOOPBACK;
        r.wServerPort = port;
        r.dwProcessId = processId;
        r.strProcessPath = L"C:\\mail\\client.exe";
        return r;
    }

    fakehost::FakeSite m_Site;
    std::unique_ptr<CListenerHost> m_pHost;
    u_short m_wListenPort = 0;
    SOCKET m_hServer = INVALID_SOCKET;
    u_short m_wServerPort = 0;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
};

// Every socket the process can still make, held until released: a process
// out of handles (under Wine, out of the descriptors behind them).
class CHandleHog {
public:
    CHandleHog() {
        for (;;) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
            if (s == INVALID_SOCKET) break;
            m_held.push_back(s);
        }
    }
    ~CHandleHog() { Release(); }
    void Release() {
        for (SOCKET s : m_held) closesocket(s);
        m_held.clear();
    }
    size_t Held() const { return m_held.size(); }
private:
    std::vector<SOCKET> m_held;
};

std::string ReadLine(SOCKET s, DWORD timeoutMs) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
    std::string line;
    char c;
    while (line.size() < 512 && recv(s, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

TEST_F(SocketThreadTest, AcceptsOnlyLoopbackClientsOfKnownMailPorts) {
    EXPECT_EQ(m_pHost->ListenSocket(), INVALID_SOCKET);  // the thread owns it now
    u_short smtpPort = static_cast<u_short>(m_wServerPort == 65535 ? 1 : m_wServerPort + 1);
    m_pHost->AddMailPort(smtpPort, 7);  // a mail type no session has
    struct Case {
        const char* name;
        const char* clientIp;
        u_short serverPort;
        bool mapped;
        bool proxied;
    };
    const Case cases[] = {
        {"POP3 client on 127.0.0.1", "127.0.0.1", m_wServerPort, true, true},
        {"client on another loopback address", "127.0.0.2", m_wServerPort, true, false},
        {"server port without a record", "127.0.0.1", static_cast<u_short>(m_wServerPort + 2), true, false},
        {"port of an unknown mail type", "127.0.0.1", smtpPort, true, false},
        {"connection the filter does not know", "127.0.0.1", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET client = ConnectClient(c.clientIp, ToServer(c.serverPort), c.mapped);
        ASSERT_NE(client, INVALID_SOCKET);
        SOCKET upstream = INVALID_SOCKET;
        if (c.proxied) {
            EXPECT_TRUE(ServerAccepts(5000, &upstream));
            EXPECT_TRUE(nettest::PumpUntil([] { return CMailConnect::SessionCount() == 1; }, 5000));
            // The client's end closes the session.
            closesocket(client);
            EXPECT_TRUE(nettest::PeerClosed(upstream, 5000));
            closesocket(upstream);
            EXPECT_TRUE(nettest::PumpUntil([] { return CMailConnect::SessionCount() == 0; }, 5000));
        } else {
            EXPECT_TRUE(nettest::PeerClosed(client, 5000));
            EXPECT_FALSE(ServerAccepts(100));
            EXPECT_EQ(CMailConnect::SessionCount(), 0);
            closesocket(client);
        }
    }
    // Each connection was asked about with its own source port and the path's capacity.
    EXPECT_EQ(m_Site.log.Count("QueryConnection("), 5);
    EXPECT_EQ(m_Site.log.Count("QueryConnection(0,"), 0);
    EXPECT_TRUE(ThreadRunning());
}

TEST_F(SocketThreadTest, AServerThatCannotBeReachedIsAnsweredToTheClientAndLogged) {
    // A mail port with nothing listening on it.
    SOCKET gone = nettest::MakeSocket("127.0.0.1", 0, false);
    ASSERT_NE(gone, INVALID_SOCKET);
    const u_short port = nettest::LocalPort(gone);
    closesocket(gone);
    m_pHost->AddMailPort(port, qldk::qlcom::MAIL_TYPE_POP3);
    const long offset = nettest::LogSize();
    SOCKET client = ConnectClient("127.0.0.1", ToServer(port));
    ASSERT_NE(client, INVALID_SOCKET);
    EXPECT_EQ(ReadLine(client, 5000), "-ERR [SYS/TEMP] The mail server cannot be reached; try again later\r\n");
    EXPECT_TRUE(nettest::PeerClosed(client, 5000));
    closesocket(client);
    EXPECT_TRUE(nettest::PumpUntil([] { return CMailConnect::SessionCount() == 0; }, 5000));
    // Refused at once or on completion: either way the log has the error.
    EXPECT_TRUE(nettest::PumpUntil(
        [&] {
            return nettest::LogHas(offset, "the mail server connection failed: 10061") ||
                   nettest::LogHas(offset, "m_RemoteSocket err = 10061");
        },
        5000));
}

TEST_F(SocketThreadTest, OutOfHandlesEachConnectionIsAnsweredAtOnceAndServedOnceTheyAreFree) {
    const u_short smtpPort = static_cast<u_short>(m_wServerPort == 65535 ? 1 : m_wServerPort + 1);
    m_pHost->AddMailPort(smtpPort, qldk::qlcom::MAIL_TYPE_SMTP);
    struct Case {
        u_short serverPort;
        const char* reply;
    };
    const Case cases[] = {
        {m_wServerPort, "-ERR [SYS/TEMP] The mail proxy is out of system resources; try again later\r\n"},
        {smtpPort, "421 The mail proxy is out of system resources; try again later\r\n"},
        {m_wServerPort, "-ERR [SYS/TEMP] The mail proxy is out of system resources; try again later\r\n"},
    };
    // The clients' sockets share the process: they are made before the rest
    // is taken.
    std::vector<SOCKET> clients;
    for (const Case& c : cases) {
        clients.push_back(nettest::MakeSocket("127.0.0.1", 0, false));
        ASSERT_NE(clients.back(), INVALID_SOCKET);
        m_Site.netFilter.MapConnection(htons(nettest::LocalPort(clients.back())), ToServer(c.serverPort));
    }
    // The listener cannot accept with a handle of its own; each connection
    // is taken all the same, and its session tells the client at once.
    // Results are judged once the handles are back: a failure report needs
    // some of its own.
    std::vector<std::string> replies;
    std::vector<bool> closed;
    bool proxied = false;
    CHandleHog hog;
    const size_t held = hog.Held();
    const sockaddr_in to = nettest::Loopback(m_wListenPort);
    for (SOCKET c : clients) {
        const bool connected = connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
        replies.push_back(connected ? ReadLine(c, 5000) : "<no connection>");
        closed.push_back(nettest::PeerClosed(c, 5000));
    }
    proxied = ServerAccepts(100);
    hog.Release();
    EXPECT_GT(held, 0u);
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(replies[i], cases[i].reply) << i;
        EXPECT_TRUE(closed[i]) << i;
        closesocket(clients[i]);
    }
    EXPECT_FALSE(proxied);
    // With handles free again the next connection is proxied as ever.
    SOCKET client = ConnectClient("127.0.0.1", ToServer(m_wServerPort));
    ASSERT_NE(client, INVALID_SOCKET);
    SOCKET upstream = INVALID_SOCKET;
    ASSERT_TRUE(ServerAccepts(5000, &upstream));
    send(upstream, "+OK hi\r\n", 8, 0);
    EXPECT_EQ(ReadLine(client, 5000), "+OK hi\r\n");
    closesocket(client);
    closesocket(upstream);
    EXPECT_TRUE(nettest::PumpUntil([] { return CMailConnect::SessionCount() == 0; }, 5000));
    EXPECT_TRUE(ThreadRunning());
}

TEST_F(SocketThreadTest, ManyConnectionsInARowLeaveTableAndSessionListAsTheyWere) {
    const int before = CAsyncSocketEx::RegisteredSockets(m_dwThreadId);
    ASSERT_EQ(before, 1) << "the listener only";
    ASSERT_EQ(CMailConnect::SessionCount(), 0);
    for (int i = 0; i < 2000; ++i) {
        SOCKET client = ConnectClient("127.0.0.1", ToServer(m_wServerPort));
        ASSERT_NE(client, INVALID_SOCKET) << i;
        SOCKET upstream = INVALID_SOCKET;
        ASSERT_TRUE(ServerAccepts(5000, &upstream)) << i;
        send(upstream, "+OK hi\r\n", 8, 0);
        char greeting[8] = {};
        int got = 0;
        while (got < 8) {
            int n = recv(client, greeting + got, 8 - got, 0);
            if (n <= 0) break;
            got += n;
        }
        ASSERT_EQ(std::string(greeting, got), "+OK hi\r\n") << i;
        // Alternate which side ends the session.
        if (i % 2) {
            closesocket(client);
            EXPECT_TRUE(nettest::PeerClosed(upstream, 5000)) << i;
            closesocket(upstream);
        } else {
            closesocket(upstream);
            EXPECT_TRUE(nettest::PeerClosed(client, 5000)) << i;
            closesocket(client);
        }
    }
    EXPECT_TRUE(nettest::PumpUntil([] { return CMailConnect::SessionCount() == 0; }, 10000));
    EXPECT_TRUE(nettest::PumpUntil([&] { return CAsyncSocketEx::RegisteredSockets(m_dwThreadId) == before; }, 10000))
        << CAsyncSocketEx::RegisteredSockets(m_dwThreadId);
}

TEST_F(SocketThreadTest, StrayQuitIsIgnoredUntilTheMonitorStops) {
    ASSERT_TRUE(PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0));
    EXPECT_EQ(WaitForSingleObject(m_hThread, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    // Still serving connections.
    SOCKET client = ConnectClient("127.0.0.1", ToServer(m_wServerPort));
    ASSERT_NE(client, INVALID_SOCKET);
    SOCKET upstream = INVALID_SOCKET;
    EXPECT_TRUE(ServerAccepts(5000, &upstream));
    EXPECT_TRUE(nettest::PumpUntil([] { return CMailConnect::SessionCount() == 1; }, 5000));

    // The stop ends the sessions only the socket thread holds; one that the
    // worker still holds lives on until the monitor destroys it.
    SessionRecord held;
    auto* withWorker = new CFakeSession(&held);
    ++withWorker->m_nRef;
    EXPECT_TRUE(StopThread());
    EXPECT_EQ(CMailConnect::SessionCount(), 1);
    EXPECT_EQ(held.bDestroyed, 0);
    EXPECT_TRUE(CMailConnect::IsLiveSession(withWorker));
    CMailConnect::DestroyAllSessions();
    EXPECT_EQ(held.bDestroyed, 1);
    EXPECT_EQ(CMailConnect::SessionCount(), 0);
    // The listening socket was closed with the thread.
    SOCKET late = nettest::MakeSocket("127.0.0.1", 0, false);
    sockaddr_in to = nettest::Loopback(m_wListenPort);
    EXPECT_NE(connect(late, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    closesocket(late);
    closesocket(client);
    closesocket(upstream);
}

TEST_F(SocketThreadTest, VerdictReachesOnlyALiveSession) {
    SessionRecord live;
    auto* session = new CFakeSession(&live);
    // A session that has already gone: its address is no longer in the list.
    SessionRecord gone;
    auto* dead = new CFakeSession(&gone);
    WPARAM deadAddress = reinterpret_cast<WPARAM>(dead);
    delete dead;
    char notASession[sizeof(CFakeSession)] = {};

    struct Case {
        const char* name;
        WPARAM session;
        int verdict;
    };
    const Case cases[] = {
        {"null session", 0, MAIL_VERDICT_DELIVER},
        {"destroyed session", deadAddress, MAIL_VERDICT_DELIVER},
        {"address that never was a session", reinterpret_cast<WPARAM>(notASession), MAIL_VERDICT_DELIVER},
        {"live session, refuse", reinterpret_cast<WPARAM>(session), MAIL_VERDICT_REFUSE},
        {"live session, deliver", reinterpret_cast<WPARAM>(session), MAIL_VERDICT_DELIVER},
    };
    for (const Case& c : cases) ASSERT_TRUE(PostThreadMessageW(m_dwThreadId, WM_MAIL_CHECKED, c.session, c.verdict));
    EXPECT_TRUE(nettest::PumpUntil([&] { return live.nVerdicts == 2; }, 5000));
    EXPECT_EQ(live.nLastVerdict, MAIL_VERDICT_DELIVER);
    EXPECT_EQ(gone.nVerdicts, 0);
    EXPECT_TRUE(ThreadRunning());
    EXPECT_TRUE(StopThread());
    EXPECT_EQ(live.bDestroyed, 1);  // ended with the thread
}

TEST_F(SocketThreadTest, EveryTickReachesEverySessionOnce) {
    SessionRecord records[4];
    records[1].bEndOnFirstTick = true;  // ends itself inside its tick
    for (SessionRecord& r : records) new CFakeSession(&r);
    EXPECT_TRUE(nettest::PumpUntil([&] { return records[3].nTicks >= 3; }, 6000));
    ASSERT_TRUE(StopThread());
    EXPECT_EQ(records[1].nTicks, 1);
    EXPECT_EQ(records[1].bDestroyed, 1);
    EXPECT_GE(records[0].nTicks, 3);
    EXPECT_EQ(records[2].nTicks, records[0].nTicks);
    EXPECT_EQ(records[3].nTicks, records[0].nTicks);
    for (SessionRecord& r : records) EXPECT_EQ(r.bDestroyed, 1);
    EXPECT_EQ(CMailConnect::SessionCount(), 0);
}

// The host redirects mail as soon as it learns the port, which can be before
// the socket thread runs: such a connection waits and is then proxied.
TEST_F(SocketThreadTest, ConnectionBeforeTheThreadRunsIsServedOnceItDoes) {
    ASSERT_TRUE(StopThread());
    m_pHost->SetStopping(false);
    ASSERT_EQ(CreateListenSocket(m_pHost.get()), 1);
    m_wListenPort = m_pHost->ListenPort();
    SOCKET client = ConnectClient("127.0.0.1", ToServer(m_wServerPort));
    ASSERT_NE(client, INVALID_SOCKET);
    EXPECT_FALSE(ServerAccepts(100));
    ASSERT_NO_FATAL_FAILURE(StartThread());
    SOCKET upstream = INVALID_SOCKET;
    EXPECT_TRUE(ServerAccepts(5000, &upstream));
    closesocket(upstream);
    closesocket(client);
}

TEST(SocketThread, EndsAtOnceWithoutAListeningSocket) {
    nettest::InitProcess();
    CListenerHost monitor;
    ASSERT_EQ(monitor.ListenSocket(), INVALID_SOCKET);
    long offset = nettest::LogSize();
    HANDLE thread = CreateThread(nullptr, 0, &SocketThreadMain, &monitor, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(nettest::LogHas(offset, "Err accept attach!"));
}

}  // namespace
