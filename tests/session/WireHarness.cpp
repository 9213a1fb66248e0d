#include "WireHarness.h"

#include "TlsTestCerts.h"
#include "net/TlsContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>

#include "session/POP3Connect.h"
#include "session/SMTPConnect.h"
#include "session/SessionResources.h"

namespace wire {
namespace {

const UINT WM_RUN_JOB = WM_APP + 7;

struct Job {
    std::function<void()> fn;
    HANDLE done;
};
const int kWaitMs = 5000;
const int kSilentMs = 300;

std::string ReadFileBytes(const wchar_t* path) {
    std::string bytes;
    FILE* f = _wfopen(path, L"rb");
    if (!f) return "<no file>";
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0) bytes.append(block, n);
    fclose(f);
    return bytes;
}

// Stands where the worker thread would: takes each hand-over on the session
// thread, keeps the file as it found it, and answers through the same
// message the real worker posts.
// The plug-in's TLS settings with a CA made for the test run.
std::shared_ptr<qlmail::CTlsContext> TestTlsContext() {
    static const tlstest::Pem ca = tlstest::MakeCa("Wire Test CA");
    qlmail::TlsSettingsIn in;
    in.caCert = reinterpret_cast<const unsigned char*>(ca.cert.data());
    in.caCertLen = ca.cert.size();
    in.caKey = reinterpret_cast<const unsigned char*>(ca.key.data());
    in.caKeyLen = ca.key.size();
    in.systemRoots = false;
    std::string error;
    auto ctx = qlmail::CTlsContext::Create(in, &error);
    EXPECT_TRUE(ctx) << error;
    return ctx;
}

class TestWorker : public IMailWorkerLink {
public:
    TestWorker(int autoVerdict, std::string rewrite, bool gone)
        : m_autoVerdict(autoVerdict), m_rewrite(std::move(rewrite)), m_gone(gone) {}

    BOOL PostMailToWorker(CMailConnect* session) override {
        if (m_gone) return FALSE;
        wchar_t path[MAX_PATH];
        session->m_TempFile.GetFilePath(path);
        std::string bytes = ReadFileBytes(path);
        // The copy a session keeps of a small mail is the file, byte for
        // byte; as the real check does, the copy goes out unless the file
        // was rewritten.
        int32_t copySize = 0;
        if (const char* copy = session->CapturedBytes(&copySize)) {
            EXPECT_EQ(std::string(copy, static_cast<size_t>(copySize)), bytes) << "the copy differs from the file";
            EXPECT_EQ(copy[copySize], '\0');
            session->m_bDeliverCopy = m_rewrite.empty();
        }
        if (!m_rewrite.empty()) {
            FILE* f = _wfopen(path, L"wb");
            if (f) {
                fwrite(m_rewrite.data(), 1, m_rewrite.size(), f);
                fclose(f);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captured.push_back(bytes);
        if (m_autoVerdict != kAnswerInSteps)
            PostThreadMessageW(GetCurrentThreadId(), WM_MAIL_CHECKED, reinterpret_cast<WPARAM>(session), m_autoVerdict);
        else
            m_waiting.push_back(session);
        return TRUE;
    }

    size_t CapturedCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_captured.size();
    }
    std::vector<std::string> Captured() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_captured;
    }
    // The oldest unanswered hand-over, with the file as it was handed over.
    CMailConnect* TakeWaiting(std::string* handedOver) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.empty()) return nullptr;
        CMailConnect* s = m_waiting.front();
        m_waiting.pop_front();
        *handedOver = m_rewrite.empty() ? m_captured[m_answered] : m_rewrite;
        ++m_answered;
        return s;
    }

private:
    int m_autoVerdict;
    std::string m_rewrite;
    bool m_gone;
    std::mutex m_mutex;
    std::vector<std::string> m_captured;
    std::deque<CMailConnect*> m_waiting;
    size_t m_answered = 0;
};

// The session's thread: a message loop like the socket thread's, which also
// runs jobs the test hands it.
class SessionThread {
public:
    SessionThread() {
        m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, &SessionThread::Main, this, 0, &m_id);
        WaitForSingleObject(m_ready, kWaitMs);
    }
    ~SessionThread() {
        PostThreadMessageW(m_id, WM_QUIT, 0, 0);
        EXPECT_EQ(WaitForSingleObject(m_thread, 10000), WAIT_OBJECT_0);
        CloseHandle(m_thread);
        CloseHandle(m_ready);
    }
    DWORD Id() const { return m_id; }

    void Run(std::function<void()> fn) {
        auto* job = new Job{std::move(fn), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        PostThreadMessageW(m_id, WM_RUN_JOB, reinterpret_cast<WPARAM>(job), 0);
        if (WaitForSingleObject(job->done, 10000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "session thread did not run the job";
            return;  // the job stays: the thread may still run it
        }
        CloseHandle(job->done);
        delete job;
    }

private:
    static DWORD WINAPI Main(void* self) {
        auto* me = static_cast<SessionThread*>(self);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(me->m_ready);
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_RUN_JOB) {
                auto* job = reinterpret_cast<Job*>(msg.wParam);
                job->fn();
                SetEvent(job->done);
                continue;
            }
            if (msg.message == WM_MAIL_CHECKED) {
                auto* s = reinterpret_cast<CMailConnect*>(msg.wParam);
                if (CMailConnect::IsLiveSession(s)) s->OnMailChecked(static_cast<int>(msg.lParam));
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        CMailConnect::EndAllSessions();
        CMailConnect::DestroyAllSessions();
        return 0;
    }

    HANDLE m_ready = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_id = 0;
};

SOCKET Listen(sockaddr_in* addr) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(s, 5);
    int len = sizeof(*addr);
    getsockname(s, reinterpret_cast<sockaddr*>(addr), &len);
    return s;
}

