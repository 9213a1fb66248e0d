// The plug-in as a host sees it: the built qlmailmon.dll, reached only
// through LoadLibraryW, its exports and the SDK header.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winver.h>

#include <string>
#include <vector>

#include <qlmailmon/qlmailmon.h>

#include "TlsTestCerts.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestPaths.h"

using namespace qldk::qlcom;

namespace {

int CountThreads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

// Threads may take a moment to be gone from the snapshot after they ended.
int CountThreadsSettled(int expected) {
    int n = CountThreads();
    for (int i = 0; i < 100 && n != expected; ++i) {
        Sleep(20);
        n = CountThreads();
    }
    return n;
}

class PluginDll : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA wsa;
        WSAStartup(0x0202, &wsa);
        // The module opens its log as it loads, and only in a folder that is
        // already there: in a new prefix nothing may have made it yet.
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        CreateDirectoryW((std::wstring(temp) + L"OruTemp").c_str(), nullptr);
        s_module = LoadLibraryW(fakehost::HostPath(QL_DLL_PATH).c_str());
        ASSERT_NE(s_module, nullptr) << GetLastError();
        s_getClassObject = reinterpret_cast<PFN_QlDllGetClassObject>(
            reinterpret_cast<void*>(GetProcAddress(s_module, "DllGetClassObject")));
        s_canUnload = reinterpret_cast<PFN_QlDllCanUnloadNow>(
            reinterpret_cast<void*>(GetProcAddress(s_module, "DllCanUnloadNow")));
        ASSERT_NE(s_getClassObject, nullptr);
        ASSERT_NE(s_canUnload, nullptr);
    }

    IQLClassFactory* Factory(REFCLSID clsid = CLSID_MailMonitor) {
        void* p = nullptr;
        EXPECT_EQ(s_getClassObject(clsid, IID_IQLClassFactory, &p), S_OK);
        return static_cast<IQLClassFactory*>(p);
    }

    IQlPlugin* CreatePlugin(fakehost::FakeSite& site) {
        IQLClassFactory* factory = Factory();
        void* p = nullptr;
        EXPECT_EQ(factory->CreateInstanceWithSite(&site, nullptr, IID_IQlPlugin, &p), S_OK);
        factory->Release();
        return static_cast<IQlPlugin*>(p);
    }

    static HMODULE s_module;
    static PFN_QlDllGetClassObject s_getClassObject;
    static PFN_QlDllCanUnloadNow s_canUnload;
};

HMODULE PluginDll::s_module;
PFN_QlDllGetClassObject PluginDll::s_getClassObject;
PFN_QlDllCanUnloadNow PluginDll::s_canUnload;

void* const kUntouched = reinterpret_cast<void*>(0x1234);

}  // namespace

