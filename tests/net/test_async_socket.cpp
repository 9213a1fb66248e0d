// The asynchronous socket: its table of slots, the helper window of a thread,
// the dispatch of notifications, and host lookups by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SocketTestUtil.h"
#include "net/AsyncSocketEx.h"

namespace {

// Counts every notification it gets, with the last error passed.
class CRecordingSocket : public CAsyncSocketEx {
public:
    void OnAccept(int error) override { Note(nAccept, error); }
    void OnClose(int error) override { Note(nClose, error); }
    void OnConnect(int error) override { Note(nConnect, error); }
    void OnReceive(int error) override { Note(nReceive, error); }
    void OnSend(int error) override { Note(nSend, error); }
    void Reset() { nAccept = nClose = nConnect = nReceive = nSend = 0; nLastError = -1; }
    int Total() const { return nAccept + nClose + nConnect + nReceive + nSend; }

    int nAccept = 0, nClose = 0, nConnect = 0, nReceive = 0, nSend = 0;
    int nLastError = -1;
private:
    void Note(int& counter, int error) { ++counter; nLastError = error; }
};

DWORD WINAPI MakeSocketOnThread(void* p) {
    CAsyncSocketEx s;
    if (s.Create()) *static_cast<CAsyncSocketExHelperWindow**>(p) = CAsyncSocketEx::GetThreadHelper();
    return 0;
}

class AsyncSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::InitProcess();
        // Every test starts and ends on a thread without sockets.
        ASSERT_EQ(CAsyncSocketEx::GetThreadHelper(), nullptr);
    }
    void TearDown() override {
        nettest::PumpFor(20);
        EXPECT_EQ(CAsyncSocketEx::GetThreadHelper(), nullptr);
    }

    // A CRecordingSocket connected to a plain peer on 127.0.0.1, with the
    // notifications of the connection itself already run.
    void Connect(CRecordingSocket& s, SOCKET& peer) {
        SOCKET listener = nettest::MakeSocket("127.0.0.1", 0, true);
        ASSERT_NE(listener, INVALID_SOCKET);
        ASSERT_TRUE(s.Create());
        sockaddr_in addr = nettest::Loopback(nettest::LocalPort(listener));
        BOOL ok = s.Connect(reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ASSERT_TRUE(ok || WSAGetLastError() == WSAEWOULDBLOCK);
        ASSERT_TRUE(nettest::PumpUntil([&] { return s.nConnect > 0; }, 5000));
        EXPECT_EQ(s.nLastError, 0);
        peer = accept(listener, nullptr, nullptr);
        closesocket(listener);
        ASSERT_NE(peer, INVALID_SOCKET);
        nettest::PumpFor(100);
        s.Reset();
    }
};

TEST_F(AsyncSocketTest, TableGrowsWithHeadroomAndStopsAtItsLargestSize) {
    struct Case {
        int registered;         // sockets in the table before one more registers
        int capacityAfter;
        bool accepted;
    };
    const Case cases[] = {
        {501, 512, true},                  // 501 < 512 - 10: no growth yet
        {502, 1024, true},                 // headroom reached: grows by 512
        {47606, 48028, true},              // the last step is cut to the largest size
        {48018, 48028, true},              // largest size: no further growth
        {48027, 48028, true},              // the last free slot
        {48028, 48028, false},             // full: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registered);
        CAsyncSocketExHelperWindow table;  // no window needed to hand out slots
        std::unique_ptr<CAsyncSocketEx[]> fakes(new CAsyncSocketEx[c.registered + 1]);
        for (int i = 0; i < c.registered; ++i) ASSERT_TRUE(table.AddSocket(&fakes[i]));
        ASSERT_EQ(table.m_nCount, c.registered);
        int capacityBefore = table.m_nCapacity;
        CAsyncSocketEx& next = fakes[c.registered];
        EXPECT_EQ(table.AddSocket(&next) != FALSE, c.accepted);
        EXPECT_EQ(table.m_nCapacity, c.capacityAfter);
        EXPECT_EQ(table.m_nCount, c.registered + (c.accepted ? 1 : 0));
        if (c.accepted) {
            EXPECT_EQ(table.m_ppSockets[next.m_nSocketIndex], &next);
        } else {
            EXPECT_EQ(next.m_nSocketIndex, -1);
            EXPECT_EQ(capacityBefore, SOCKET_TABLE_MAX);
        }
        // Registered slots keep their indexes across growth.
        for (int i = 0; i < c.registered; ++i) ASSERT_EQ(table.m_ppSockets[fakes[i].m_nSocketIndex], &fakes[i]);
    }
}