SOCKET AcceptWithin(SOCKET listener, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
    return accept(listener, nullptr, nullptr);
}

bool Readable(SOCKET s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

std::string Expect(SOCKET s, size_t size) {
    std::string got;
    char block[8192];
    while (got.size() < size) {
        if (!Readable(s, kWaitMs)) break;
        int n = recv(s, block, static_cast<int>(std::min(sizeof(block), size - got.size())), 0);
        if (n <= 0) break;
        got.append(block, n);
    }
    return got;
}

void SendAll(SOCKET s, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        int n = send(s, data.data() + at, static_cast<int>(data.size() - at), 0);
        if (n <= 0) {
            ADD_FAILURE() << "send failed: " << WSAGetLastError();
            return;
        }
        at += n;
    }
}

bool Closed(SOCKET s) {
    if (!Readable(s, kWaitMs)) return false;
    char c;
    int n = recv(s, &c, 1, 0);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

template <class F>
bool Within(int ms, F ready) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (ready()) return true;
        Sleep(20);
    }
    return ready();
}

std::wstring TempFilePath(int number) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t path[MAX_PATH];
    _snwprintf(path, MAX_PATH, L"%sOruTemp\\MailMon\\%d.eml", temp, number);
    return path;
}

std::wstring MailFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"OruTemp\\MailMon";
}

// A file in the place of the mail folder: no mail file can be made there,
// whatever the session tries (on Windows and under Wine alike).
class UnwritableFolder {
public:
    explicit UnwritableFolder(bool on) : m_on(on) {
        if (!m_on) return;
        const std::wstring folder = MailFolder();
        RemoveDirectoryW(folder.c_str());
        HANDLE h = CreateFileW(folder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the mail folder could not be replaced: " << GetLastError();
        CloseHandle(h);
    }
    ~UnwritableFolder() {
        if (!m_on) return;
        const std::wstring folder = MailFolder();
        DeleteFileW(folder.c_str());
        CreateDirectoryW(folder.c_str(), nullptr);
    }
private:
    bool m_on;
};

void SetBuffers(SOCKET s, int size) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
}

// Reads until the peer closes (bounded).
std::string ReadToEof(SOCKET s) {
    std::string got;
    char block[65536];
    while (Readable(s, kWaitMs)) {
        int n = recv(s, block, sizeof(block), 0);
        if (n <= 0) break;
        got.append(block, n);
    }
    return got;
}

// The resources sessions are refused now (SessionResource bits).
volatile LONG g_nRefused = 0;

BOOL RefuseFromMask(SessionResource resource) { return (g_nRefused & static_cast<LONG>(resource)) != 0; }

// Refusals hold for one fixture and no longer.
class RefusedResources {
public:
    explicit RefusedResources(unsigned mask) {
        InterlockedExchange(&g_nRefused, static_cast<LONG>(mask));
        g_pfnRefuseSessionResource = &RefuseFromMask;
    }
    ~RefusedResources() {
        g_pfnRefuseSessionResource = nullptr;
        InterlockedExchange(&g_nRefused, 0);
    }
};

struct WinsockUp {
    WinsockUp() {
        WSADATA data;
        WSAStartup(0x0202, &data);
    }
};

}  // namespace

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