TEST_F(PluginDll, ExportsAndClassTable) {
    void* p = kUntouched;
    const GUID unknownClass = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(s_getClassObject(unknownClass, IID_IQLClassFactory, &p), E_INVALIDARG);
    EXPECT_EQ(p, kUntouched);

    // A known class with an interface no factory has: refused, nothing handed out.
    p = kUntouched;
    EXPECT_EQ(s_getClassObject(CLSID_MailMonitor, IID_IQlPlugin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    for (REFIID iid : {IID_IUnknown, IID_IClassFactory, IID_IQLClassFactory}) {
        p = nullptr;
        ASSERT_EQ(s_getClassObject(CLSID_MailMonitor, iid, &p), S_OK);
        EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 0u);
    }

    typedef HRESULT(__stdcall * PFN)();
    for (const char* name : {"DllRegisterServer", "DllUnregisterServer"}) {
        auto fn = reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(s_module, name)));
        ASSERT_NE(fn, nullptr) << name;
        EXPECT_EQ(fn(), S_OK) << name;
    }
    for (WORD ordinal = 1; ordinal <= 4; ++ordinal)
        EXPECT_NE(GetProcAddress(s_module, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
    EXPECT_EQ(GetProcAddress(s_module, "DllCanUnloadNow"), GetProcAddress(s_module, MAKEINTRESOURCEA(1)));
    EXPECT_EQ(GetProcAddress(s_module, "DllGetClassObject"), GetProcAddress(s_module, MAKEINTRESOURCEA(2)));
}

TEST_F(PluginDll, FactoryEnumeratesOnlyTheMailMonitor) {
    IQLClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetClassCount(), 1u);
    GUID out = {};
    EXPECT_EQ(factory->GetClassId(&out, 0), &out);
    EXPECT_TRUE(IsEqualGUID(out, CLSID_MailMonitor));

    const wchar_t* monitorName = factory->GetClassName(CLSID_MailMonitor);
    const wchar_t* nullName = factory->GetClassName(CLSID_NullObject);
    ASSERT_NE(monitorName, nullptr);
    ASSERT_NE(nullName, nullptr);
    EXPECT_EQ(monitorName[0], L'\0');
    EXPECT_EQ(nullName[0], L'\0');
    // The first row is not published: its name comes from the shared empty string.
    EXPECT_NE(monitorName, nullName);
    EXPECT_EQ(factory->GetClassName(IID_IUnknown), nullName);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Initialize(nullptr, nullptr), S_OK);
    EXPECT_EQ(factory->Initialize(nullptr, factory), E_INVALIDARG);
    EXPECT_EQ(factory->Uninitialize(nullptr), S_OK);
    EXPECT_EQ(factory->Uninitialize(factory), E_INVALIDARG);

    void* p = kUntouched;
    EXPECT_EQ(factory->QueryInterface(IID_IQlPlugin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, kUntouched);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(PluginDll, NullObjectAnswersOnlyIUnknown) {
    IQLClassFactory* factory = Factory(CLSID_NullObject);
    ASSERT_NE(factory, nullptr);
    void* p = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &p), S_OK);
    auto* obj = static_cast<IUnknown*>(p);
    for (REFIID iid : {IID_IQlPlugin, IID_IQlPluginRun, IID_IClassFactory, IID_IQLClassFactory}) {
        void* q = kUntouched;
        EXPECT_EQ(obj->QueryInterface(iid, &q), E_NOINTERFACE);
        EXPECT_EQ(q, kUntouched);
    }
    void* q = nullptr;
    EXPECT_EQ(obj->QueryInterface(IID_IUnknown, &q), S_OK);
    EXPECT_EQ(q, obj);
    EXPECT_EQ(obj->Release(), 1u);
    EXPECT_EQ(obj->Release(), 0u);

    // Aggregation is refused unless IUnknown is asked for.
    p = kUntouched;
    EXPECT_EQ(factory->CreateInstance(factory, IID_IQlPlugin, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    factory->Release();
}

TEST_F(PluginDll, CreateWithSiteNeedsAHostWithASite) {
    IQLClassFactory* factory = Factory();
    void* p = kUntouched;
    EXPECT_EQ(factory->CreateInstanceWithSite(nullptr, nullptr, IID_IQlPlugin, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);

    // A host object that is not a site.
    fakehost::CallLog log;
    fakehost::FakeNetFilter notASite(log);
    p = kUntouched;
    EXPECT_EQ(factory->CreateInstanceWithSite(&notASite, nullptr, IID_IQlPlugin, &p), E_UNEXPECTED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(notASite.RefCount(), 1);

    fakehost::FakeSite site;
    p = nullptr;
    ASSERT_EQ(factory->CreateInstanceWithSite(&site, nullptr, IID_IQlPlugin, &p), S_OK);
    EXPECT_EQ(site.RefCount(), 2) << "the plug-in keeps one reference of its site";
    EXPECT_EQ(s_canUnload(), S_OK) << "while an object is alive";
    EXPECT_EQ(static_cast<IQlPlugin*>(p)->Release(), 0u);
    EXPECT_EQ(site.RefCount(), 1);
    factory->Release();
}

TEST_F(PluginDll, QueryInterfaceAnswersThePluginInterfacesOnly) {
    fakehost::FakeSite site;
    IQlPlugin* plugin = CreatePlugin(site);
    ASSERT_NE(plugin, nullptr);
    void* p = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IQlPluginRun, &p), S_OK);
    auto* run = static_cast<IQlPluginRun*>(p);
    void* back = nullptr;
    EXPECT_EQ(run->QueryInterface(IID_IUnknown, &back), S_OK);
    EXPECT_EQ(back, plugin);
    static_cast<IUnknown*>(back)->Release();
    for (REFIID iid : {IID_IClassFactory, IID_IQLClassFactory, IID_INetFilterService, IID_IPolicyService,
                       qlScan::IID_IScanResult, IID_IPluginSite}) {
        void* q = kUntouched;
        EXPECT_EQ(plugin->QueryInterface(iid, &q), E_NOINTERFACE);
        EXPECT_EQ(q, kUntouched);
    }
    run->Release();
    EXPECT_EQ(plugin->Release(), 0u);
}

TEST_F(PluginDll, LifecycleRegistersRunsStopsAndLeavesNoThread) {
    fakehost::FakeSite site;
    IQlPlugin* plugin = CreatePlugin(site);
    ASSERT_NE(plugin, nullptr);
    void* p = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IQlPluginRun, &p), S_OK);
    auto* run = static_cast<IQlPluginRun*>(p);

    uint32_t state = 0;
    EXPECT_EQ(plugin->GetRunState(nullptr), E_INVALIDARG);
    EXPECT_EQ(run->Stop(), S_OK) << "before Init";
    ASSERT_EQ(plugin->GetRunState(&state), S_OK);
    EXPECT_EQ(state, PLUGIN_STATE_STOPPED);

    const int threadsBefore = CountThreads();
    ASSERT_EQ(plugin->Init(nullptr), S_OK);
    EXPECT_EQ(CountThreads(), threadsBefore + 2) << "worker and socket thread";
    auto calls = site.log.Lines();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], "GetService(netfilter)");
    EXPECT_EQ(calls[1], "RegisterMailMonHelp(ptr)");
    EXPECT_EQ(calls[2], "GetService(policy)");
    EXPECT_EQ(calls[3], "RegisterKeywordRule(ptr)");
    EXPECT_EQ(calls[4].substr(0, 14), "SetListenPort(");
    ASSERT_NE(site.policy.Rule(), nullptr);
    EXPECT_EQ(site.policy.Rule()->GetRuleCategory(), KEYWORD_RULE_CATEGORY_MAIL);

    site.log.Clear();
    EXPECT_EQ(plugin->Init(nullptr), S_OK) << "second Init";
    EXPECT_TRUE(site.log.Lines().empty());
    EXPECT_EQ(CountThreads(), threadsBefore + 2);

    EXPECT_EQ(run->Run(), S_OK);
    plugin->GetRunState(&state);
    EXPECT_EQ(state, PLUGIN_STATE_RUNNING);
    EXPECT_EQ(run->Run(), S_OK);
    plugin->GetRunState(&state);
    EXPECT_EQ(state, PLUGIN_STATE_RUNNING);

    EXPECT_EQ(run->Stop(), S_OK);
    plugin->GetRunState(&state);
    EXPECT_EQ(state, PLUGIN_STATE_STOPPED);
    EXPECT_EQ(CountThreadsSettled(threadsBefore), threadsBefore) << "a plug-in thread outlived Stop";

    site.log.Clear();
    EXPECT_EQ(plugin->Uninit(), S_OK);
    auto after = site.log.Lines();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "RegisterMailMonHelp(null)");
    EXPECT_EQ(after[1], "RegisterKeywordRule(null)");
    // The plug-in object's reference is gone; the check object keeps its own
    // until the object is destroyed.
    EXPECT_EQ(site.RefCount(), 2) << "Uninit releases the site";
    EXPECT_EQ(plugin->Uninit(), S_OK);
    EXPECT_EQ(site.log.Lines().size(), 2u) << "second Uninit does nothing";

    run->Release();
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(site.RefCount(), 1);
    EXPECT_EQ(site.netFilter.RefCount(), 1) << "service references released";
    EXPECT_EQ(site.policy.RefCount(), 1);
}