TEST_F(AsyncSocketTest, FreedSlotIsTakenAgainOnlyAfterTheOthers) {
    CAsyncSocketExHelperWindow table;
    CAsyncSocketEx a, b, c, d;
    ASSERT_TRUE(table.AddSocket(&a));
    ASSERT_TRUE(table.AddSocket(&b));
    EXPECT_EQ(a.m_nSocketIndex, 0);
    EXPECT_EQ(b.m_nSocketIndex, 1);
    table.RemoveSocket(&a);
    ASSERT_TRUE(table.AddSocket(&c));
    EXPECT_EQ(c.m_nSocketIndex, 2);
    // Once the search has come round, the freed slot 0 is used again.
    table.m_nNextFree = SOCKET_TABLE_INITIAL - 1;
    CAsyncSocketEx last;
    ASSERT_TRUE(table.AddSocket(&last));
    ASSERT_TRUE(table.AddSocket(&d));
    EXPECT_EQ(last.m_nSocketIndex, SOCKET_TABLE_INITIAL - 1);
    EXPECT_EQ(d.m_nSocketIndex, 0);
    // A registered socket registers again as a no-op.
    ASSERT_TRUE(table.AddSocket(&d));
    EXPECT_EQ(table.m_nCount, 4);
}

// With every slot of the thread's table taken, Create, Attach and Accept fail
// with WSAEMFILE and leave no registered or half-open socket behind.
TEST_F(AsyncSocketTest, FullTableRefusesNewSocketsCleanly) {
    CRecordingSocket listener;
    ASSERT_TRUE(listener.Create());
    sockaddr_in any = nettest::Loopback(0);
    ASSERT_EQ(listen(listener.m_hSocket, 5), 0);
    ASSERT_TRUE(listener.AsyncSelect(FD_ACCEPT | FD_CLOSE));
    int len = sizeof(any);
    getsockname(listener.m_hSocket, reinterpret_cast<sockaddr*>(&any), &len);
    u_short port = ntohs(any.sin_port);

    CAsyncSocketExHelperWindow* helper = CAsyncSocketEx::GetThreadHelper();
    ASSERT_NE(helper, nullptr);
    std::vector<std::unique_ptr<CAsyncSocketEx>> fakes;
    for (;;) {
        auto fake = std::make_unique<CAsyncSocketEx>();
        if (!helper->AddSocket(fake.get())) break;
        fakes.push_back(std::move(fake));
    }
    ASSERT_EQ(helper->m_nCapacity, SOCKET_TABLE_MAX);
    ASSERT_EQ(helper->m_nCount, SOCKET_TABLE_MAX);

    CRecordingSocket created;
    EXPECT_FALSE(created.Create());
    EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
    EXPECT_EQ(created.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(created.m_nSocketIndex, -1);

    // A refused attach hands the handle back: it is still the caller's.
    SOCKET raw = socket(AF_INET, SOCK_STREAM, 0);
    CRecordingSocket attached;
    EXPECT_FALSE(attached.Attach(raw, FD_READ | FD_CLOSE));
    EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
    EXPECT_EQ(attached.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(attached.m_nSocketIndex, -1);
    EXPECT_EQ(closesocket(raw), 0);

    // A refused accept closes the new connection: the client sees it end.
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = nettest::Loopback(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    CRecordingSocket target;
    ASSERT_TRUE(nettest::PumpUntil([&] { return listener.nAccept > 0; }, 5000));
    EXPECT_FALSE(listener.Accept(target, nullptr, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
    EXPECT_EQ(target.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(target.m_nSocketIndex, -1);
    EXPECT_TRUE(nettest::PeerClosed(client, 5000));
    closesocket(client);

    EXPECT_EQ(helper->m_nCount, SOCKET_TABLE_MAX);
    for (auto& fake : fakes) helper->RemoveSocket(fake.get());
    EXPECT_EQ(helper->m_nCount, 1);
}

TEST_F(AsyncSocketTest, EachEventReachesItsHandler) {
    CRecordingSocket s;
    SOCKET peer = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(Connect(s, peer));
    HWND wnd = s.m_pThreadEntry->pHelper->m_hWnd;
    UINT msg = WM_SOCKET_NOTIFY + s.m_nSocketIndex;

    struct Case {
        const char* name;
        long event;
        int error;
        int CRecordingSocket::*handler;  // null: nothing is called
    };
    const Case cases[] = {
        // The handler's own receive finds out whether anything came.
        {"read, nothing waiting", FD_READ, 0, &CRecordingSocket::nReceive},
        {"read, nothing waiting, error", FD_READ, WSAECONNRESET, &CRecordingSocket::nReceive},
        {"forced read", FD_FORCEREAD, 0, &CRecordingSocket::nReceive},
        {"write", FD_WRITE, 0, &CRecordingSocket::nSend},
        {"accept", FD_ACCEPT, 0, &CRecordingSocket::nAccept},
        {"connect", FD_CONNECT, WSAECONNREFUSED, &CRecordingSocket::nConnect},
        {"close", FD_CLOSE, WSAECONNABORTED, &CRecordingSocket::nClose},
        {"out of band", FD_OOB, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.Reset();
        ASSERT_TRUE(PostMessageW(wnd, msg, static_cast<WPARAM>(s.m_hSocket), WSAMAKESELECTREPLY(c.event, c.error)));
        nettest::PumpFor(50);
        if (!c.handler) {
            EXPECT_EQ(s.Total(), 0);
            continue;
        }
        EXPECT_EQ(s.*c.handler, 1);
        EXPECT_EQ(s.Total(), 1);
        EXPECT_EQ(s.nLastError, c.error);
    }

    // PostEvent goes the same way.
    s.Reset();
    ASSERT_TRUE(s.PostEvent(FD_READ));
    ASSERT_TRUE(s.PostEvent(FD_FORCEREAD));
    ASSERT_TRUE(s.PostEvent(FD_WRITE));
    nettest::PumpFor(50);
    EXPECT_EQ(s.nReceive, 2);
    EXPECT_EQ(s.nSend, 1);

    // Bytes waiting: Winsock's own read notification reaches OnReceive.
    s.Reset();
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    EXPECT_TRUE(nettest::PumpUntil([&] { return s.nReceive > 0; }, 5000));
    EXPECT_EQ(s.nLastError, 0);
    closesocket(peer);
}

TEST_F(AsyncSocketTest, StaleNotificationsAreDropped) {
    CRecordingSocket a;
    SOCKET peer = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(Connect(a, peer));
    closesocket(peer);
    CAsyncSocketExHelperWindow* helper = a.m_pThreadEntry->pHelper.get();
    HWND wnd = helper->m_hWnd;
    int slot = a.m_nSocketIndex;
    SOCKET oldHandle = a.m_hSocket;
    a.Close();

    // The slot is empty now.
    long offset = nettest::LogSize();
    ASSERT_TRUE(PostMessageW(wnd, WM_SOCKET_NOTIFY + slot, static_cast<WPARAM>(oldHandle), WSAMAKESELECTREPLY(FD_READ, 0)));
    nettest::PumpFor(50);
    EXPECT_EQ(a.Total(), 0);
    EXPECT_TRUE(nettest::LogHas(offset, "[error]: MailMon msg(socket), (") &&
                nettest::LogHas(offset, ", " + std::to_string(static_cast<int>(oldHandle)) + " == -1)"));

    // The slot was given to another socket: the old handle does not match it.
    CRecordingSocket b;
    helper->m_nNextFree = slot;
    ASSERT_TRUE(b.Create());
    ASSERT_EQ(b.m_nSocketIndex, slot);
    SOCKET stale = oldHandle != b.m_hSocket ? oldHandle : b.m_hSocket + 4;
    offset = nettest::LogSize();
    ASSERT_TRUE(PostMessageW(wnd, WM_SOCKET_NOTIFY + slot, static_cast<WPARAM>(stale), WSAMAKESELECTREPLY(FD_CLOSE, 0)));
    nettest::PumpFor(50);
    EXPECT_EQ(b.nClose, 0);
    EXPECT_TRUE(nettest::LogHas(offset, ", " + std::to_string(static_cast<int>(stale)) + " == " +
                                          std::to_string(static_cast<int>(b.m_hSocket)) + ")"));

    // A message number beyond the table.
    offset = nettest::LogSize();
    UINT beyond = WM_SOCKET_NOTIFY + helper->m_nCapacity;
    ASSERT_TRUE(PostMessageW(wnd, beyond, static_cast<WPARAM>(b.m_hSocket), WSAMAKESELECTREPLY(FD_CLOSE, 0)));
    nettest::PumpFor(50);
    EXPECT_EQ(b.Total(), 0);
    EXPECT_TRUE(nettest::LogHas(offset, "[error]: MailMon msg, " + std::to_string(beyond) + " < (1124 + " +
                                          std::to_string(helper->m_nCapacity) + ")"));
}

TEST_F(AsyncSocketTest, OneWindowPerThreadForAsLongAsItHasSockets) {
    auto first = std::make_unique<CRecordingSocket>();
    auto second = std::make_unique<CRecordingSocket>();
    ASSERT_TRUE(first->Create());
    CAsyncSocketExHelperWindow* helper = CAsyncSocketEx::GetThreadHelper();
    ASSERT_NE(helper, nullptr);
    HWND wnd = helper->m_hWnd;
    EXPECT_TRUE(IsWindow(wnd));
    ASSERT_TRUE(second->Create());
    EXPECT_EQ(CAsyncSocketEx::GetThreadHelper(), helper);
    EXPECT_EQ(first->m_pThreadEntry, second->m_pThreadEntry);
    EXPECT_EQ(first->m_pThreadEntry->nRef, 2u);
    EXPECT_EQ(helper->m_nCount, 2);

    // A closed socket still holds the window; only destruction lets it go.
    first->Close();
    EXPECT_EQ(helper->m_nCount, 1);
    second.reset();
    EXPECT_EQ(CAsyncSocketEx::GetThreadHelper(), helper);
    EXPECT_TRUE(IsWindow(wnd));
    first.reset();
    EXPECT_EQ(CAsyncSocketEx::GetThreadHelper(), nullptr);
    EXPECT_FALSE(IsWindow(wnd));

    // Another thread gets a window of its own.
    CRecordingSocket mine;
    ASSERT_TRUE(mine.Create());
    CAsyncSocketExHelperWindow* other = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, &MakeSocketOnThread, &other, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, CAsyncSocketEx::GetThreadHelper());
}

TEST_F(AsyncSocketTest, CloseTwiceAndCreateTwice) {
    CRecordingSocket s;
    s.Close();  // never opened
    EXPECT_EQ(s.m_hSocket, INVALID_SOCKET);
    ASSERT_TRUE(s.Create());
    CAsyncSocketExHelperWindow* helper = CAsyncSocketEx::GetThreadHelper();
    EXPECT_EQ(helper->m_nCount, 1);
    EXPECT_FALSE(s.Create());
    EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
    EXPECT_EQ(helper->m_nCount, 1);

    // Close keeps the last error of whatever failed before it.
    WSASetLastError(WSAECONNRESET);
    s.Close();
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(helper->m_nCount, 0);
    EXPECT_EQ(s.m_nSocketIndex, -1);
    EXPECT_EQ(s.m_hSocket, INVALID_SOCKET);
    s.Close();
    EXPECT_EQ(helper->m_nCount, 0);
    EXPECT_FALSE(s.PostEvent(FD_READ));

    EXPECT_FALSE(s.Attach(INVALID_SOCKET, FD_READ));
    EXPECT_FALSE(s.Attach(0, FD_READ));
    EXPECT_EQ(helper->m_nCount, 0);
}

TEST_F(AsyncSocketTest, ConnectByHostName) {
    struct Case {
        const wchar_t* host;
        bool lookup;  // goes through the asynchronous host lookup
    };
    const Case cases[] = {{L"localhost", true}, {L"127.0.0.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lookup ? "by name" : "by address");
        SOCKET listener = nettest::MakeSocket("127.0.0.1", 0, true);
        ASSERT_NE(listener, INVALID_SOCKET);
        CRecordingSocket s;
        ASSERT_TRUE(s.Create());
        BOOL ok = s.Connect(c.host, nettest::LocalPort(listener));
        int err = WSAGetLastError();
        ASSERT_TRUE(ok || err == WSAEWOULDBLOCK);
        EXPECT_EQ(s.m_hHostLookup != nullptr, c.lookup);
        if (c.lookup) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(err, WSAEWOULDBLOCK);
        }
        ASSERT_TRUE(nettest::PumpUntil([&] { return s.nConnect > 0; }, 10000));
        EXPECT_EQ(s.nLastError, 0);
        EXPECT_EQ(s.m_hHostLookup, nullptr);
        EXPECT_EQ(s.m_pHostBuffer, nullptr);
        SOCKET peer = accept(listener, nullptr, nullptr);
        EXPECT_NE(peer, INVALID_SOCKET);
        closesocket(peer);
        closesocket(listener);
    }
}

TEST_F(AsyncSocketTest, HostLookupRepliesThatMatchNoSocketOrFail) {
    CRecordingSocket s;
    ASSERT_TRUE(s.Create());
    CAsyncSocketExHelperWindow* helper = CAsyncSocketEx::GetThreadHelper();

    long offset = nettest::LogSize();
    ASSERT_TRUE(PostMessageW(helper->m_hWnd, WM_SOCKET_HOSTNAME, 4660, WSAMAKEASYNCREPLY(0, 0)));
    nettest::PumpFor(50);
    EXPECT_EQ(s.Total(), 0);
    EXPECT_TRUE(nettest::LogHas(offset, "[error]: MailMon msg(hostname), cannot find handle(4660, " +
                                          std::to_string(helper->m_nCapacity) + ")"));

    // A failed lookup reaches OnConnect with its error; the lookup stays
    // with the socket until Close.
    SOCKET listener = nettest::MakeSocket("127.0.0.1", 0, true);
    ASSERT_TRUE(s.Connect(L"localhost", nettest::LocalPort(listener)));
    HANDLE lookup = s.m_hHostLookup;
    ASSERT_NE(lookup, nullptr);
    offset = nettest::LogSize();
    ASSERT_TRUE(s.m_pThreadEntry->pHelper->WindowProc(helper->m_hWnd, WM_SOCKET_HOSTNAME,
                                                      reinterpret_cast<WPARAM>(lookup),
                                                      WSAMAKEASYNCREPLY(0, WSAHOST_NOT_FOUND)) == 0);
    EXPECT_EQ(s.nConnect, 1);
    EXPECT_EQ(s.nLastError, WSAHOST_NOT_FOUND);
    EXPECT_TRUE(nettest::LogHas(offset, "[error]: MailMon Connect Failed(11001)"));
    EXPECT_EQ(s.m_hHostLookup, lookup);
    s.Close();
    EXPECT_EQ(s.m_hHostLookup, nullptr);
    EXPECT_EQ(s.m_pHostBuffer, nullptr);
    // The real reply of the cancelled lookup, if one still comes, finds no socket.
    nettest::PumpFor(200);
    EXPECT_EQ(s.nConnect, 1);
    closesocket(listener);
}

}  // namespace