void Run(const Fixture& f) {
    static WinsockUp winsock;
    UnwritableFolder unwritable(f.unwritableFolder);
    RefusedResources refused(f.refuse);
    TestWorker worker(f.autoVerdict, f.rewrite, f.noWorker);
    SessionThread thread;

    sockaddr_in serverAddr = {}, frontAddr = {};
    SOCKET serverListener = Listen(&serverAddr);
    SOCKET front = Listen(&frontAddr);
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    if (f.clientBuffer) SetBuffers(client, f.clientBuffer);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&frontAddr), sizeof(frontAddr)), 0);
    SOCKET accepted = AcceptWithin(front, kWaitMs);
    closesocket(front);
    ASSERT_NE(accepted, INVALID_SOCKET);
    if (f.clientBuffer) SetBuffers(accepted, f.clientBuffer);
    const int fileNumber = static_cast<int>(accepted);

    BOOL connected = FALSE;
    thread.Run([&] {
        CMailConnect* s = f.proto == Proto::POP3
                              ? static_cast<CMailConnect*>(new CPOP3Connect(4242, &worker, L"C:\\mail\\client.exe"))
                              : static_cast<CMailConnect*>(new CSMTPConnect(4242, &worker, L"C:\\mail\\client.exe"));
        if (f.tlsOn) s->m_pTls = TestTlsContext();
        connected = s->Connect(accepted, reinterpret_cast<SOCKADDR*>(&serverAddr));
        if (!connected) {
            closesocket(accepted);
            delete s;
        }
    });
    const bool neverStarts = (f.refuse & RESOURCE_SERVER_SOCKET) != 0;
    SOCKET server = INVALID_SOCKET;
    if (neverStarts) {
        EXPECT_FALSE(connected);
        EXPECT_FALSE(Readable(serverListener, kSilentMs)) << "the session connected to the server";
        closesocket(serverListener);
    } else {
        ASSERT_TRUE(connected);
        server = AcceptWithin(serverListener, kWaitMs);
        closesocket(serverListener);
        ASSERT_NE(server, INVALID_SOCKET);
    }

    int index = 0;
    for (const Step& step : f.steps) {
        SCOPED_TRACE(testing::Message() << f.name << ", step " << index++);
        switch (step.op) {
        case Op::ClientSend: SendAll(client, step.data); break;
        case Op::ServerSend: SendAll(server, step.data); break;
        case Op::ClientExpect: EXPECT_EQ(Expect(client, step.data.size()), step.data); break;
        case Op::ServerExpect: EXPECT_EQ(Expect(server, step.data.size()), step.data); break;
        case Op::ClientSilent: EXPECT_FALSE(Readable(client, kSilentMs)) << "the client got bytes"; break;
        case Op::ServerSilent: EXPECT_FALSE(Readable(server, kSilentMs)) << "the server got bytes"; break;
        case Op::ClientClose:
            closesocket(client);
            client = INVALID_SOCKET;
            break;
        case Op::ServerClose:
            closesocket(server);
            server = INVALID_SOCKET;
            break;
        case Op::ServerReset: {
            linger hard = {1, 0};
            setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
            closesocket(server);
            server = INVALID_SOCKET;
            break;
        }
        case Op::ServerTail: {
            const std::string got = ReadToEof(server);
            EXPECT_GE(got.size(), step.data.size());
            EXPECT_EQ(got.substr(got.size() < step.data.size() ? 0 : got.size() - step.data.size()), step.data);
            EXPECT_EQ(got.find("\r\n.\r\n"), std::string::npos) << "the server got a whole mail";
            break;
        }
        case Op::ClientEof: EXPECT_TRUE(Closed(client)) << "client connection still open"; break;
        case Op::ServerEof: EXPECT_TRUE(Closed(server)) << "server connection still open"; break;
        case Op::Ticks:
            thread.Run([n = step.n] {
                for (int i = 0; i < n; ++i) CMailConnect::TimerTickAll();
            });
            break;
        case Op::Captured:
            EXPECT_TRUE(Within(kWaitMs, [&] { return worker.CapturedCount() >= static_cast<size_t>(step.n); }))
                << "captured " << worker.CapturedCount();
            break;
        case Op::Answer: {
            CMailConnect* s = nullptr;
            std::string handedOver;
            EXPECT_TRUE(Within(kWaitMs, [&] { return (s = worker.TakeWaiting(&handedOver)) != nullptr; }));
            if (!s) break;
            // Nothing the session did meanwhile touched the worker's file.
            EXPECT_EQ(ReadFileBytes(TempFilePath(fileNumber).c_str()), handedOver);
            PostThreadMessageW(thread.Id(), WM_MAIL_CHECKED, reinterpret_cast<WPARAM>(s), step.n);
            break;
        }
        case Op::Sessions:
            EXPECT_TRUE(Within(kWaitMs, [&] { return CMailConnect::SessionCount() == step.n; }))
                << "sessions " << CMailConnect::SessionCount();
            break;
        case Op::Pause:
            Sleep(150);
            thread.Run([] {});
            break;
        case Op::Refuse: InterlockedExchange(&g_nRefused, step.n); break;
        case Op::MailGone: {
            // The session thread is done with what it was given.
            thread.Run([] {});
            const std::wstring file = TempFilePath(fileNumber);
            WIN32_FILE_ATTRIBUTE_DATA data = {};
            if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data))
                EXPECT_EQ(data.nFileSizeLow, 0u) << "a delivered mail is still on disk";
            break;
        }
        }
    }

    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
    EXPECT_TRUE(Within(kWaitMs, [] { return CMailConnect::SessionCount() == 0; }))
        << f.name << ": sessions left " << CMailConnect::SessionCount();
    // A session leaves the list before its members (the file among them)
    // are destroyed.
    const std::wstring file = TempFilePath(fileNumber);
    EXPECT_TRUE(Within(kWaitMs, [&] { return GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES; }))
        << f.name << ": the temporary file is left";
    EXPECT_EQ(worker.Captured(), f.captured) << f.name;
}

}  // namespace wire