TEST_F(PluginDll, FailingNetworkFilterLookupStartsNothing) {
    fakehost::FakeSite site;
    site.hrNetFilterLookup = REGDB_E_CLASSNOTREG;
    IQlPlugin* plugin = CreatePlugin(site);
    const int threadsBefore = CountThreads();
    EXPECT_EQ(plugin->Init(nullptr), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CountThreads(), threadsBefore);
    EXPECT_EQ(site.log.Count("RegisterMailMonHelp"), 0);
    EXPECT_EQ(site.log.Count("SetListenPort"), 0);
    EXPECT_EQ(plugin->Release(), 0u);
}

TEST_F(PluginDll, WithoutPolicyServiceKeywordRulesAreNotRegistered) {
    fakehost::FakeSite site;
    site.offerPolicy = false;
    IQlPlugin* plugin = CreatePlugin(site);
    ASSERT_EQ(plugin->Init(nullptr), S_OK);
    EXPECT_EQ(site.log.Count("RegisterKeywordRule"), 0);
    void* p = nullptr;
    plugin->QueryInterface(IID_IQlPluginRun, &p);
    static_cast<IQlPluginRun*>(p)->Stop();
    static_cast<IQlPluginRun*>(p)->Release();
    plugin->Uninit();
    EXPECT_EQ(site.log.Count("RegisterKeywordRule"), 0);
    EXPECT_EQ(plugin->Release(), 0u);
}

