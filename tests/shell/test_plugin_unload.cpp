// A host may unload the plug-in once it has released every object and go on
// running: nothing the DLL installed in the process may outlive it.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include <string>

#include "tests/support/FakeHost.h"
#include "tests/support/Redirector.h"
#include "tests/support/TestPaths.h"

using namespace qldk::qlcom;

namespace {

const char kMail[] = "Subject: unload\r\n\r\nbody\r\n.\r\n";

// A one-shot POP3 server: greeting, one RETR, QUIT.
DWORD WINAPI Pop3Server(void* p) {
    SOCKET listener = reinterpret_cast<SOCKET>(p);
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return 1;
    auto say = [&](const std::string& text) { send(s, text.data(), static_cast<int>(text.size()), 0); };
    auto hear = [&]() {
        std::string line;
        char c;
        while (recv(s, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    };
    say("+OK ready\r\n");
    if (hear() == "RETR 1\r\n") say(std::string("+OK 30 octets\r\n") + kMail);
    if (hear() == "QUIT\r\n") say("+OK bye\r\n");
    closesocket(s);
    return 0;
}

LONG CALLBACK SwallowOurException(EXCEPTION_POINTERS* info) {
    return info->ExceptionRecord->ExceptionCode == 0xE0001234 ? EXCEPTION_CONTINUE_EXECUTION
                                                                : EXCEPTION_CONTINUE_SEARCH;
}

std::string ReadUntil(SOCKET s, const std::string& end) {
    std::string got;
    char buf[512];
    DWORD deadline = GetTickCount() + 20000;
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
        if (GetTickCount() > deadline) break;
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, n);
    }
    return got;
}

}  // namespace

TEST(PluginUnload, ExceptionsAfterUnloadNeverReachThePlugin) {
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    HMODULE module = LoadLibraryW(fakehost::HostPath(QL_DLL_PATH).c_str());
    ASSERT_NE(module, nullptr);
    auto getClassObject = reinterpret_cast<PFN_QlDllGetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));

    // The server.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t serverPort = ntohs(addr.sin_port);
    HANDLE server = CreateThread(nullptr, 0, &Pop3Server, reinterpret_cast<void*>(listener), 0, nullptr);

    {
        fakehost::FakeSite site;
        void* p = nullptr;
        ASSERT_EQ(getClassObject(CLSID_MailMonitor, IID_IQLClassFactory, &p), S_OK);
        auto* factory = static_cast<IQLClassFactory*>(p);
        ASSERT_EQ(factory->CreateInstanceWithSite(&site, nullptr, IID_IQlPlugin, &p), S_OK);
        factory->Release();
        auto* plugin = static_cast<IQlPlugin*>(p);
        ASSERT_EQ(plugin->Init(nullptr), S_OK);
        MailPortPair ports[] = {{serverPort, MAIL_TYPE_POP3}};
        QlVector<MailPortPair> vec = {ports, ports + 1, ports + 1};
        site.netFilter.Help()->SetMailPorts(&vec);

        // One retrieval through the plug-in, so its worker has checked a mail.
        fakehost::Redirector redirector(site.netFilter);
        redirector.SetPluginPort(static_cast<uint16_t>(site.netFilter.ListenPort()));
        fakehost::ConnectionRecord target;
        target.dwServerAddr = INADDR_LOOPBACK;
        target.wServerPort = serverPort;
        target.dwProcessId = 4242;
        target.strProcessPath = L"C:\\mail\\client.exe";
        const uint16_t front = redirector.AddFront(target);
        ASSERT_NE(front, 0);
        SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
        DWORD timeout = 20000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        addr.sin_port = htons(front);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
        send(client, "RETR 1\r\n", 8, 0);
        EXPECT_EQ(ReadUntil(client, "\r\n.\r\n"), std::string("+OK 30 octets\r\n") + kMail);
        send(client, "QUIT\r\n", 6, 0);
        EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK bye\r\n");
        closesocket(client);
        redirector.Stop();

        plugin->QueryInterface(IID_IQlPluginRun, &p);
        static_cast<IQlPluginRun*>(p)->Stop();
        static_cast<IQlPluginRun*>(p)->Release();
        plugin->Uninit();
        EXPECT_EQ(plugin->Release(), 0u);
    }
    WaitForSingleObject(server, 10000);
    CloseHandle(server);
    closesocket(listener);

    ASSERT_TRUE(FreeLibrary(module));
    // Any handler the plug-in left in the process would now run code that is
    // gone; the exception must reach ours and nothing else.
    PVOID ours = AddVectoredExceptionHandler(0, &SwallowOurException);
    RaiseException(0xE0001234, 0, 0, nullptr);
    RemoveVectoredExceptionHandler(ours);
    SUCCEED();
}
