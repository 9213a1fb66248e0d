// The temporary mail file and the session list, without sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "session/POP3Connect.h"
#include "session/SMTPConnect.h"
#include "session/TempMailFile.h"
#include "tests/support/TestPaths.h"

namespace {

std::wstring Expected(int number) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"OruTemp\\MailMon\\" + std::to_wstring(number) + L".eml";
}

bool Exists(const std::wstring& path) { return fakehost::FileExists(path); }
std::string Contents(const std::wstring& path) { return fakehost::ReadFileBytes(path); }

}  // namespace

TEST(TempMailFile, CaptureCheckDeliverLifecycle) {
    const std::wstring path = Expected(812);
    {
        FILE* old = _wfopen(path.c_str(), L"wb");  // left over from an earlier run
        if (old) {
            fputs("stale stale stale", old);
            fclose(old);
        }
    }
    CTempMailFile file;
    wchar_t got[MAX_PATH];
    ASSERT_TRUE(file.CreateForWrite(812));
    file.GetFilePath(got);
    EXPECT_EQ(std::wstring(got), path);
    EXPECT_TRUE(file.CreateForWrite(999));  // already open: unchanged
    EXPECT_EQ(file.m_nNumber, 812);
    ASSERT_TRUE(file.WriteData("a\r\n.\r\n", 6));
    file.CloseHandleOnly();
    EXPECT_EQ(Contents(path), "a\r\n.\r\n");  // emptied, then written

    ASSERT_TRUE(file.OpenForRead());
    EXPECT_TRUE(Exists(path));
    file.CloseHandleOnly();
    EXPECT_FALSE(Exists(path));  // delivery's close removes it
    EXPECT_FALSE(file.OpenForRead());
}

TEST(TempMailFile, DestructorDeletesWhatTheNumberNames) {
    const std::wstring zero = Expected(0);
    {
        CTempMailFile unused;
        wchar_t p[MAX_PATH];
        unused.GetFilePath(p);  // makes the folders
        FILE* f = _wfopen(zero.c_str(), L"wb");
        ASSERT_TRUE(f);
        fclose(f);
    }
    EXPECT_FALSE(Exists(zero));
    {
        CTempMailFile captured;
        ASSERT_TRUE(captured.CreateForWrite(813));
        captured.WriteData("x", 1);
    }
    EXPECT_FALSE(Exists(Expected(813)));  // a mail never delivered goes with its session
}