TEST_F(PluginDll, BusyPortMovesTheListenerToTheNextOne) {
    // Hold the first port the plug-in would take.
    fakehost::FakeSite first;
    IQlPlugin* probe = CreatePlugin(first);
    ASSERT_EQ(probe->Init(nullptr), S_OK);
    const uint32_t held = first.netFilter.ListenPort();
    ASSERT_GE(held, 6503u);
    ASSERT_LE(held, 6552u);

    fakehost::FakeSite site;
    IQlPlugin* plugin = CreatePlugin(site);
    ASSERT_EQ(plugin->Init(nullptr), S_OK);
    const uint32_t port = site.netFilter.ListenPort();
    EXPECT_GT(port, held);
    EXPECT_LE(port, 6552u);

    // The reported port is the one that accepts connections.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << WSAGetLastError();
    closesocket(s);

    for (IQlPlugin* pl : {plugin, probe}) {
        void* p = nullptr;
        pl->QueryInterface(IID_IQlPluginRun, &p);
        static_cast<IQlPluginRun*>(p)->Stop();
        static_cast<IQlPluginRun*>(p)->Release();
        pl->Uninit();
        EXPECT_EQ(pl->Release(), 0u);
    }
}

namespace {
std::wstring LoadTableString(HMODULE module, UINT id, LANGID lang) {
    // String tables are stored 16 strings to a block, each counted, not terminated.
    HRSRC res = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), lang);
    if (!res) return L"<missing>";
    const WCHAR* p = static_cast<const WCHAR*>(LockResource(LoadResource(module, res)));
    for (UINT i = 0; i < id % 16; ++i) p += 1 + *p;
    return std::wstring(p + 1, *p);
}
std::wstring VersionString(const std::vector<char>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT len = 0;
    std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &len) || !value) return L"<missing>";
    return static_cast<const wchar_t*>(value);
}
}  // namespace

TEST_F(PluginDll, ResourcesCarryTheNoticeStringsAndVersion) {
    const LANGID zhCN = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    ASSERT_EQ(zhCN, 2052);
    struct Row {
        UINT id;
        const wchar_t* text;
    } rows[] = {
        {103, L"Quillon\u76d1\u63a7\u53d1\u73b0\u75c5\u6bd2"},
        {104, L"\u5ffd\u7565"},
        {105, L"\u9700\u8981\u63a5\u538b\u7f29\u540e\u6740\u6bd2"},
        {106, L"\u75c5\u6bd2\u88ab\u6e05\u9664"},
        {107, L"\u75c5\u6bd2\u88ab\u5220\u9664"},
        {108, L"Quillon\u6740\u6bd2\u8f6f\u4ef6\u62a5\u544a:\r\n"},
        {109, L"Quillon\u76d1\u63a7\u53d1\u73b0\u5783\u573e\u90ae\u4ef6"},
        {110, L"Quillon\u90ae\u4ef6\u76d1\u63a7\u53d1\u73b0\u75c5\u6bd2"},
        {111, L"\u672a\u77e5\u75c5\u6bd2"},
        {112, L"gb2312"},
    };
    for (const Row& r : rows) EXPECT_EQ(LoadTableString(s_module, r.id, zhCN), r.text) << r.id;

    wchar_t path[MAX_PATH];
    GetModuleFileNameW(s_module, path, MAX_PATH);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
    EXPECT_EQ(VersionString(block, L"FileDescription"), L"MailMon");
    EXPECT_EQ(VersionString(block, L"OriginalFilename"), L"MailMon.dll");
    EXPECT_EQ(VersionString(block, L"ProductName"), L"Oru");
    EXPECT_EQ(VersionString(block, L"FileVersion"), L"1.0.0.51");
    EXPECT_EQ(VersionString(block, L"ProductVersion"), L"1.00");
}

namespace {

std::string ReadPluginLog() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"OruTemp\\mailmon.log";
    std::string out;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof(buf), &got, nullptr) && got) out.append(buf, got);
    CloseHandle(f);
    return out;
}

}  // namespace

TEST_F(PluginDll, TlsConfigTakesWorkableSettingsOnlyAndNeverLogsTheKey) {
    fakehost::FakeSite site;
    IQlPlugin* plugin = CreatePlugin(site);
    ASSERT_NE(plugin, nullptr);
    void* p = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IMailTlsConfig, &p), S_OK);
    auto* tls = static_cast<IMailTlsConfig*>(p);
    uint32_t on = 7;
    ASSERT_EQ(tls->GetTlsEnabled(&on), S_OK);
    EXPECT_EQ(on, 0u) << "off until the host turns it on";
    EXPECT_EQ(tls->SetTlsSettings(nullptr), E_POINTER);

    const tlstest::Pem ca = tlstest::MakeCa("Host CA");
    const tlstest::Pem other = tlstest::MakeCa("Other CA");
    auto settings = [](const std::string& cert, const std::string& key, uint32_t version) {
        MailTlsSettings s = {};
        s.dwSize = sizeof(s);
        s.dwEnabled = 1;
        s.dwMinVersion = version;
        s.pCaCert = reinterpret_cast<const uint8_t*>(cert.data());
        s.cbCaCert = static_cast<uint32_t>(cert.size());
        s.pCaKey = reinterpret_cast<const uint8_t*>(key.data());
        s.cbCaKey = static_cast<uint32_t>(key.size());
        return s;
    };
    struct Case {
        const char* what;
        MailTlsSettings s;
        HRESULT hr;
        uint32_t enabledAfter;
    };
    MailTlsSettings small = settings(ca.cert, ca.key, 0);
    small.dwSize = 8;
    MailTlsSettings odd = settings(ca.cert, ca.key, 0);
    odd.dwEnabled = 2;
    const Case cases[] = {
        {"record too small", small, E_INVALIDARG, 0},
        {"enabled neither 0 nor 1", odd, E_INVALIDARG, 0},
        {"TLS 1.1 as the lowest", settings(ca.cert, ca.key, 0x0302), E_INVALIDARG, 0},
        {"another CA's key", settings(ca.cert, other.key, 0), E_INVALIDARG, 0},
        {"good, TLS 1.2 by default", settings(ca.cert, ca.key, 0), S_OK, 1},
        {"a bad one later keeps the good one", settings(ca.cert, "garbage", 0), E_INVALIDARG, 1},
        {"good, TLS 1.3", settings(ca.cert, ca.key, MAIL_TLS_VERSION_1_3), S_OK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tls->SetTlsSettings(&c.s), c.hr);
        ASSERT_EQ(tls->GetTlsEnabled(&on), S_OK);
        EXPECT_EQ(on, c.enabledAfter);
    }
    MailTlsSettings off = {};
    off.dwSize = sizeof(off);
    EXPECT_EQ(tls->SetTlsSettings(&off), S_OK);
    tls->GetTlsEnabled(&on);
    EXPECT_EQ(on, 0u);

    // The refusals are logged with their reason, and no piece of either key.
    const std::string log = ReadPluginLog();
    EXPECT_NE(log.find("TLS settings refused: the CA key does not belong to the CA certificate"), std::string::npos);
    for (const std::string* key : {&ca.key, &other.key}) {
        const size_t body = key->find('\n') + 1;
        EXPECT_EQ(log.find(key->substr(body, 40)), std::string::npos);
    }
    tls->Release();
    EXPECT_EQ(plugin->Release(), 0u);
}