// A removal the system refuses (here: another handle holds the file without
// delete sharing; in a process out of handles, the open that a removal makes
// under Wine) is tried again on the session thread's tick, unless a live
// session has taken the number since, whose file it then is.
TEST(TempMailFile, RefusedRemovalsAreTriedAgainUnlessTheNumberIsTaken) {
    struct Case {
        const char* name;
        BOOL taken;
        bool left;  // the file is still there after the retry
    };
    const Case cases[] = {{"number free: removed", FALSE, false}, {"number taken again: left to its session", TRUE, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static BOOL s_taken;
        s_taken = c.taken;
        const std::wstring path = Expected(816);
        HANDLE holder = INVALID_HANDLE_VALUE;
        {
            CTempMailFile file;
            ASSERT_TRUE(file.CreateForWrite(816));
            file.WriteData("z\r\n.\r\n", 6);
            file.CloseHandleOnly();
            holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        EXPECT_TRUE(Exists(path));
        EXPECT_EQ(CTempMailFile::RemovalsPending(), 1);
        // Still held: it stays pending.
        CTempMailFile::RetryRemovals([](int) { return FALSE; });
        EXPECT_EQ(CTempMailFile::RemovalsPending(), 1);
        CloseHandle(holder);
        CTempMailFile::RetryRemovals([](int number) { return number == 816 ? s_taken : FALSE; });
        EXPECT_EQ(CTempMailFile::RemovalsPending(), 0);
        EXPECT_EQ(Exists(path), c.left);
        DeleteFileW(path.c_str());
    }
}

// The folders are made once per process; a cleaner that removes them between
// two mails must not stop the next capture.
TEST(TempMailFile, FoldersThatVanishAreMadeAgain) {
    {
        CTempMailFile first;
        ASSERT_TRUE(first.CreateForWrite(814));
    }
    std::wstring folder = Expected(0);
    folder.resize(folder.rfind(L'\\'));
    ASSERT_TRUE(RemoveDirectoryW(folder.c_str())) << GetLastError();
    CTempMailFile next;
    ASSERT_TRUE(next.CreateForWrite(815));
    ASSERT_TRUE(next.WriteData("y\r\n.\r\n", 6));
    next.CloseHandleOnly();
    EXPECT_EQ(Contents(Expected(815)), "y\r\n.\r\n");
}

TEST(SessionList, EndingKeepsOnlySessionsTheWorkerHolds) {
    ASSERT_EQ(CMailConnect::SessionCount(), 0);
    auto* pop3 = new CPOP3Connect(1, nullptr, L"C:\\a.exe");
    auto* smtp = new CSMTPConnect(2, nullptr, L"C:\\b.exe");
    auto* held = new CPOP3Connect(3, nullptr, L"C:\\c.exe");
    EXPECT_EQ(pop3->GetMailType(), 1u);
    EXPECT_EQ(smtp->GetMailType(), 0u);
    EXPECT_EQ(CMailConnect::SessionCount(), 3);
    EXPECT_TRUE(CMailConnect::IsLiveSession(smtp));
    ++held->m_nRef;  // its mail is with the worker

    CMailConnect::EndAllSessions();
    EXPECT_EQ(CMailConnect::SessionCount(), 1);
    EXPECT_TRUE(CMailConnect::IsLiveSession(held));
    EXPECT_TRUE(held->m_bClosed);
    EXPECT_FALSE(CMailConnect::IsLiveSession(pop3));

    // The worker is gone: what is left is destroyed at once.
    CMailConnect::DestroyAllSessions();
    EXPECT_EQ(CMailConnect::SessionCount(), 0);
}

TEST(SessionList, ConnectRefusesMissingAddressOrSocket) {
    CPOP3Connect s(1, nullptr, nullptr);
    sockaddr_in addr = {};
    EXPECT_FALSE(s.Connect(INVALID_SOCKET, reinterpret_cast<SOCKADDR*>(&addr)));
    EXPECT_FALSE(s.Connect(static_cast<SOCKET>(5), nullptr));
    EXPECT_EQ(s.m_hPendingLocal, INVALID_SOCKET);
}

namespace {

// A session that ends itself in its tick once its count runs out, as an
// SMTP session does when no outcome of its mail comes in the time a client
// waits for it (the wire fixtures show that one).
class TickingSession : public CMailConnect {
public:
    explicit TickingSession(int ticksLeft) : CMailConnect(1, nullptr, nullptr), m_nTicksLeft(ticksLeft) {}
    void OnTimer() override {
        ++m_nTicks;
        if (--m_nTicksLeft == 0) CloseConnect();
    }
    int m_nTicksLeft;
    int m_nTicks = 0;
};

}  // namespace

// A session may end itself in its own tick; every other session still gets
// its tick.
TEST(SessionList, TickSurvivesSessionsEndingThemselves) {
    ASSERT_EQ(CMailConnect::SessionCount(), 0);
    TickingSession* s[3];
    for (auto*& one : s) one = new TickingSession(1);
    s[1]->m_nTicksLeft = 2;  // this one only counts the tick
    CMailConnect::TimerTickAll();
    EXPECT_EQ(CMailConnect::SessionCount(), 1);
    EXPECT_TRUE(CMailConnect::IsLiveSession(s[1]));
    EXPECT_EQ(s[1]->m_nTicks, 1);
    CMailConnect::DestroyAllSessions();
}

namespace {

// A destination that takes at most `chunk` bytes per send.
class ShortSendSocket : public CAsyncSocketEx {
public:
    explicit ShortSendSocket(int chunk) : m_chunk(chunk) {}
    int Send(const void* buf, int len, int) override {
        const int n = len < m_chunk ? len : m_chunk;
        m_out.append(static_cast<const char*>(buf), n);
        return n;
    }
    int m_chunk;
    std::string m_out;
};

class RelayProbe : public CPOP3Connect {
public:
    RelayProbe() : CPOP3Connect(1, nullptr, nullptr) {}
    using CMailConnect::RelayLines;
};

}  // namespace

// Lines cut by short sends go out whole and in order, and each line is
// checked once: the RETR behind USER still waits for USER's reply, wherever
// the cuts fall (a cut of 7 falls between the CR and LF of the first line).
TEST(LineRelay, ShortSendsKeepLinesWholeAndCheckedOnce) {
    for (int chunk : {1, 3, 7, 100}) {
        RelayProbe session;
        ShortSendSocket dest(chunk);
        CAsyncSocketEx source;
        const std::string in = "USER a\r\nRETR 1\r\nQUIT\r\n";
        char* room;
        int size;
        ASSERT_TRUE(session.m_LocalStream.GetFreeSpace(&room, &size));
        memcpy(room, in.data(), in.size());
        session.m_LocalStream.Commit(static_cast<int>(in.size()));

        EXPECT_TRUE(session.RelayLines(session.m_LocalStream, source, dest));
        EXPECT_EQ(dest.m_out, "USER a\r\n") << chunk;
        EXPECT_EQ(session.m_Pending.size(), 2u) << chunk;  // the greeting's and USER's
        EXPECT_EQ(std::string(session.m_LocalStream.Data(), session.m_LocalStream.Unread()), "RETR 1\r\nQUIT\r\n")
            << chunk;
    }
}
